// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/answers.h"

#include "server/ops/http_log.h"
#include "server/site/pages.h"

namespace server {
// Turns statuses, page text and failed store results into Response values. json and errorAnswer
// both go through pageAnswer, which moves the body into a shared constant string; json then
// replaces only the content type. storeFailure sits on top of them and picks the JSON or the page
// form by the json flag of its FailureText.
Response pageAnswer(unsigned status, std::string body)
{
    Response res;
    res.status = status;
    res.contentType = pageContentType;
    res.body = std::make_shared<const std::string>(std::move(body));
    return res;
}

Response errorAnswer(unsigned status, std::string_view heading, std::string_view sentence)
{
    return pageAnswer(status, errorPage(heading, sentence));
}

namespace {

constexpr std::string_view jsonContentType = "application/json";

Response json(unsigned status, std::string body)
{
    Response res = pageAnswer(status, std::move(body));
    res.contentType = jsonContentType;
    return res;
}

}  // namespace

// Call it only for a result other than ok: ok would fall to the default branch and answer 500. For
// unavailable and failed, the error text goes escaped to the log and never to the client. The two
// blocked results are refusals, so they log nothing and do not use the sentence in text.
Response storeFailure(StoreResult result, const std::string& error, const FailureText& text)
{
    Response res;
    switch (result) {
    case StoreResult::unavailable:
        logLine("database unavailable: " + escapeForLog(error));
        res = text.json ? json(503, errorJson(text.sentence))
                        : errorAnswer(503, "Service unavailable",
                                      "The score database cannot be reached at the moment. Please try again in a few seconds.");
        res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
        return res;
    case StoreResult::blockedName:
        return text.json ? json(403, errorJson("uploads under this name are not accepted"))
                         : errorAnswer(403, "Score refused",
                                       "Uploads under this name are not accepted by this service. Nothing was saved.");
    case StoreResult::blockedAddress:
        return text.json ? json(403, errorJson("uploads from this address are not accepted"))
                         : errorAnswer(403, "Score refused",
                                       "Uploads from your address are not accepted by this service. Nothing was saved.");
    case StoreResult::failed:
    default:
        logLine("database error: " + escapeForLog(error));
        return text.json ? json(500, errorJson(text.sentence)) : errorAnswer(500, text.heading, text.sentence);
    }
}

}  // namespace server
