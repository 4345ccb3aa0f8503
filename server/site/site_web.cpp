// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_web.h"

#include "protocol/protocol.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace server {
namespace {

// Turns what people type or read into numbers and back: dates and mode names from addresses are
// parsed, timestamps become short UTC text, and a long series is thinned to the indices a chart
// draws. Nothing here keeps state; times are Unix milliseconds and the caller passes in the
// current time. timeElement builds on relativeTime and relies on the form of its text, and
// modeOfName accepts what modeSlug returns.
constexpr std::int64_t minuteMs = 60'000, hourMs = 60 * minuteMs, dayMs = 24 * hourMs;
constexpr std::int64_t relativeDaysShown = 28;  // beyond this, the date alone

constexpr std::string_view robots =
    "# Every page of the leaderboard may be read; the JSON API is for programs.\n"
    "User-agent: *\n"
    "Disallow: /api/\n"
    "Disallow: /highmath.php\n"
    "Allow: /\n";

std::string utc(std::int64_t unixMs, const char* format) { return utcTime(unixMs, format); }

}  // namespace


bool parseIsoDate(std::string_view s, std::int64_t& ms)
{
    int year = 0, month = 0, day = 0;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !parseDigits(s.substr(0, 4), year) || !parseDigits(s.substr(5, 2), month)
        || !parseDigits(s.substr(8, 2), day) || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // timegm normalises the fields in place: 2025-02-31 becomes 3 March, so tm_mday comes back as
    // 3 instead of 31 and the date is refused. On any refusal ms keeps its old value.
    const std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day)
        return false;  // 31 Feb and the like
    ms = static_cast<std::int64_t>(t) * 1000;
    return true;
}

int modeOfName(std::string_view text)
{
    for (int mode : highscore::gameModes)
        if (text == modeSlug(mode) || text == std::to_string(mode))
            return mode;
    return 0;
}

std::string_view modeSlug(int mode)
{
    switch (mode) {
    case 1: return "addition-subtraction";
    case 5: return "multiplication";
    case 9: return "division";
    case 13: return "multiplication-division";
    default: return "";
    }
}

std::string relativeTime(std::int64_t thenMs, std::int64_t nowMs)
{
    const std::int64_t ago = nowMs - thenMs;
    // A time ahead of nowMs gives a negative difference and lands here too.
    if (ago < minuteMs)
        return "just now";
    if (ago < hourMs)
        return std::to_string(ago / minuteMs) + "\xc2\xa0min ago";
    if (ago < dayMs)
        return std::to_string(ago / hourMs) + "\xc2\xa0h ago";
    // Days are whole spans of 24 hours, not calendar days: 47 hours ago still reads "yesterday".
    const std::int64_t days = ago / dayMs;
    if (days == 1)
        return "yesterday";
    if (days <= relativeDaysShown)
        return std::to_string(days) + "\xc2\xa0" "days ago";
    return utc(thenMs, "%Y-%m-%d");
}

std::string timeElement(std::int64_t unixMs, std::int64_t nowMs)
{
    const bool sameDay = utc(unixMs, "%Y-%m-%d") == utc(nowMs, "%Y-%m-%d");
    const bool sameYear = utc(unixMs, "%Y") == utc(nowMs, "%Y");
    std::string out = "<time datetime=\"" + utc(unixMs, "%Y-%m-%dT%H:%MZ") + "\">";
    // Short enough for a phone's column: "14:03", "17 Dec 14:03", "2025-12-17".
    out += sameDay ? utc(unixMs, "%H:%M") : sameYear ? utc(unixMs, "%d %b %H:%M") : utc(unixMs, "%Y-%m-%d");
    const std::string ago = relativeTime(unixMs, nowMs);
    // A hyphen occurs only in relativeTime's date form, so it tells that form from the phrases.
    if (ago.find('-') == std::string::npos)  // not the bare date again
        out += " <span class=\"ago\">" + ago + "</span>";
    out += "</time>";
    return out;
}

std::string_view robotsText() { return robots; }

std::vector<std::size_t> chartSample(const std::vector<std::int64_t>& points, std::size_t limit)
{
    std::vector<std::size_t> out;
    if (points.size() <= limit || limit == 0) {
        for (std::size_t i = 0; i < points.size(); ++i)
            out.push_back(i);
        return out;
    }
    out.reserve(limit);
    for (std::size_t run = 0; run < limit; ++run) {
        // There are more points than runs here, so each run holds at least one. With 500 points
        // and a limit of 200, run 0 covers indices 0 to 1 and run 1 covers 2 to 4.
        const std::size_t from = run * points.size() / limit, to = (run + 1) * points.size() / limit;
        std::size_t best = from;
        for (std::size_t i = from + 1; i < to; ++i)
            if (points[i] > points[best])
                best = i;  // the first of equals: the earlier round got there first
        out.push_back(best);
    }
    return out;
}

}  // namespace server
