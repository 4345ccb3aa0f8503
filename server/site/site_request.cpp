// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_request.h"

#include "protocol/protocol.h"
#include "server/http/query.h"
#include "server/ops/clock.h"
#include "server/site/site.h"
#include "server/site/site_web.h"

#include <algorithm>
#include <set>
#include <vector>

namespace server::site {

std::string readBoardQuery(std::string_view target, BoardQuery& out, bool json)
{
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(target, query, badKey))
        return "the value of \"" + badKey + "\" is not percent-encoded correctly";
    std::set<std::string> seen;
    bool lengthGiven = false, paged = false;
    for (const QueryPair& p : query) {
        std::int64_t number = 0;
        if (!seen.insert(p.key).second)
            return "\"" + p.key.substr(0, 16) + "\" is given twice";
        if (p.key == "mode") {
            // The mode's word ("multiplication") or its number.
            if (modeOfName(p.value) == 0 && (!parsePlainNumber(p.value, number) || !validMode(number)))
                return "expected mode=1|5|9|13";
            out.mode = modeOfName(p.value) != 0 ? modeOfName(p.value) : static_cast<int>(number);
        } else if (p.key == "n") {
            if (!parsePlainNumber(p.value, number) || (number != 10 && number != 20 && number != 30 && (json || number != boardPageRows)))
                return json ? "expected n=10|20|30" : "expected n=10|20|30|50";
            out.length = static_cast<int>(number);
            lengthGiven = true;
        } else if (p.key == "period") {
            if (p.value == "day")
                out.period = Period::day;
            else if (p.value == "week")
                out.period = Period::week;
            else if (p.value == "all")
                out.period = Period::all;
            else
                return "expected period=day|week|all";
        } else if (json) {
            return "unknown parameter";
        } else if (p.key == "rounds") {
            if (p.value != "all")
                return "expected rounds=all";
            out.kind = BoardKind::rounds;
        } else if (p.key == "date") {
            if (!parseIsoDate(p.value, out.dateMs) || out.dateMs < earliestDateMs || out.dateMs > unixNowMs())
                return "expected date=YYYY-MM-DD, a day up to today";
        } else if (p.key == "after" || p.key == "before") {
            if (!parseCursor(p.value, out.cursor))
                return "expected a page's own link";
            out.from = p.key == "after" ? PageFrom::after : PageFrom::before;
            paged = true;
        } else if (p.key == "rank") {
            if (!parsePlainNumber(p.value, number) || number < 1 || number > maxBoardRank)
                return "expected rank=1 or more";
            out.from = PageFrom::rank;
            out.rank = number;
            paged = true;
        } else if (p.key == "mark") {
            if (p.value.empty() || p.value.size() > static_cast<std::size_t>(maxNameBytes))
                return "expected mark=NAME";
            out.mark = p.value;
            paged = true;
        } else {
            return "unknown parameter";
        }
    }
    if (json && out.mode == 0)
        return "expected mode=1|5|9|13";
    if (seen.count("after") + seen.count("before") + seen.count("rank") > 1)
        return "a page starts after a row, before one or at a rank";
    if (paged && out.mode == 0)
        return "pages, ranks and marks are of one mode's board";
    if (out.dateMs != 0 && out.period == Period::all)
        return "a date is of a day's or a week's board";
    if (!json && !lengthGiven)
        out.length = out.mode == 0 ? overviewLength : boardPageRows;
    if (out.dateMs != 0 && periodStartMs(out.period, out.dateMs) == periodStartMs(out.period, unixNowMs()))
        out.dateMs = 0;  // today, or this week: the board of now
    return {};
}

bool readPlayerName(std::string_view encoded, std::string& name)
{
    if (encoded.empty() || encoded.size() > static_cast<std::size_t>(maxNameBytes) * 3)
        return false;
    const auto decoded = highscore::percentDecode(encoded);
    if (!decoded || decoded->empty() || decoded->size() > static_cast<std::size_t>(maxNameBytes))
        return false;
    name = *decoded;
    return true;
}

bool readPageNumber(std::string_view query, int& page)
{
    std::int64_t n = 0;
    if (!query.starts_with("?page=") || !parsePlainNumber(query.substr(6), n) || n < 1
        || n > (playerHistoryRounds + roundsPerPage - 1) / roundsPerPage)
        return false;
    page = static_cast<int>(n);
    return true;
}

std::optional<std::string> readSearch(std::string_view target, bool& tooLong, bool& unmappable)
{
    tooLong = unmappable = false;
    const std::size_t q = target.find('?');
    std::string text;
    int seen = 0;
    for (std::string_view rest = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1); !rest.empty();) {
        const std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty())
            continue;
        if (!piece.starts_with("q=") || ++seen > 1)
            return std::nullopt;
        std::string raw(piece.substr(2));
        std::replace(raw.begin(), raw.end(), '+', ' ');
        const auto decoded = highscore::percentDecode(raw);
        if (!decoded)
            return std::nullopt;
        text = *decoded;
    }
    if (text.size() > maxSearchBytes * 3) {
        tooLong = true;
        return std::string();
    }
    std::string bytes;
    if (!utf8ToCp1252(text, bytes)) {
        unmappable = true;
        return std::string();
    }
    const auto first = bytes.find_first_not_of(' ');
    bytes = first == std::string::npos ? std::string() : bytes.substr(first, bytes.find_last_not_of(' ') - first + 1);
    if (bytes.size() > maxSearchBytes) {
        tooLong = true;
        return std::string();
    }
    return bytes;
}

}  // namespace server::site
