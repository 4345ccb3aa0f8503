// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_encoding.h"

#include "server/http/compress.h"
#include "server/http/http_date.h"
#include "server/site/site.h"

#include <boost/beast/http/field.hpp>

namespace server::site {

namespace {

namespace http = boost::beast::http;

bool clientAcceptsGzip(const Request& req)
{
    const auto it = req.find(http::field::accept_encoding);
    return it != req.end() && acceptsGzip(it->value());
}

}  // namespace

Response answerOf(unsigned status, std::string_view type, std::shared_ptr<const std::string> body)
{
    Response res;
    res.status = status;
    res.contentType = type;
    res.body = std::move(body);
    return res;
}

Response fresh(unsigned status, std::string_view type, std::string body)
{
    return answerOf(status, type, std::make_shared<const std::string>(std::move(body)));
}

Encoded encoded(std::shared_ptr<const std::string> body, int level)
{
    Encoded e;
    e.plain = std::move(body);
    e.tag = entityTag(*e.plain);
    if (e.plain->size() >= minCompressBytes)
        if (auto z = gzipCompress(*e.plain, level); z && z->size() < e.plain->size()) {
            e.gzip = std::make_shared<const std::string>(std::move(*z));
            e.gzipTag = e.tag.substr(0, e.tag.size() - 1) + "-gz\"";
        }
    return e;
}

void chooseEncoding(const Request& req, const Encoded& e, Response& res, std::string* tag)
{
    if (tag)
        *tag = e.tag;
    if (!e.gzip)
        return;
    res.headers.emplace_back("Vary", "Accept-Encoding");
    if (!clientAcceptsGzip(req))
        return;
    if (res.status != 304)
        res.body = e.gzip;
    res.headers.emplace_back("Content-Encoding", "gzip");
    if (tag)
        *tag = e.gzipTag;
}

Response validated(const Request& req, std::string_view type, const Encoded& e, std::int64_t modified,
                   std::string_view cacheControl)
{
    bool holds = false;
    const bool gz = e.gzip && clientAcceptsGzip(req);
    const std::string& tag = gz ? e.gzipTag : e.tag;
    if (const auto match = req.find(http::field::if_none_match); match != req.end()) {
        holds = tagMatches(match->value(), tag);
    } else if (const auto since = req.find(http::field::if_modified_since); since != req.end()) {
        const auto t = parseHttpDate(since->value());
        holds = t && modified <= *t;
    }
    static const auto nothing = std::make_shared<const std::string>();
    Response res = answerOf(holds ? 304 : 200, type, holds ? nothing : e.plain);
    chooseEncoding(req, e, res);
    res.headers.emplace_back("ETag", tag);
    res.headers.emplace_back("Last-Modified", httpDate(modified));
    res.headers.emplace_back("Cache-Control", std::string(cacheControl));
    return res;
}

void compressIfAccepted(const Request& req, Response& res)
{
    const bool text = res.contentType.starts_with("text/") || res.contentType.starts_with("application/json");
    if (!text || res.status == 304
        || std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) { return h.first == "Vary"; }))
        return;
    chooseEncoding(req, encoded(res.body), res);
}

}  // namespace server::site

namespace server {

std::string entityTag(std::string_view body)
{
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : body) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += hex[(h >> shift) & 0xF];
    tag += '"';
    return tag;
}

bool tagMatches(std::string_view ifNoneMatch, std::string_view tag)
{
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        std::string_view one = ifNoneMatch.substr(0, comma);
        ifNoneMatch = comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t'))
            one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t'))
            one.remove_suffix(1);
        if (one.starts_with("W/"))
            one.remove_prefix(2);  // weak comparison, as If-None-Match asks
        if (one == "*" || one == tag)
            return true;
    }
    return false;
}

}  // namespace server
