// SPDX-License-Identifier: GPL-3.0-or-later
// The request handler as a plain function: routing, protocol checks, where an answer is
// made, the one mapping of store failures; also the address groups of the connection
// caps and the escaping of log lines. No socket, no process.
#include "protocol/protocol.h"
#include "server/http/http.h"
#include "server/ops/http_log.h"
#include "server/site/pages.h"
#include "server/service.h"
#include "server/site/site.h"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <shared_mutex>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace http = boost::beast::http;
using namespace server;

namespace {

class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/sumsprint-handler-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir = pattern;
        std::string error;
        ASSERT_TRUE(openStore(store, dir + "/scores.db", defaultDbConnections, error)) << error;
        service.store = &store;
    }
    void TearDown() override
    {
        closeStore(store);
        std::filesystem::remove_all(dir);
    }

    static Request request(http::verb method, std::string target, unsigned version = 11, bool host = true)
    {
        Request r{method, target, version};
        if (host)
            r.set(http::field::host, "x");
        return r;
    }

    std::string dir;
    Store store;
    Service service;
};

std::string header(const Response& res, std::string_view name)
{
    for (const auto& [key, value] : res.headers)
        if (key == name)
            return value;
    return {};
}

const std::string topList = "/highmath.php?name=TOP|10&mode=1";
const std::string upload = highscore::uploadQuery({97, 5, 17, 999}, "Ann", 5);

}  // namespace

TEST_F(Handler, RoutesAndRefusals)
{
    struct Case {
        const char* label;
        Request req;
        unsigned status;
        bool close;
        std::string_view contentType;
    };
    Request withBody = request(http::verb::get, "/");
    withBody.set(http::field::content_length, "5");
    Request chunked = request(http::verb::get, "/");
    chunked.set(http::field::transfer_encoding, "chunked");
    Request emptyBody = request(http::verb::get, topList);
    emptyBody.set(http::field::content_length, "0");
    const std::vector<Case> cases = {
        {"top list", request(http::verb::get, topList), 200, false, pageContentType},
        {"index", request(http::verb::get, "/"), 200, false, sitePageContentType},
        {"JSON", request(http::verb::get, "/api/top?mode=9"), 200, false, "application/json"},
        {"bad JSON query", request(http::verb::get, "/api/top?mode=2"), 400, false, "application/json"},
        {"upload", request(http::verb::get, upload), 200, false, pageContentType},
        {"upload with a bad value", request(http::verb::get, "/highmath.php?name=Ann&mode=7"), 400, false, pageContentType},
        {"HEAD", request(http::verb::head, topList), 200, false, pageContentType},
        {"other path", request(http::verb::get, "/highmath.php/x"), 404, false, pageContentType},
        {"other method", request(http::verb::post, "/"), 405, false, pageContentType},
        {"HTTP/1.1 without Host", request(http::verb::get, topList, 11, false), 400, true, pageContentType},
        {"HTTP/1.0 without Host", request(http::verb::get, topList, 10, false), 200, false, pageContentType},
        {"a body", withBody, 413, true, pageContentType},
        {"a chunked body", chunked, 413, true, pageContentType},
        {"an empty body", emptyBody, 200, false, pageContentType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Response res = handleRequest(service, c.req, "127.0.0.1");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.close, c.close);
        EXPECT_EQ(res.contentType, c.contentType);
        ASSERT_TRUE(res.body);
        EXPECT_FALSE(res.body->empty());
    }
    EXPECT_EQ(header(handleRequest(service, request(http::verb::delete_, "/"), "127.0.0.1"), "Allow"), "GET, HEAD");
    // Cached pages are shared, not copied, while the list stays the same.
    EXPECT_EQ(handleRequest(service, request(http::verb::get, topList), "a").body,
              handleRequest(service, request(http::verb::get, topList), "b").body);
}

