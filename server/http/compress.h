// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// gzip for answer bodies: text pages, style sheets, JSON and the web game's files are
// compressed once when built and kept so, and sent compressed to clients that accept it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Bodies shorter than this gain nothing from compression once the gzip header (18 bytes)
// and the extra header line are counted.
inline constexpr std::size_t minCompressBytes = 256;
// An Accept-Encoding value longer than this is not parsed (a client gets identity).
inline constexpr std::size_t maxAcceptEncodingBytes = 512;

// zlib's levels: the best for what is compressed once (the web game's files, fixed pages);
// answers built again every second (the site's pages) take a faster one. On a 39 KB board
// page level 6 took 0.30 ms against level 9's 0.82 ms, for 6.6 % more bytes.
inline constexpr int gzipBestLevel = 9;
inline constexpr int gzipBuiltAnswerLevel = 6;

// The body as a gzip member (RFC 1952) at zlib's `level`; nullopt when zlib fails (out of
// memory), so the caller sends the body as it is.
std::optional<std::string> gzipCompress(std::string_view body, int level = gzipBestLevel);

// Whether an Accept-Encoding header value (RFC 9110 12.5.3) allows gzip: "gzip" or "x-gzip"
// or "*" with a q-value above 0, and no "gzip;q=0" refusing it explicitly.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace server
