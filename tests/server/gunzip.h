// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unpacking the service's gzip bodies in tests with zlib itself, never with the service's
// own code: the test fails when the bytes are not one whole gzip member.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace servertest {

inline std::string gunzip(std::string_view member)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {  // 15: the largest window; +16: a gzip header
        ADD_FAILURE() << "inflateInit2 failed";
        return {};
    }
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip member";
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace servertest
