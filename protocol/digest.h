// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) of a byte string, in plain C++ so that every
// target (the desktop, the service, the browser build) computes the upload key alike.
// Neither is a protection of anything secret: the key is a check value, nothing more.
// SHA-256 (FIPS 180-4) and base64 (RFC 4648) name the page's inline scripts in its
// content security policy ('sha256-<base64>').
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace digest {

using Md5 = std::array<std::uint8_t, 16>;
using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;

Md5 md5(std::string_view bytes);
Sha1 sha1(std::string_view bytes);
Sha256 sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string lowerHex(const std::uint8_t* bytes, std::size_t count);
std::string md5Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);

// The base64 alphabet of RFC 4648, section 4, padded with '='.
std::string base64(const std::uint8_t* bytes, std::size_t count);

}  // namespace digest
