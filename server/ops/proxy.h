// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The client address of a request behind reverse proxies. Only a peer that the operator
// trusts (--trusted-proxy ADDR|CIDR) may name the client in X-Forwarded-For; each proxy
// appends the address it saw, so the list is read from the right, past the trusted hops,
// and its first untrusted entry is the client. From any other peer the header is ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr std::size_t maxForwardedEntries = 64;  // X-Forwarded-For entries read, right to left

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    bool operator==(const IpAddress&) const = default;
};

struct AddressRange {
    IpAddress base;  // with every bit beyond the prefix clear
    int prefixBits = 0;
};

// A plain IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is read as
// the IPv4 address. No zone, port or brackets.
bool parseIpAddress(std::string_view text, IpAddress& out);
// The usual text form (inet_ntop's).
std::string addressText(const IpAddress& address);

// What a range written with address bits beyond its prefix means.
enum class HostBits {
    refuse,  // an error that names the range meant (trusted proxies: a typo must not widen trust)
    clear,   // the network the address is in (10.1.2.3/16 is 10.1.0.0/16)
};

// "ADDR" (one address) or "ADDR/BITS". On failure `error` says why.
bool parseAddressRange(std::string_view text, AddressRange& out, std::string& error,
                       HostBits hostBits = HostBits::refuse);
// The range as "ADDR/BITS", host bits clear.
std::string addressRangeText(const AddressRange& range);
bool inRange(const AddressRange& range, const IpAddress& address);

bool isLoopback(const IpAddress& address);  // 127.0.0.0/8 or ::1

struct TrustedProxies {
    std::vector<AddressRange> ranges;
};
bool isTrusted(const TrustedProxies& proxies, std::string_view peer);

// The address a request counts under (rate limit, blocks, log). `peer` is the connection's
// address; `forwardedFor` the values of every X-Forwarded-For header in their order. An
// entry may carry blanks around it, brackets around an IPv6 address and a port; an entry
// that is no address ends the walk at the last address reached.
std::string clientAddress(const TrustedProxies& proxies, std::string_view peer,
                          const std::vector<std::string_view>& forwardedFor);

}  // namespace server
