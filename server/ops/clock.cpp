// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ops/clock.h"

#include <chrono>
#include <ctime>

namespace server {

// Reads the system clock as milliseconds since the Unix epoch and turns such values into UTC text,
// keeping no state between calls.
std::int64_t unixNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utcTime(std::int64_t unixMs, const char* format)
{
    const auto t = static_cast<std::time_t>(unixMs / msPerSecond);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace server
