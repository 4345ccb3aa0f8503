// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text between Windows-1252 (the bytes of names and of the game's pages) and UTF-8 (the
// site, JSON, the terminal), and HTML escaping: the one home of each, for the service,
// its site and admin command, and the page cleaner.
#include "protocol/cp1252.h"

#include <string>
#include <string_view>

namespace highscore {

// Windows-1252 bytes as UTF-8; the five bytes the code page leaves undefined stay C1 controls.
std::string cp1252ToUtf8(std::string_view bytes);
// What utf8ToCp1252 makes of the C1 controls U+0081, U+008D, U+008F, U+0090 and U+009D:
// refused like any character Windows-1252 lacks, or taken back to the five bytes the code
// page leaves undefined, as cp1252ToUtf8 gives them (the operator naming a stored name
// that holds one). The other C1 controls are refused either way.
enum class UndefinedBytes { refuse, fromC1Controls };
// UTF-8 text as Windows-1252 bytes; false when it is not UTF-8 or holds a character
// Windows-1252 lacks.
bool utf8ToCp1252(std::string_view text, std::string& out, UndefinedBytes undefined = UndefinedBytes::refuse);
// `bytes` with & < > " ' as character references, in the encoding they came in.
std::string htmlEscape(std::string_view bytes);
// `bytes` (Windows-1252) as UTF-8 text for HTML: & < > " ' as character references,
// control bytes and the undefined ones as U+FFFD.
std::string htmlText(std::string_view bytes);

}  // namespace highscore
