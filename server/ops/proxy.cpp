// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ops/proxy.h"

#include <arpa/inet.h>
#include <charconv>

#include <algorithm>

namespace server {
namespace {

// Turns address and prefix texts into binary form and uses them to find the client behind a chain
// of proxies. parseIpAddress reduces IPv4-mapped IPv6 addresses to plain IPv4, so the range checks
// see one form for both spellings. parseAddressRange builds on it and yields ranges without host
// bits, which inRange compares by prefix. clientAddress starts at the connected peer and follows
// the forwarded entries from right to left for as long as the addresses lie in the configured
// ranges.
constexpr std::size_t ipv4Bytes = 4;
constexpr int ipv4Bits = 32;
constexpr int ipv6Bits = 128;
constexpr std::size_t mappedPrefixBytes = 12;  // ::ffff:0:0/96
constexpr std::size_t longestAddressText = 45;  // INET6_ADDRSTRLEN less its terminator

constexpr std::string_view blanks = " \t";

int bitsOf(const IpAddress& a) { return a.v6 ? ipv6Bits : ipv4Bits; }

bool isMapped(const std::array<std::uint8_t, 16>& b)
{
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0)
            return false;
    return b[10] == 0xFF && b[11] == 0xFF;
}

std::string_view trimmed(std::string_view s)
{
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    // A non-blank character exists here, so find_last_not_of cannot fail.
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// "[v6]", "[v6]:port" and "v4:port" lose their brackets and port.
std::string_view withoutPort(std::string_view entry)
{
    if (!entry.empty() && entry.front() == '[') {
        const std::size_t close = entry.find(']');
        // An unclosed bracket gives an empty text, which parseIpAddress refuses.
        return close == std::string_view::npos ? std::string_view{} : entry.substr(1, close - 1);
    }
    const std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return entry.substr(0, colon);
    return entry;
}

// Every value split at its commas, the right-most entry first, at most maxForwardedEntries.
std::vector<std::string_view> entriesRightToLeft(const std::vector<std::string_view>& values)
{
    std::vector<std::string_view> out;
    for (auto v = values.rbegin(); v != values.rend() && out.size() < maxForwardedEntries; ++v) {
        std::string_view rest = *v;
        // The bound is checked in both loops, so it covers all values together. Empty pieces
        // between commas are kept and count as entries.
        while (out.size() < maxForwardedEntries) {
            const std::size_t comma = rest.rfind(',');
            out.push_back(trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1)));
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(0, comma);
        }
    }
    return out;
}

}  // namespace

bool parseIpAddress(std::string_view text, IpAddress& out)
{
    if (text.empty() || text.size() > longestAddressText)
        return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string z(text);
    IpAddress a;
    if (z.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) != 1)
            return false;
    } else {
        if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1)
            return false;
        a.v6 = true;
        if (isMapped(a.bytes)) {
            // The IPv4 bytes move to the front and the other twelve are zero, just as after
            // parsing the dotted form.
            std::array<std::uint8_t, 16> v4{};
            std::copy_n(a.bytes.begin() + mappedPrefixBytes, ipv4Bytes, v4.begin());
            a = {false, v4};
        }
    }
    // Written only on success; a refused text leaves the caller's value as it was.
    out = a;
    return true;
}

std::string addressText(const IpAddress& address)
{
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
    return buf;
}

