// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/pages.h"

#include "protocol/text.h"
#include "server/ops/clock.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace server {
namespace {

// Renders saved rounds, top lists and errors as strings, either HTML for the game's own view or
// JSON. The page builders share one order: pageStart opens the document and the outer font
// element, heading and the table helpers append lines, and pageEnd adds the last line. The helpers
// append to a string owned by the caller and keep no state between calls. Points, right, wrong and
// time are stored one higher than they are shown, so each output subtracts 1. Text stays in
// Windows-1252 for HTML and is converted to UTF-8 for JSON.
constexpr std::string_view crlf = "\r\n";
constexpr std::size_t pageReserveBytes = 8192;
constexpr std::string_view black = "#000000";
constexpr std::string_view red = "#FF0000";  // the board's red: 5.25 : 1 against black, either way round
// Pixel sizes, so that the game's view shows the same on every platform; chosen to read at
// arm's length in its 430 x 300 pixels with a 30-row list still fitting its width.
constexpr int textPx = 15;
constexpr int headingPx = 16;
constexpr int tablePx = 14;

void line(std::string& page, std::string_view text)
{
    page += text;
    page += crlf;
}

// Milliseconds as seconds with two decimals, truncated.
std::string seconds(std::int64_t ms)
{
    if (ms < 0)
        ms = 0;
    // Integer division cuts instead of rounding: 5049 ms gives 504 hundredths, which split into 5
    // and 4. The padding below makes that 5.04 rather than 5.4.
    const std::int64_t hundredths = ms / 10;
    std::string s = std::to_string(hundredths / 100) + ".";
    const std::int64_t frac = hundredths % 100;
    if (frac < 10)
        s += '0';
    s += std::to_string(frac);
    return s;
}

std::string dateOf(std::int64_t unixMs) { return utcTime(unixMs, "%Y-%m-%d"); }

// The title goes in unescaped, so callers pass fixed text or escape it first, as errorPage does.
void pageStart(std::string& page, std::string_view title)
{
    page.reserve(pageReserveBytes);
    line(page, "<html>");
    line(page, "<head>");
    line(page, "<meta charset=\"windows-1252\">");
    std::string t = "<title>";
    t += title;
    t += "</title>";
    line(page, t);
    line(page, "</head>");
    line(page, "<body bgcolor=\"" + std::string(black) + "\" text=\"" + std::string(red) + "\" link=\""
                   + std::string(red) + "\" vlink=\"" + std::string(red) + "\">");
    line(page, "<center>");
    line(page, "<font face=\"Verdana, DejaVu Sans, Arial, sans-serif\" color=\"" + std::string(red)
                   + "\" style=\"font-size:" + std::to_string(textPx) + "px\">");
}

// A heading line: bold, a little larger than the text.
void heading(std::string& page, std::string_view text)
{
    line(page, "<p><font style=\"font-size:" + std::to_string(headingPx) + "px\"><b>" + std::string(text)
                   + "</b></font></p>");
}

void pageEnd(std::string& page) { line(page, droppedLastLine); }

void tableStart(std::string& page)
{
    line(page, "<table border=\"1\" cellspacing=\"0\" cellpadding=\"1\" bordercolor=\"" + std::string(red)
                   + "\" style=\"font-size:" + std::to_string(tablePx) + "px\">");
    line(page, "<tr><th>Rank</th><th>Name</th><th>Points</th><th>Right</th><th>Secs</th><th>Date</th></tr>");
}

// One table row; a marked row is drawn black on red.
void entryRow(std::string& page, std::int64_t rank, const Entry& e, bool marked)
{
    std::string row = marked ? "<tr bgcolor=\"" + std::string(red) + "\">" : std::string("<tr>");
    // Adds the text as it stands, which is why the name is escaped before the call. A marked cell
    // carries its own red background and black font, overriding the red text that pageStart sets.
    auto cell = [&](const std::string& text, bool alignRight) {
        row += alignRight ? "<td align=\"right\"" : "<td";
        if (marked) {
            row += " bgcolor=\"" + std::string(red) + "\"><font color=\"" + std::string(black) + "\"><b>";
            row += text;
            row += "</b></font></td>";
        } else {
            row += ">";
            row += text;
            row += "</td>";
        }
    };
    cell(std::to_string(rank), true);
    cell(htmlEscape(e.name), false);
    cell(std::to_string(e.points - 1), true);
    cell(std::to_string(e.right - 1), true);
    cell(seconds(e.time - 1), true);
    cell(dateOf(e.receivedMs), false);
    row += "</tr>";
    line(page, row);
}

// Ranks are positions in the list, so top must come sorted best first. Entries past length are
// left out, and a shorter list ends early.
void entryTable(std::string& page, const std::vector<Entry>& top, int length, std::int64_t markedId)
{
    if (top.empty()) {
        line(page, "<p>No scores yet.</p>");
        return;
    }
    tableStart(page);
    std::int64_t rank = 1;
    for (const Entry& e : top) {
        if (rank > length)
            break;
        entryRow(page, rank, e, e.id == markedId);
        ++rank;
    }
    line(page, "</table>");
}

}  // namespace

