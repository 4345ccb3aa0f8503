// SPDX-License-Identifier: GPL-3.0-or-later
// The service's request handling from raw bytes: Beast's parser with the server's limits,
// then handleRequest on an SQLite store, for each request of a pipelined input. Promises:
// every answer has a status, a content type and a body; a refused head closes.
#include "fuzz/check.h"
#include "server/http/http.h"
#include "server/service.h"
#include "server/store/store.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;

constexpr int maxRequestsPerInput = 8;

// One store and service for the whole run, in a folder of its own that goes at exit.
struct Fixture {
    std::string dir;
    server::Store store;
    server::Service service;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sumsprint-fuzz-request-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        std::string error;
        if (!server::openStore(store, dir + "/scores.db", 1, error)) {
            std::fprintf(stderr, "store: %s\n", error.c_str());
            std::abort();
        }
        service.store = &store;
        service.uploadsPerMinute = 10;
        service.metricsPublic = true;
        server::AddressRange loopback;
        server::parseAddressRange("127.0.0.0/8", loopback, error);
        service.proxies.ranges.push_back(loopback);
    }
    ~Fixture()
    {
        server::closeStore(store);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void checkAnswer(const server::Response& res)
{
    FUZZ_CHECK(res.status >= 100 && res.status <= 599, "a status");
    FUZZ_CHECK(res.body != nullptr, "a body");
    FUZZ_CHECK(!res.contentType.empty(), "a content type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    boost::asio::const_buffer rest(data, size);
    for (int n = 0; n < maxRequestsPerInput && rest.size() > 0; ++n) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(server::maxRequestHeadBytes));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.eager(false);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!ec && !parser.is_header_done() && rest.size() > 0) {
            const std::size_t took = parser.put(boost::asio::buffer(rest), ec);
            rest += took;
            used += took;
            if (took == 0 && !ec)
                break;
        }
        if (ec == http::error::need_more || (!ec && !parser.is_header_done()))
            return 0;  // the head never ends: the server's timeout answers that
        if (ec) {
            const unsigned status = ec == http::error::header_limit || ec == http::error::buffer_overflow
                                  ? (parser.get().target().empty() ? 414u : 431u)
                                  : 400u;
            const server::Response res = server::refusedRequest(status);
            checkAnswer(res);
            FUZZ_CHECK(res.close, "a refused head closes");
            return 0;
        }
        FUZZ_CHECK(used > 0, "a head takes bytes");
        const server::Request& req = parser.get();
        (void)server::runsOnStorePool(fixture.service, req);
        const server::Response res = server::handleRequest(fixture.service, req, "127.0.0.1");
        checkAnswer(res);
        server::countAnswered(fixture.service, res);
        if (res.close)
            return 0;
    }
    return 0;
}
