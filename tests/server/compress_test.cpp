// SPDX-License-Identifier: GPL-3.0-or-later
// gzip bodies and the Accept-Encoding check, as plain calls.
#include "server/http/compress.h"
#include "tests/server/gunzip.h"

#include <gtest/gtest.h>

#include <string>

using servertest::gunzip;

namespace {

TEST(Compress, GzipRoundTripsAndShrinksText) {
    std::string page;
    for (int i = 0; i < 2000; ++i) page += "<tr><td>" + std::to_string(i) + "</td><td>SumQueen</td></tr>\n";
    auto packed = server::gzipCompress(page);
    ASSERT_TRUE(packed);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);  // a gzip member, not raw deflate
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_LT(packed->size() * 5, page.size());
    EXPECT_EQ(packed->capacity(), packed->size());  // caches count size(): nothing held beyond it
    EXPECT_EQ(gunzip(*packed), page);

    auto empty = server::gzipCompress("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(gunzip(*empty), "");
    std::string binary(70000, '\0');
    // Keeps the low byte of each value, zeros included: for i = 1, 7919 >> 3 is 989, which gives
    // byte 221.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
    EXPECT_EQ(gunzip(*server::gzipCompress(binary)), binary);
}

TEST(Compress, AcceptEncodingTable) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {" deflate ,\tgzip ", true},
        {"*", true},
        {"*;q=0.1", true},
        {"gzip;q=0.001", true},
        {"gzip;q=1", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0, *", false},         // named and refused: the star does not bring it back
        {"*, gzip;q=0", false},
        {"*;q=0", false},
        {"gzip;q=abc", false},          // a malformed weight is no consent
        {"gzip;q=01", false},
        {"gzipx", false},
        {"xgzip", false},
    };
    for (const Case& c : cases) EXPECT_EQ(server::acceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
    // Ends in a plain gzip, but is four bytes over the limit and so must count as no consent.
    EXPECT_FALSE(server::acceptsGzip(std::string(server::maxAcceptEncodingBytes, ' ') + "gzip"));
}

}  // namespace
