// SPDX-License-Identifier: GPL-3.0-or-later
// The client address behind trusted proxies, and the --trusted-proxy ranges.
#include "server/ops/proxy.h"

#include <gtest/gtest.h>

using namespace server;

namespace {

// Checks how address ranges are parsed, how the client address is picked from the peer and the
// forwarded entries, and which addresses count as loopback. The tests are tables of inputs and
// expected results, each run in one loop with the case named in the failure text. This helper
// turns range texts into the proxy list that the client address tests pass on. The addresses are
// plain text throughout, so no network is touched.
TrustedProxies trusting(std::initializer_list<const char*> ranges)
{
    TrustedProxies p;
    for (const char* text : ranges) {
        AddressRange r;
        std::string error;
        // ASSERT cannot be used in a function that returns a value. A range that fails to parse is
        // therefore reported and the loop goes on.
        EXPECT_TRUE(parseAddressRange(text, r, error)) << text << ": " << error;
        p.ranges.push_back(r);
    }
    return p;
}

}  // namespace

TEST(TrustedProxyRange, ParsesAddressesAndPrefixesAndRefusesTheRest)
{
    // For a range that is accepted, one address on each side of its border is tried. Refused
    // ranges have no such addresses, hence the null pointers.
    struct Case {
        const char* text;
        bool ok;
        const char* inside;   // an address within the range (when ok)
        const char* outside;  // one beyond it
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
        {"10.0.0.0/8", true, "10.255.1.2", "11.0.0.0"},
        {"192.168.4.0/22", true, "192.168.7.255", "192.168.8.0"},
        {"0.0.0.0/0", true, "203.0.113.9", "::1"},
        {"::1", true, "::1", "::2"},
        {"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::"},
        {"2001:db8::/127", true, "2001:db8::1", "2001:db8::2"},
        {"::/0", true, "2001:db8::5", "127.0.0.1"},
        {"::ffff:10.1.0.0/112", true, "10.1.200.3", "10.2.0.0"},  // IPv4-mapped: the IPv4 range
        {"::ffff:10.1.2.3", true, "::ffff:10.1.2.3", "10.1.2.4"},
        {"10.0.0.1/8", false, nullptr, nullptr},                 // host bits beyond the prefix
        // a host bit set just past the prefix (the first bit the prefix leaves open)
        {"10.0.0.1/31", false, nullptr, nullptr},
        {"10.0.0.2/30", false, nullptr, nullptr},
        {"192.168.1.128/24", false, nullptr, nullptr},
        {"10.128.0.0/8", false, nullptr, nullptr},
        {"2001:db8:8000::/32", false, nullptr, nullptr},
        {"2001:db8::1/127", false, nullptr, nullptr},
        {"::ffff:10.0.0.1/127", false, nullptr, nullptr},
        {"10.0.0.1/32", true, "10.0.0.1", "10.0.0.0"},
        {"10.0.0.0/31", true, "10.0.0.1", "10.0.0.2"},
        {"10.0.0.0/33", false, nullptr, nullptr},
        {"2001:db8::/129", false, nullptr, nullptr},
        {"10.0.0.0/", false, nullptr, nullptr},
        {"10.0.0.0/08", false, nullptr, nullptr},
        {"10.0.0.0/-1", false, nullptr, nullptr},
        {"10.0.0.0/8/8", false, nullptr, nullptr},
        {"::ffff:10.0.0.0/64", false, nullptr, nullptr},        // beyond the mapped addresses
        {"", false, nullptr, nullptr},
        {"localhost", false, nullptr, nullptr},
        {"010.0.0.1", false, nullptr, nullptr},                  // leading zero: octal to some parsers
        {"1.2.3", false, nullptr, nullptr},
        {"256.0.0.1", false, nullptr, nullptr},
        {"fe80::1%eth0", false, nullptr, nullptr},
        {"[::1]", false, nullptr, nullptr},
        {" 10.0.0.1", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AddressRange r;
        std::string error;
        // ASSERT, because the range is used below and would mean nothing after a wrong result. It
        // ends the whole test, not just this case.
        ASSERT_EQ(parseAddressRange(c.text, r, error), c.ok) << error;
        if (!c.ok) {
            // A refusal has to come with a reason for the user.
            EXPECT_FALSE(error.empty());
            continue;
        }
        IpAddress in, out;
        ASSERT_TRUE(parseIpAddress(c.inside, in));
        ASSERT_TRUE(parseIpAddress(c.outside, out));
        EXPECT_TRUE(inRange(r, in));
        EXPECT_FALSE(inRange(r, out));
    }
    AddressRange r;
    std::string error;
    EXPECT_FALSE(parseAddressRange("192.168.1.10/24", r, error));
    EXPECT_NE(error.find("192.168.1.0/24"), std::string::npos) << error;  // names the range meant
}

TEST(ClientAddress, ForwardedAddressesCountOnlyFromTrustedPeers)
{
    // The expected client is compared as text, so it also fixes the written form: an IPv6 address
    // shortened and in lower case, a mapped one as plain IPv4.
    struct Case {
        const char* label;
        TrustedProxies proxies;
        const char* peer;
        std::vector<std::string_view> forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"no proxies trusted", {}, "203.0.113.7", {"198.51.100.1"}, "203.0.113.7"},
        {"untrusted peer", trusting({"127.0.0.1"}), "203.0.113.7", {"198.51.100.1"}, "203.0.113.7"},
        {"untrusted peer, no header", trusting({"127.0.0.1"}), "203.0.113.7", {}, "203.0.113.7"},
        {"trusted peer, one entry", trusting({"127.0.0.1"}), "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"trusted peer, no header", trusting({"127.0.0.1"}), "127.0.0.1", {}, "127.0.0.1"},
        {"client's own entries left of the proxy's", trusting({"127.0.0.1"}), "127.0.0.1",
         {"1.1.1.1, 2.2.2.2, 198.51.100.1"}, "198.51.100.1"},
        {"past trusted hops", trusting({"127.0.0.1", "10.0.0.0/8"}), "127.0.0.1",
         {"6.6.6.6, 198.51.100.1, 10.0.0.5, 10.9.9.9"}, "198.51.100.1"},
        {"several headers in order", trusting({"127.0.0.1", "10.0.0.0/8"}), "127.0.0.1",
         {"6.6.6.6, 198.51.100.1", "10.0.0.5"}, "198.51.100.1"},
        {"every entry trusted: the left-most", trusting({"127.0.0.1", "10.0.0.0/8"}), "127.0.0.1",
         {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
        {"blanks and tabs", trusting({"127.0.0.1"}), "127.0.0.1", {" \t198.51.100.1 \t"}, "198.51.100.1"},
        {"port", trusting({"127.0.0.1"}), "127.0.0.1", {"198.51.100.1:5555"}, "198.51.100.1"},
        {"IPv6 entry", trusting({"::1"}), "::1", {"2001:db8::7"}, "2001:db8::7"},
        {"IPv6 in brackets with port", trusting({"::1"}), "::1", {"[2001:DB8:0::7]:443"}, "2001:db8::7"},
        {"IPv6 written long: one form", trusting({"::1"}), "::1", {"2001:0db8:0000:0000:0000:0000:0000:0007"},
         "2001:db8::7"},
        {"IPv4-mapped peer and entry", trusting({"127.0.0.1"}), "::ffff:127.0.0.1", {"::ffff:198.51.100.1"},
         "198.51.100.1"},
        {"garbage entry: the proxy's address", trusting({"127.0.0.1"}), "127.0.0.1", {"<script>"}, "127.0.0.1"},
        {"garbage past a trusted hop", trusting({"127.0.0.1", "10.0.0.0/8"}), "127.0.0.1",
         {"x, unknown, 10.0.0.5"}, "10.0.0.5"},
        {"empty entry", trusting({"127.0.0.1"}), "127.0.0.1", {"198.51.100.1, "}, "127.0.0.1"},
        {"empty header", trusting({"127.0.0.1"}), "127.0.0.1", {""}, "127.0.0.1"},
        {"a range of proxies", trusting({"10.0.0.0/8"}), "10.3.4.5", {"198.51.100.1"}, "198.51.100.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(clientAddress(c.proxies, c.peer, c.forwardedFor), c.client);
    }
}

TEST(ClientAddress, ALongChainIsReadOnlyAsFarAsTheBound)
{
    const TrustedProxies proxies = trusting({"10.0.0.0/8"});
    std::string chain = "198.51.100.1";
    // Puts as many trusted hops behind the client as may be read, which leaves the client one
    // entry too far. The last number stays within 1 to 250, so no hop equals the peer 10.0.0.254.
    for (std::size_t i = 0; i < maxForwardedEntries; ++i)
        chain += ", 10.0.0." + std::to_string(i % 250 + 1);
    // The client lies beyond the entries read: the walk ends at the last one it read.
    EXPECT_EQ(clientAddress(proxies, "10.0.0.254", {chain}), "10.0.0.1");
    // The same client in a short chain is found, which shows that the length alone made the
    // difference above.
    chain = "198.51.100.1, 10.0.0.7";
    EXPECT_EQ(clientAddress(proxies, "10.0.0.254", {chain}), "198.51.100.1");
}

TEST(Loopback, OnlyTheLoopbackRanges)
{
    for (const char* a : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
        IpAddress ip;
        ASSERT_TRUE(parseIpAddress(a, ip));
        EXPECT_TRUE(isLoopback(ip)) << a;
    }
    for (const char* a : {"128.0.0.1", "10.0.0.1", "::2", "::", "0.0.0.0", "::ffff:10.0.0.1"}) {
        IpAddress ip;
        ASSERT_TRUE(parseIpAddress(a, ip));
        EXPECT_FALSE(isLoopback(ip)) << a;
    }
}