TEST_F(Handler, OnlyAnswersThatWaitForTheDatabaseLeaveTheIoThread)
{
    struct Case {
        Request req;
        bool pool;
    };
    const std::vector<Case> cases = {
        {request(http::verb::get, upload), true},   // a commit
        {request(http::verb::head, upload), true},
        {request(http::verb::get, topList), false},  // in memory on SQLite
        {request(http::verb::get, "/"), true},  // the boards of players: the database's board tables
        {request(http::verb::get, "/api/top?mode=1"), false},
        {request(http::verb::get, "/?period=day"), true},  // the database's index on received time
        {request(http::verb::get, "/api/top?mode=1&period=%77eek"), true},
        {request(http::verb::get, "/player/Ann"), true},
        {request(http::verb::get, "/api/player/Ann"), true},
        {request(http::verb::get, "/search?q=an"), true},
        {request(http::verb::get, "/style.css"), false},
        {request(http::verb::get, "/favicon.ico"), false},
        {request(http::verb::get, "/robots.txt"), false},
        {request(http::verb::get, "/?period=year"), false},  // refused
        {request(http::verb::get, "/nothing"), false},
        {request(http::verb::post, upload), false},  // refused without the store
        {request(http::verb::get, "/highmath.php?name=%zz"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.req.target()));
        EXPECT_EQ(runsOnStorePool(service, c.req), c.pool);
    }
}

namespace {

// Reads that pass only once it is opened; it counts those waiting inside.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    int inside = 0;
    void pass()
    {
        std::unique_lock guard(lock);
        ++inside;
        changed.notify_all();
        changed.wait(guard, [&] { return opened; });
        --inside;
    }
    bool waitInside(int count, std::chrono::seconds limit)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return inside >= count; });
    }
    void open()
    {
        {
            std::lock_guard guard(lock);
            opened = true;
        }
        changed.notify_all();
    }
};

// The SQLite store dressed as a database that every read waits for, counting its top list
// reads; with a gate, the site's reads (in read transactions) wait for it.
struct WaitingStore final : ScoreStore {
    std::unique_ptr<ScoreStore> inner;
    std::atomic<int> topReads{0};
    Gate* readGate = nullptr;
    std::function<void()> beforeTop;  // runs in each top list read before it answers
    std::int64_t auditAtOpen() const override { return inner->auditAtOpen(); }
    bool readsWait() const override { return true; }
    StoreResult readSnapshot(const SnapshotWork& w, std::string& e) override
    {
        if (readGate)
            readGate->pass();
        return inner->readSnapshot(w, e);
    }
    StoreResult save(Entry entry, Saved& out, std::string& e) override { return inner->save(std::move(entry), out, e); }
    StoreResult saveAt(Entry entry, Saved& out, std::string& e) override { return inner->saveAt(std::move(entry), out, e); }
    StoreResult top(int mode, TopEntries& out, std::string& e) override
    {
        ++topReads;
        if (beforeTop)
            beforeTop();
        return inner->top(mode, out, e);
    }
    StoreResult probe(std::string& e) override { return inner->probe(e); }
    StoreResult auditRecordsSince(std::int64_t after, std::vector<AuditRecord>& out, std::string& e) override
    {
        return inner->auditRecordsSince(after, out, e);
    }
    StoreResult readBlocks(Blocks& out, std::string& e) override { return inner->readBlocks(out, e); }
    StoreResult unrank(const std::vector<Entry>& removed, std::string& e) override { return inner->unrank(removed, e); }
    StoreResult periodTop(int mode, std::int64_t since, int length, std::vector<Entry>& out, std::string& e) override
    {
        return inner->periodTop(mode, since, length, out, e);
    }
    StoreResult playerRounds(const std::string& n, int limit, std::vector<Entry>& out, std::string& e) override
    {
        return inner->playerRounds(n, limit, out, e);
    }
    StoreResult searchNames(std::string_view t, int limit, std::vector<std::string>& out, std::string& e) override
    {
        return inner->searchNames(t, limit, out, e);
    }
    StoreResult roundsAround(const Entry& r, int reach, Neighbours& out, std::string& e) override
    {
        return inner->roundsAround(r, reach, out, e);
    }
};

// Puts a WaitingStore around the store's database; the test puts `inner` back at its end.
WaitingStore& waitOnEveryRead(Store& store)
{
    auto waiting = std::make_unique<WaitingStore>();
    waiting->inner = std::move(store.db);
    WaitingStore& db = *waiting;
    store.db = std::move(waiting);
    return db;
}

}  // namespace

