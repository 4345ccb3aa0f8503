// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/compress.h"

#include <zlib.h>

#include <memory>

namespace server {
namespace {

// Compresses answer bodies to gzip and decides from an Accept-Encoding value whether a client may
// get them so. gzipCompress makes the whole member in one zlib call, with DeflateStream releasing
// zlib's state on each return path. acceptsGzip walks the comma-separated list and leaves each
// member's parameters to weightAboveZero. Both work on their arguments alone and share no state,
// so threads may call them at once.
constexpr int gzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int zlibMemLevel = 8;          // zlib's default

// open is set after deflateInit2 succeeded, so a failed start is not ended a second time.
struct DeflateStream {
    z_stream z{};
    bool open = false;
    ~DeflateStream() {
        if (open) deflateEnd(&z);
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `lower` must already be in lower case: folding is applied to `text` alone, and to ASCII letters
// only.
bool equalsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The weight of one list member: 1 without a q parameter; 0 for q=0, q=0.0, q=0.00 or
// q=0.000; anything else that starts with a digit is above 0. Malformed weights count as 0.
bool weightAboveZero(std::string_view params) {
    while (!params.empty()) {
        std::size_t semi = params.find(';');
        std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equalsLower(trim(param.substr(0, eq)), "q")) continue;
        std::string_view q = trim(param.substr(eq + 1));
        // Five characters is the longest valid weight, as in "0.000".
        if (q.empty() || q.size() > 5) return false;
        if (q[0] == '1') return true;
        if (q[0] != '0') return false;
        // For "0.05" the dot at 1 is skipped, the 0 at 2 decides nothing and the 5 at 3 returns
        // true. "0.000" runs out of digits and is 0; "00" fails at 1, where only a dot may stand.
        for (std::size_t i = 1; i < q.size(); ++i) {
            if (i == 1 && q[i] == '.') continue;
            if (q[i] < '0' || q[i] > '9' || i == 1) return false;
            if (q[i] != '0') return true;
        }
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> gzipCompress(std::string_view body, int level) {
    DeflateStream stream;
    if (deflateInit2(&stream.z, level, Z_DEFLATED, gzipWindowBits, zlibMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    stream.open = true;
    std::string out(deflateBound(&stream.z, static_cast<uLong>(body.size())), '\0');
    stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.z.avail_in = static_cast<uInt>(body.size());
    stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream.z, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(stream.z.total_out);
    out.shrink_to_fit();  // kept in caches: hold what is counted
    return out;
}

bool acceptsGzip(std::string_view acceptEncoding) {
    if (acceptEncoding.size() > maxAcceptEncodingBytes) return false;
    bool gzipNamed = false, gzipAllowed = false, starAllowed = false;
    while (!acceptEncoding.empty()) {
        std::size_t comma = acceptEncoding.find(',');
        std::string_view member = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
        std::size_t semi = member.find(';');
        std::string_view coding = trim(member.substr(0, semi));
        std::string_view params = semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1);
        bool allowed = weightAboveZero(params);
        if (equalsLower(coding, "gzip") || equalsLower(coding, "x-gzip")) {
            gzipNamed = true;
            gzipAllowed = gzipAllowed || allowed;
        } else if (coding == "*") {
            starAllowed = allowed;
        }
    }
    // A named gzip overrides the star wherever it stands: "gzip;q=0, *" gives false, "br, *;q=0.5"
    // gives true.
    return gzipNamed ? gzipAllowed : starAllowed;
}

}  // namespace server
