// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The answers every route shares: a page, an error page, and the one mapping of a failed
// store call to an answer.
#include "server/http/http.h"
#include "server/store/store.h"

#include <string>
#include <string_view>

namespace server {

inline constexpr int retryAfterSeconds = 2;  // suggested to clients while the database cannot be reached

// A Windows-1252 page of the game's with `status`.
Response pageAnswer(unsigned status, std::string body);
// The game's error page: a heading and one sentence.
Response errorAnswer(unsigned status, std::string_view heading, std::string_view sentence);

// What a route says when the store fails: a page's heading and sentence, or the API's JSON.
struct FailureText {
    std::string_view heading;
    std::string_view sentence;
    bool json = false;
};

// The one mapping of a failed store call to an answer (and a log line): 503 with
// Retry-After while the database cannot be reached, 500 for anything else.
Response storeFailure(StoreResult result, const std::string& error, const FailureText& text);

}  // namespace server