// Where every read waits for the database, a top list held fresh by the short cache is
// answered on the I/O thread; one not cached, expired or dropped by an upload goes to the pool.
TEST_F(Handler, CachedTopListsOfAWaitingDatabaseStayOnTheIoThread)
{
    WaitingStore& db = waitOnEveryRead(store);
    const Request top = request(http::verb::get, topList);
    const Request otherMode = request(http::verb::get, "/highmath.php?name=TOP|10&mode=5");
    EXPECT_TRUE(runsOnStorePool(service, top));
    EXPECT_FALSE(runsOnStorePool(service, request(http::verb::get, "/highmath.php?name=TOP|10&mode=2")));  // refused
    EXPECT_EQ(handleRequest(service, top, "a").status, 200u);
    EXPECT_EQ(db.topReads, 1);
    EXPECT_FALSE(runsOnStorePool(service, top));
    EXPECT_TRUE(runsOnStorePool(service, otherMode));  // cached per mode
    EXPECT_EQ(handleRequest(service, top, "a").status, 200u);
    EXPECT_EQ(db.topReads, 1);  // from the cache
    EXPECT_EQ(handleRequest(service, request(http::verb::get, upload), "a").status, 200u);  // mode 5
    EXPECT_FALSE(runsOnStorePool(service, top));
    EXPECT_EQ(handleRequest(service, request(http::verb::get, highscore::uploadQuery({97, 5, 17, 1000}, "Ann", 1)), "a")
                  .status,
              200u);
    EXPECT_TRUE(runsOnStorePool(service, top));  // this service's own upload shows at once
    EXPECT_EQ(handleRequest(service, top, "a").status, 200u);
    EXPECT_EQ(db.topReads, 2);
    // The list leaves the I/O thread before it expires.
    const auto deadline = std::chrono::steady_clock::now() + topListLifetime + std::chrono::seconds(10);
    while (!runsOnStorePool(service, top) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(runsOnStorePool(service, top));
    store.db = std::move(db.inner);
}

// Every build turn held by a player page whose reads wait: a site request that
// misses the cache waits the service's build wait for a turn, then is answered 503 with
// Retry-After (a page or JSON, as asked), never a success, and counted; once the turns
// come free the same request is built.
TEST_F(Handler, SiteRequestsFindingEveryBuildTurnTakenAre503AfterTheirWait)
{
    constexpr auto generous = std::chrono::seconds(30);  // for threads on a loaded machine
    ASSERT_EQ(handleRequest(service, request(http::verb::get, upload), "a").status, 200u);  // Ann, mode 5
    Gate gate;
    WaitingStore& db = waitOnEveryRead(store);
    db.readGate = &gate;
    service.buildSlots = 2;
    service.buildQueueWait = std::chrono::milliseconds(100);
    std::vector<std::future<Response>> holders;
    for (int i = 0; i < service.buildSlots; ++i)
        holders.push_back(std::async(std::launch::async, [this, i] {
            return handleRequest(service, request(http::verb::get, "/player/holder" + std::to_string(i)), "a");
        }));
    struct Opened {  // first to go: nothing is left waiting at the gate, whatever failed
        Gate& gate;
        Store& store;
        WaitingStore& db;
        ~Opened()
        {
            gate.open();
            store.db = std::move(db.inner);
        }
    };
    const Opened opened{gate, store, db};
    ASSERT_TRUE(gate.waitInside(service.buildSlots, generous));

    struct Case {
        const char* target;
        bool json;
    };
    const std::vector<Case> cases = {
        {"/player/Ann", false},
        {"/api/player/Ann", true},
        {"/?period=day", false},
        {"/api/top?mode=1&period=week", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto start = std::chrono::steady_clock::now();
        auto asked = std::async(std::launch::async, [&] { return handleRequest(service, request(http::verb::get, c.target), "a"); });
        ASSERT_EQ(asked.wait_for(generous), std::future_status::ready) << "it took a turn beyond the limit and waits at the gate";
        const Response res = asked.get();
        EXPECT_GE(std::chrono::steady_clock::now() - start, service.buildQueueWait) << "refused before its wait was over";
        EXPECT_EQ(res.status, 503u);
        EXPECT_EQ(header(res, "Retry-After"), std::to_string(retryAfterSeconds));
        EXPECT_EQ(res.contentType, c.json ? std::string_view("application/json") : std::string_view("text/html; charset=utf-8"));
        EXPECT_EQ(res.body->find("\"name\""), std::string::npos) << "no data in a refusal";
    }
    EXPECT_EQ(siteBuildsRefused(service), cases.size());

    gate.open();
    for (auto& h : holders) {
        ASSERT_EQ(h.wait_for(generous), std::future_status::ready);
        EXPECT_EQ(h.get().status, 404u);  // built: no rounds under that name
    }
    const Response again = handleRequest(service, request(http::verb::get, "/player/Ann"), "a");
    EXPECT_EQ(again.status, 200u);
    EXPECT_NE(again.body->find("Ann"), std::string::npos);
    EXPECT_EQ(siteBuildsRefused(service), cases.size());
}

// A list due for a new read is read again by one request while every other is answered
// the kept list on the I/O thread; it never expires under steady asking.
TEST_F(Handler, ADueTopListIsReadAgainByOneRequestWhileTheOthersGetTheKeptOne)
{
    WaitingStore& db = waitOnEveryRead(store);
    const Request top = request(http::verb::get, topList);
    const auto filledAt = std::chrono::steady_clock::now();  // before the read: its end is later
    const Response first = handleRequest(service, top, "a");
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(db.topReads, 1);
    const auto deadline = filledAt + topListLifetime + std::chrono::seconds(10);
    while (!runsOnStorePool(service, top) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(runsOnStorePool(service, top));  // due: one request reads it again
    EXPECT_EQ(db.topReads, 1);
    if (std::chrono::steady_clock::now() < filledAt + topListLifetime) {  // an I/O thread never reads a fresh one
        TopEntries kept;
        std::string error;
        EXPECT_EQ(cachedTopEntries(store, 1, kept, error, TopListCaller::mustNotWait), StoreResult::ok);
        EXPECT_EQ(db.topReads, 1);
    }

    // That read held in the database: the others keep the list while it is fresh.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false, open = false;
    db.beforeTop = [&] {
        std::unique_lock guard(gateLock);
        entered = true;
        gateChanged.notify_all();
        gateChanged.wait(guard, [&] { return open; });
    };
    const auto openGate = [&] {
        std::lock_guard guard(gateLock);
        open = true;
        gateChanged.notify_all();
    };
    std::thread reader([&] { EXPECT_EQ(handleRequest(service, top, "b").status, 200u); });
    {
        std::unique_lock guard(gateLock);
        ASSERT_TRUE(gateChanged.wait_until(guard, deadline, [&] { return entered; }));
    }
    const bool fresh = std::chrono::steady_clock::now() < filledAt + topListLifetime;
    const bool atOnce = !runsOnStorePool(service, top);
    if (fresh)  // else the machine stalled past the list's life: then every request waits
        EXPECT_TRUE(atOnce);
    if (atOnce) {
        const Response kept = handleRequest(service, top, "c");
        EXPECT_EQ(kept.status, 200u);
        EXPECT_EQ(kept.body, first.body);
    }
    EXPECT_EQ(db.topReads, 2);  // the held read only
    const auto openedAt = std::chrono::steady_clock::now();  // before the read's end
    openGate();
    reader.join();
    db.beforeTop = nullptr;
    // Read again: fresh and not due (unless the machine stalled past half its life).
    const bool notDue = std::chrono::steady_clock::now() + topListAnswerMargin < openedAt + topListRefreshAge;
    if (notDue)
        EXPECT_FALSE(runsOnStorePool(service, top));
    const Response again = handleRequest(service, top, "d");
    EXPECT_EQ(again.status, 200u);
    if (notDue)
        EXPECT_EQ(db.topReads, 2);
    // The same entries read again keep their page, now kept beside the new list.
    EXPECT_EQ(again.body, first.body);
    {
        std::shared_lock kept(store.topLists[0].topLock);
        EXPECT_EQ(service.topPages[0][0].source, store.topLists[0].top);
    }
    store.db = std::move(db.inner);
}

// An upload drops the kept top list of its mode only when it may enter it: stored within
// the longest list, or not known to be stored at all.
TEST_F(Handler, OnlyUploadsThatMayEnterATopListDropIt)
{
    WaitingStore& db = waitOnEveryRead(store);
    const auto round = [](std::int64_t points, int n) {
        Entry e;
        e.mode = 1;
        e.name = "Ann";
        e.points = points;
        e.right = 5;
        e.wrong = 1;
        e.time = 1000 + n;
        e.key = "key-" + std::to_string(points) + "-" + std::to_string(n);
        e.address = "127.0.0.1";
        return e;
    };
    std::string error;
    Saved saved;
    for (int n = 0; n + 1 < keptTopEntries; ++n)
        ASSERT_EQ(saveRound(store, round(5000, n), saved, error), StoreResult::ok) << error;
    const Request top = request(http::verb::get, topList);
    struct Case {
        const char* label;
        Entry entry;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"the longest list's last place", round(10, 1), true},
        {"just below the longest list", round(5, 1), false},
        {"known before", round(5000, 3), false},
        {"first place", round(6000, 1), true},
    };
    const auto kept = [&] {
        std::shared_lock guard(store.topLists[0].topLock);
        return store.topLists[0].top != nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(handleRequest(service, top, "a").status, 200u);
        ASSERT_TRUE(kept());
        const int reads = db.topReads;
        ASSERT_EQ(saveRound(store, c.entry, saved, error), StoreResult::ok) << error;
        EXPECT_EQ(kept(), !c.dropped);  // (a commit may take longer than the list's life: no clock here)
        EXPECT_EQ(handleRequest(service, top, "a").status, 200u);
        if (c.dropped)
            EXPECT_EQ(db.topReads, reads + 1);
    }
    store.db = std::move(db.inner);
}

TEST(StoreFailure, UnreachableIs503WithRetryAfterAndEverythingElse500)
{
    struct Case {
        StoreResult result;
        bool json;
        unsigned status;
        bool retryAfter;
    };
    const std::vector<Case> cases = {
        {StoreResult::unavailable, false, 503, true},
        {StoreResult::unavailable, true, 503, true},
        {StoreResult::failed, false, 500, false},
        {StoreResult::failed, true, 500, false},
        {static_cast<StoreResult>(99), false, 500, false},  // a result added later
    };
    for (const Case& c : cases) {
        const Response res = storeFailure(c.result, "disk \x1b[2J gone", {"Heading", "Sentence.", c.json});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(header(res, "Retry-After").empty(), !c.retryAfter);
        EXPECT_EQ(res.contentType, c.json ? std::string_view("application/json") : pageContentType);
    }
}

TEST(RefusedRequest, ClosesTheConnection)
{
    for (unsigned status : {400u, 414u, 431u}) {
        const Response res = refusedRequest(status);
        EXPECT_EQ(res.status, status);
        EXPECT_TRUE(res.close);
    }
}

TEST(AddressGroup, Ipv4PerAddressIpv6PerSlash64)
{
    namespace ip = boost::asio::ip;
    const auto group = [](const char* text) { return addressGroup(ip::make_address(text)); };
    EXPECT_EQ(group("127.0.1.5"), group("::ffff:127.0.1.5"));
    EXPECT_NE(group("127.0.1.5"), group("127.0.1.6"));
    EXPECT_EQ(group("2001:db8:1:2::1"), group("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(group("2001:db8:1:2::1"), group("2001:db8:1:3::1"));
    EXPECT_NE(group("::1"), group("127.0.0.1"));
}

TEST(LogEscaping, OnlyPrintableAsciiPassesAsItIs)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/highmath.php", "/highmath.php"},
        {"/a\nb", "/a\\x0Ab"},
        {"\r\x1b[31m", "\\x0D\\x1B[31m"},
        {"\"q\" \\", "\\x22q\\x22 \\x5C"},
        {"\xe9\x7f", "\\xE9\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& [raw, escaped] : cases)
        EXPECT_EQ(escapeForLog(raw), escaped);
}
