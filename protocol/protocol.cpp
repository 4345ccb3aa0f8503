// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/protocol.h"

#include <openssl/evp.h>

namespace highscore {
namespace {

// Builds and checks the pieces of the highscore requests: digests through OpenSSL, the score key,
// percent-coding, the name test and the query strings. An upload goes from raise() to
// uploadQuery(), which percent-encodes the name for the URL but passes the raw bytes to
// scoreKey(). Both must see the same raised values, or the key will not match the fields beside
// it. The functions keep no state between calls.
std::string digestHex(const EVP_MD* md, std::string_view bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        s.push_back(hex[out[i] >> 4]);
        s.push_back(hex[out[i] & 0x0F]);
    }
    return s;
}

// Returns -1 for anything but a hex digit, which percentDecode turns into a refusal.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string md5Hex(std::string_view bytes) { return digestHex(EVP_md5(), bytes); }
std::string sha1Hex(std::string_view bytes) { return digestHex(EVP_sha1(), bytes); }

RaisedValues raise(std::int32_t points, std::int32_t rightCount, std::int32_t wrongCount,
                   std::int32_t totalTimeMs)
{
    // Widened to 64 bits before adding, so even 2147483647 becomes 2147483648 instead of
    // overflowing.
    return {std::int64_t{points} + 1, std::int64_t{rightCount} + 1, std::int64_t{wrongCount} + 1,
            std::int64_t{totalTimeMs} + 1};
}

std::string scoreKey(const RaisedValues& v, std::string_view name)
{
    // The numbers are joined in decimal without a separator, right before points: 11 and 5001 give
    // "115001". Any change of order or format changes every key.
    const std::string first = std::to_string(v.right) + std::to_string(v.points);
    std::string second(name);
    second += std::to_string(v.wrong);
    // The time stands in plain decimal between two 32-digit digests, and the second digest covers
    // the name's bytes followed directly by the wrong count.
    const std::string third = md5Hex(first) + std::to_string(v.time) + md5Hex(second);
    return sha1Hex(third);
}

std::string percentEncode(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte becomes three characters.
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                             || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes. A
        // '+' is not an escape and stays as it is.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string toUpperCp1252(std::string_view name)
{
    std::string out(name);
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z')
            ch = static_cast<char>(c - 32);
        else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))  // à..þ except ÷
            ch = static_cast<char>(c - 32);
        else if (c == 0x9A || c == 0x9C || c == 0x9E)  // š œ ž
            ch = static_cast<char>(c - 16);
        else if (c == 0xFF)  // ÿ
            ch = static_cast<char>(0x9F);
    }
    return out;
}

bool nameAccepted(std::string_view name)
{
    // Upper-casing first makes the tests case-blind: "Name" is refused, and so is "Topaz" for its
    // first three letters. topListQuery sends "TOP|" in the same name field.
    const std::string upper = toUpperCp1252(name);
    if (upper == "NAME")
        return false;
    if (upper.size() >= 3 && upper.compare(0, 3, "TOP") == 0)
        return false;
    return true;
}

std::string uploadQuery(const RaisedValues& v, std::string_view name, int mode)
{
    std::string q(servicePath);
    q += "?points=" + std::to_string(v.points);
    q += "&name=" + percentEncode(name);
    q += "&right=" + std::to_string(v.right);
    q += "&wrong=" + std::to_string(v.wrong);
    q += "&time=" + std::to_string(v.time);
    // The key is hex digits only, so it needs no percent-coding.
    q += "&key=" + scoreKey(v, name);
    q += "&mode=" + std::to_string(mode);
    return q;
}

std::string topListQuery(int length, int mode)
{
    return std::string(servicePath) + "?name=TOP|" + std::to_string(length) + "&mode=" + std::to_string(mode);
}

}  // namespace highscore
