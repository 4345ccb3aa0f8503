// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the site's answers go out: the body as built or gzipped as the client accepts,
// ETags per encoding, and 304 for a client that holds the answer already.
#include "server/http/compress.h"
#include "server/http/http.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace server::site {

Response answerOf(unsigned status, std::string_view type, std::shared_ptr<const std::string> body);
// An answer with a body of its own.
Response fresh(unsigned status, std::string_view type, std::string body);

// A body in both encodings: as built and gzipped (null when compression gains nothing).
struct Encoded {
    std::shared_ptr<const std::string> plain, gzip;
    std::string tag, gzipTag;  // strong validators differ per encoding
};
// Compressed at `level`: answers built once (the style sheet, fixed pages) pass gzipBestLevel.
Encoded encoded(std::shared_ptr<const std::string> body, int level = gzipBuiltAnswerLevel);

// The body in the encoding the client takes, with Content-Encoding and Vary; `tag`, when
// given, is set to the validator of the encoding chosen.
void chooseEncoding(const Request& req, const Encoded& e, Response& res, std::string* tag = nullptr);
// A 200 answer with its validators, or 304 when the client holds it already: If-None-Match
// decides when sent, else If-Modified-Since against `modified` (Unix seconds).
Response validated(const Request& req, std::string_view type, const Encoded& e, std::int64_t modified,
                   std::string_view cacheControl);
// Text answers built without the cache (refusals, failures, the 404) compressed on the way out.
void compressIfAccepted(const Request& req, Response& res);

}  // namespace server::site
