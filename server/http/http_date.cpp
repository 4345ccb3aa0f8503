// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/http_date.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace server {
namespace {

// Converts Unix seconds to the HTTP date form and back, in UTC. Both directions share the month
// table, whose index is the zero-based tm_mon; the weekday table starts with Sunday, where tm_wday
// counts from. Reading checks the fixed layout first, then the digits through parseDigits, then
// the ranges, and last the calendar through timegm.
constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool parseDigits(std::string_view s, int& out)
{
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return false;  // from_chars would take a sign
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check refuses trailing text: for "1x" from_chars stops at the x without an error,
    // having already written 1, so out counts only when this returns true.
    return ec == std::errc{} && end == s.data() + s.size();
}

std::string httpDate(std::int64_t unixSeconds)
{
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // The precision in %.3s bounds the read, since a string_view's data() need not end in a null.
    std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", weekdays[static_cast<std::size_t>(tm.tm_wday)].data(),
                  tm.tm_mday, months[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view s)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':'
        || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!parseDigits(s.substr(5, 2), day) || !parseDigits(s.substr(12, 4), year) || !parseDigits(s.substr(17, 2), hour)
        || !parseDigits(s.substr(20, 2), minute) || !parseDigits(s.substr(23, 2), second))
        return std::nullopt;
    int month = -1;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == s.substr(8, 3))
            month = static_cast<int>(i);
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC and normalizes them in place: 31 Feb 2023 becomes 3 March, so
    // tm_mday no longer equals day.
    const std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day)
        return std::nullopt;  // 31 Feb and the like
    return static_cast<std::int64_t>(t);
}

}  // namespace server
