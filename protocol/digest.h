// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) of a byte string, in plain C++ so that every
// target (the desktop, the service, the browser build) computes the upload key alike.
// Neither is a protection of anything secret: the key is a check value, nothing more.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace digest {

using Md5 = std::array<std::uint8_t, 16>;
using Sha1 = std::array<std::uint8_t, 20>;

Md5 md5(std::string_view bytes);
Sha1 sha1(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string lowerHex(const std::uint8_t* bytes, std::size_t count);
std::string md5Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);

}  // namespace digest
