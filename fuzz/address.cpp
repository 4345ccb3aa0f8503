// SPDX-License-Identifier: GPL-3.0-or-later
// Addresses, ranges and X-Forwarded-For: the first line is read as an address and as a
// range (both host-bit rules), the lines after it as the values of X-Forwarded-For
// headers from a trusted peer. Promises: what parses prints back to itself, a cleared
// range holds its own base, and the client found is the peer or an address that parses.
#include "fuzz/check.h"
#include "server/ops/proxy.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace server;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= in.size();) {
        const std::size_t nl = in.find('\n', at);
        lines.push_back(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }
    const std::string_view first = lines.front();

    IpAddress address;
    if (parseIpAddress(first, address)) {
        IpAddress again;
        FUZZ_CHECK(parseIpAddress(addressText(address), again) && again == address, "address text parses back");
    }
    for (const HostBits rule : {HostBits::refuse, HostBits::clear}) {
        AddressRange range;
        std::string error;
        if (parseAddressRange(first, range, error, rule)) {
            FUZZ_CHECK(range.prefixBits >= 0 && range.prefixBits <= (range.base.v6 ? 128 : 32), "prefix within the family");
            FUZZ_CHECK(inRange(range, range.base), "a range holds its base");
            AddressRange again;
            FUZZ_CHECK(parseAddressRange(addressRangeText(range), again, error), "range text parses back");
            FUZZ_CHECK(again.base == range.base && again.prefixBits == range.prefixBits, "range text is the range");
        } else {
            FUZZ_CHECK(!error.empty(), "a refusal says why");
        }
    }

    TrustedProxies proxies;
    for (const char* trusted : {"127.0.0.0/8", "10.0.0.0/8", "::1", "fd00::/8"}) {
        AddressRange r;
        std::string error;
        parseAddressRange(trusted, r, error);
        proxies.ranges.push_back(r);
    }
    const std::vector<std::string_view> forwarded(lines.begin() + 1, lines.end());
    for (const std::string_view peer : {"127.0.0.1", "192.0.2.7"}) {
        const std::string client = clientAddress(proxies, peer, forwarded);
        IpAddress parsed;
        FUZZ_CHECK(client == peer || parseIpAddress(client, parsed), "the client is the peer or an address");
        if (peer == "192.0.2.7")
            FUZZ_CHECK(client == peer, "an untrusted peer is its own client");
    }
    return 0;
}
