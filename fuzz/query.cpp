// SPDX-License-Identifier: GPL-3.0-or-later
// Percent-coding and the query of /highmath.php: the input as a request target. Promises:
// decoding what was encoded gives the bytes back; the query's checks accept only what
// they promise (modes, names, lengths).
#include "fuzz/check.h"
#include "protocol/protocol.h"
#include "server/http/query.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Feeds one input unchanged to the percent coder, the upper-casing, the query parser and the plain
// number parser, and checks each result against a rule that follows from the input. An input that
// parseQuery turns down ends the run early, so the last check sees only inputs that also parse as
// a query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace server;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string encoded = highscore::percentEncode(in);
    const auto decoded = highscore::percentDecode(encoded);
    FUZZ_CHECK(decoded && *decoded == in, "decoding what was encoded gives the bytes back");
    // Raw input may be malformed, so a failed decode is fine here, while the round trip above has
    // to succeed.
    if (const auto plain = highscore::percentDecode(in))
        FUZZ_CHECK(plain->size() <= in.size(), "decoding never grows");
    FUZZ_CHECK(highscore::toUpperCp1252(in).size() == in.size(), "upper case keeps the length");

    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(in, query, badKey))
        return 0;
    if (isTopListQuery(query)) {
        TopListRequest top;
        // The promises bind only a request that was not refused; what a refused one left in top is
        // not looked at.
        if (!readTopList(query, top).refused()) {
            FUZZ_CHECK(validMode(top.mode), "a top list of a real mode");
            FUZZ_CHECK(top.length == 10 || top.length == 20 || top.length == 30, "a top list of 10, 20 or 30");
        }
    } else {
        Upload upload;
        if (!readUpload(query, upload).refused()) {
            FUZZ_CHECK(validMode(upload.mode), "an upload of a real mode");
            std::string reason;
            FUZZ_CHECK(nameAllowed(upload.name, reason), "an upload's name is allowed");
            FUZZ_CHECK(upload.name.size() <= static_cast<std::size_t>(maxNameBytes), "an upload's name fits");
        }
    }
    std::int64_t number = 0;
    // The largest number accepted is 2147483647. Printing it back rules out other spellings: "007"
    // would come back as "7".
    if (parsePlainNumber(in, number))
        FUZZ_CHECK(number >= 0 && number < (std::int64_t{1} << 31) && std::to_string(number) == in,
                   "a plain number prints back to itself");
    return 0;
}
