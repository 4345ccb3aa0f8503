// SPDX-License-Identifier: GPL-3.0-or-later
// The project's own MD5 and SHA-1: the published test vectors, every padding boundary
// against OpenSSL, and upload keys of known rounds unchanged.
#include "protocol/digest.h"
#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

struct Vector {
    std::string input;
    const char* md5;
    const char* sha1;
};

// RFC 1321 A.5 (the whole suite) and FIPS 180-1 appendices A and B; the SHA-1 of the
// RFC's longer inputs and the MD5 of the FIPS ones are the same algorithms' published values.
const Vector publishedVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
     "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
     "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Digest, PublishedVectors)
{
    for (const Vector& v : publishedVectors) {
        const std::string shown = v.input.substr(0, 20) + (v.input.size() > 20 ? "..." : "");
        EXPECT_EQ(digest::md5Hex(v.input), v.md5) << shown;
        EXPECT_EQ(digest::sha1Hex(v.input), v.sha1) << shown;
    }
}

std::string referenceHex(const EVP_MD* md, const std::string& bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr), 1);
    return digest::lowerHex(out, len);
}

// Every length over three blocks, so that each place the padding can fall (the length
// field in the last block or in one more, 55/56 and 119/120 bytes) is met, with all
// byte values including zero and those above 0x7F.
TEST(Digest, EveryLengthAroundTheBlockBoundariesMatchesOpenSsl)
{
    std::string bytes;
    for (std::size_t n = 0; n <= 3 * 64 + 1; ++n) {
        EXPECT_EQ(digest::md5Hex(bytes), referenceHex(EVP_md5(), bytes)) << n << " bytes";
        EXPECT_EQ(digest::sha1Hex(bytes), referenceHex(EVP_sha1(), bytes)) << n << " bytes";
        bytes.push_back(static_cast<char>((n * 151 + 7) & 0xFF));
    }
}

TEST(Digest, HexIsLowerCaseTwoDigitsAByte)
{
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(digest::lowerHex(bytes, 4), "000fa0ff");
    EXPECT_EQ(digest::lowerHex(bytes, 0), "");
    EXPECT_EQ(digest::md5Hex("x").size(), 32u);
    EXPECT_EQ(digest::sha1Hex("x").size(), 40u);
}

// Keys the game sent before its digests were its own, for the same rounds and names.
TEST(Digest, UploadKeysOfKnownRoundsUnchanged)
{
    struct Round {
        std::int32_t points, right, wrong, timeMs;
        std::string name;
        const char* key;
    };
    const Round rounds[] = {
        {96, 4, 16, 998, "Player1", "85936a407c80b092cc9ab2d8c89702e41474a0e1"},
        {0, 0, 0, 0, "", "ea4cab8af62c315a0a8b7e84d99e07a89007d080"},
        {2147483646, 2147483646, 2147483646, 2147483646, "Z", "14aacb3ca148681d0ed2ffce0ccd146d6cf2a6cd"},
        {310, 20, 0, 41234, "J\xF6rg \xC9milie \x80", "1953a41a07b1c5e132aa59fa065e9fd4fb118bad"},
        {-5, 3, 2, 60000, std::string(40, 'x'), "e18eac535a5ce7b51ae682265a4c70eaa95f6114"},
    };
    for (const Round& r : rounds)
        EXPECT_EQ(highscore::scoreKey(highscore::raise(r.points, r.right, r.wrong, r.timeMs), r.name), r.key)
            << r.name;
}

}  // namespace