bool parseAddressRange(std::string_view text, AddressRange& out, std::string& error, HostBits hostBits)
{
    const std::size_t slash = text.find('/');
    AddressRange r;
    bool mappedV6 = false;
    {
        const std::string_view addr = text.substr(0, slash);
        mappedV6 = addr.find(':') != std::string_view::npos;
        if (!parseIpAddress(addr, r.base)) {
            error = "\"" + std::string(addr) + "\" is not an IPv4 or IPv6 address";
            return false;
        }
        // Now true only for a text with a colon that parsed to IPv4. Its prefix is counted over
        // 128 bits and must be converted below.
        mappedV6 = mappedV6 && !r.base.v6;  // written as ::ffff:a.b.c.d
    }
    r.prefixBits = bitsOf(r.base);
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const int written = mappedV6 ? ipv6Bits : bitsOf(r.base);
        unsigned prefix = 0;  // unsigned: from_chars takes no sign
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The whole text must be one number of at most three digits, without a leading zero: "8"
        // passes, "08" and an empty prefix do not. The test of digits[0] is reached only after
        // from_chars has found a digit.
        const bool ok = ec == std::errc() && end == digits.data() + digits.size() && digits.size() <= 3
                        && (digits.size() == 1 || digits[0] != '0');
        int bits = ok ? static_cast<int>(prefix) : 0;
        if (!ok || bits > written) {
            error = "the prefix of \"" + std::string(text) + "\" is not a number from 0 to " + std::to_string(written);
            return false;
        }
        if (mappedV6) {
            if (bits < ipv6Bits - ipv4Bits) {
                error = "\"" + std::string(text) + "\" reaches beyond the IPv4-mapped addresses";
                return false;
            }
            bits -= ipv6Bits - ipv4Bits;
        }
        r.prefixBits = bits;
    }
    IpAddress masked = r.base;
    for (int bit = r.prefixBits; bit < bitsOf(r.base); ++bit)
        masked.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    // With HostBits::clear the masked base is adopted and the comparison below holds; otherwise
    // leftover host bits are an error that suggests the masked range.
    if (hostBits == HostBits::clear)
        r.base = masked;
    if (!(masked == r.base)) {
        error = "\"" + std::string(text) + "\" has address bits beyond its prefix; the range is "
                + addressText(masked) + "/" + std::to_string(r.prefixBits);
        return false;
    }
    out = r;
    return true;
}

std::string addressRangeText(const AddressRange& range)
{
    return addressText(range.base) + "/" + std::to_string(range.prefixBits);
}

bool inRange(const AddressRange& range, const IpAddress& address)
{
    if (range.base.v6 != address.v6)
        return false;
    const auto whole = static_cast<std::size_t>(range.prefixBits / 8);
    if (!std::equal(range.base.bytes.begin(), range.base.bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                    address.bytes.begin()))
        return false;
    const int rest = range.prefixBits % 8;
    // Also keeps a full-length prefix from reading on: for /128 `whole` is 16, one past the last
    // byte.
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
    return (range.base.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool isLoopback(const IpAddress& address)
{
    if (!address.v6)
        return address.bytes[0] == 127;
    static const std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == one;
}

bool isTrusted(const TrustedProxies& proxies, std::string_view peer)
{
    IpAddress a;
    // With no ranges configured nothing matches, so clientAddress then returns the peer and
    // ignores the header.
    if (proxies.ranges.empty() || !parseIpAddress(peer, a))
        return false;
    return std::any_of(proxies.ranges.begin(), proxies.ranges.end(),
                       [&](const AddressRange& r) { return inRange(r, a); });
}

std::string clientAddress(const TrustedProxies& proxies, std::string_view peer,
                          const std::vector<std::string_view>& forwardedFor)
{
    if (!isTrusted(proxies, peer))
        return std::string(peer);
    std::string reached(peer);
    for (std::string_view entry : entriesRightToLeft(forwardedFor)) {
        IpAddress a;
        // An unreadable entry ends the walk, and the last address reached stands as the client.
        if (!parseIpAddress(withoutPort(entry), a))
            break;
        // Set before the range check, so the first address outside the ranges is the result. If
        // all entries lie inside, it is the left-most one examined.
        reached = addressText(a);
        if (!std::any_of(proxies.ranges.begin(), proxies.ranges.end(),
                         [&](const AddressRange& r) { return inRange(r, a); }))
            break;
    }
    return reached;
}

}  // namespace server
