// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// HTTP dates (RFC 9110 5.6.7): the Date header of every answer, Last-Modified and
// If-Modified-Since.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t unixSeconds);
// The Unix seconds of an IMF-fixdate (the form every current client sends); nullopt for
// anything else, which If-Modified-Since then ignores, as RFC 9110 13.1.3 asks.
std::optional<std::int64_t> parseHttpDate(std::string_view text);
// A field of a date written in digits only, every one of them (no sign, no blanks); the
// fields are a few digits wide, far from int's range.
bool parseDigits(std::string_view s, int& out);

}  // namespace server
