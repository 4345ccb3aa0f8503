// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The wall clock as the service stores and shows it: Unix time in milliseconds, and UTC text.
#include <cstdint>
#include <string>

namespace server {

inline constexpr std::int64_t msPerSecond = 1000;

// Now as Unix time in milliseconds.
std::int64_t unixNowMs();
// `unixMs` (whole seconds of it) in UTC as strftime writes `format`; at most 63 bytes.
std::string utcTime(std::int64_t unixMs, const char* format);

}  // namespace server
