// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The highscore wire protocol, shared by the game and the highscore service:
// the check value, the percent-coding and the two request forms.
// Names are single-byte Windows-1252 strings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace highscore {

// The game's modes, in the order every list of them shows them.
inline constexpr std::array<int, 4> gameModes = {1, 5, 9, 13};

// Lower-case hexadecimal digests of exactly the given bytes.
std::string md5Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);

// The round's values as sent: each count raised by one.
struct RaisedValues {
    std::int64_t points = 0;  // P
    std::int64_t right = 0;   // R
    std::int64_t wrong = 0;   // W
    std::int64_t time = 0;    // T
};
RaisedValues raise(std::int32_t points, std::int32_t rightCount, std::int32_t wrongCount,
                   std::int32_t totalTimeMs);

// sha1(md5(R P) T md5(name W)) in lower-case hex; 40 digits.
std::string scoreKey(const RaisedValues& v, std::string_view name);

// RFC 3986 query value: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percentEncode(std::string_view bytes);
// Decodes %XX (either case) and nothing else; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Upper-casing of the game's name test: a-z and the small accented Windows-1252 letters.
std::string toUpperCp1252(std::string_view name);
// The game refuses "NAME" in any case and a first three letters "TOP" in any case.
bool nameAccepted(std::string_view name);

// "/highmath.php?points=P&name=N&right=R&wrong=W&time=T&key=K&mode=M"
std::string uploadQuery(const RaisedValues& v, std::string_view name, int mode);
// "/highmath.php?name=TOP|N&mode=M"
std::string topListQuery(int length, int mode);

inline constexpr std::string_view servicePath = "/highmath.php";

}  // namespace highscore