// The titles hold Windows-1252 bytes; \xF7 is the division sign. JSON callers convert them first,
// because nlohmann's dump throws on invalid UTF-8.
std::string_view modeTitle(int mode)
{
    switch (mode) {
    case 1: return "Addition and subtraction (+/-)";
    case 5: return "Multiplication (*)";
    case 9: return "Division (\xF7)";
    case 13: return "Multiplication and division (*/\xF7)";
    default: return "Unknown mode";
    }
}

// saved.top must point to a list, since it is read without a test. The second table appears from
// rank 11 on: with rank 57 and firstRank 55, its rows are numbered 55, 56, 57 and so on, and the
// matching id marks the player's row.
std::string uploadPage(const Saved& saved, const Neighbours& around)
{
    std::string page;
    pageStart(page, "Score saved");
    heading(page, "Your score has been saved.");
    std::string summary = "<p>" + htmlEscape(saved.entry.name) + ": " + std::to_string(saved.entry.points - 1)
                        + " points, rank " + std::to_string(saved.rank) + " of " + std::to_string(saved.entriesInMode)
                        + " in " + std::string(modeTitle(saved.entry.mode)) + ".</p>";
    line(page, summary);
    tableStart(page);
    std::int64_t rank = 1;
    for (const Entry& e : *saved.top) {
        if (rank > uploadTopLength)
            break;
        entryRow(page, rank, e, e.id == saved.entry.id);
        ++rank;
    }
    line(page, "</table>");
    if (saved.rank > uploadTopLength) {
        heading(page, "Around you");
        tableStart(page);
        if (around.entries.empty()) {
            entryRow(page, saved.rank, saved.entry, true);
        } else {
            std::int64_t at = around.firstRank;
            for (const Entry& e : around.entries)
                entryRow(page, at++, e, e.id == saved.entry.id);
        }
        line(page, "</table>");
    }
    pageEnd(page);
    return page;
}

std::string topListPage(int mode, int length, const std::vector<Entry>& top)
{
    std::string page;
    const std::string title = "Top " + std::to_string(length) + ": " + std::string(modeTitle(mode));
    pageStart(page, title);
    heading(page, title);
    entryTable(page, top, length, 0);
    pageEnd(page);
    return page;
}

std::string errorPage(std::string_view title, std::string_view sentence)
{
    std::string page;
    pageStart(page, htmlEscape(title));
    heading(page, htmlEscape(title));
    line(page, "<p>" + htmlEscape(sentence) + "</p>");
    pageEnd(page);
    return page;
}

// Unlike the HTML tables it also gives the wrong answers, and the time in full milliseconds rather
// than cut to hundredths.
std::string topListJson(int mode, int length, const std::vector<Entry>& top)
{
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t rank = 1;
    for (const Entry& e : top) {
        if (rank > length)
            break;
        entries.push_back({{"rank", rank},
                           {"name", cp1252ToUtf8(e.name)},
                           {"points", e.points - 1},
                           {"right", e.right - 1},
                           {"wrong", e.wrong - 1},
                           {"timeMs", e.time - 1},
                           {"date", dateOf(e.receivedMs)}});
        ++rank;
    }
    nlohmann::json doc = {{"mode", mode}, {"modeName", cp1252ToUtf8(modeTitle(mode))}, {"entries", entries}};
    return doc.dump();
}

std::string errorJson(std::string_view message)
{
    return nlohmann::json{{"error", cp1252ToUtf8(message)}}.dump();
}

}  // namespace server
