// SPDX-License-Identifier: GPL-3.0-or-later
// Stopping the service under an upload load: no upload answered with 200 may be lost.
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace servertest;

namespace {

// At most 8 * 400 = 3200 uploads are sent, so when 300 have been answered up to 2900 are still to
// come and the signal meets a service at work.
constexpr int loadThreads = 8;
constexpr int uploadsPerThread = 400;       // bounds the load
constexpr int answeredBeforeSignal = 300;
// Keeps a service that stops answering from hanging the test. Past the limit the signal is sent
// anyway, and the size check in expectAllStored fails.
constexpr auto answerWaitLimit = std::chrono::seconds(30);

struct LoadResult {
    std::set<std::string> answeredKeys;  // keys of uploads answered with 200
    int exitCode = -1;
};

// Runs the bounded upload load and sends `signal` once enough uploads were answered.
LoadResult loadAndSignal(ServerProcess& server, int signal)
{
    LoadResult result;
    std::mutex lock;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < loadThreads; ++t) {
        threads.emplace_back([&, t] {
            auto c = client(server);
            for (int i = 0; i < uploadsPerThread; ++i) {
                const Round r = distinctRound(t * uploadsPerThread + i, 1 + 4 * (i % 4));
                auto res = c.Get(uploadTarget(r).c_str());
                if (!res)
                    return;  // the service is gone
                if (res->status == 200) {
                    std::lock_guard guard(lock);
                    result.answeredKeys.insert(highscore::scoreKey(raised(r), r.name));
                    ++answered;
                }
            }
        });
    }
    testsupport::waitFor([&] { return answered >= answeredBeforeSignal; }, answerWaitLimit, std::chrono::milliseconds(1));
    result.exitCode = stopServer(server, signal);
    for (auto& th : threads)
        th.join();
    return result;
}

// Checks one direction only: a stored row without a recorded answer is fine, as the signal can
// fall between the storing and the answer.
void expectAllStored(const std::string& db, const LoadResult& load)
{
    std::set<std::string> stored;
    for (const StoredRow& row : storedRows(db))
        stored.insert(row.key);
    // Without this a load that got no answers would pass with nothing to compare. More than 300
    // keys are normal, as the threads go on until the service is gone.
    EXPECT_GE(load.answeredKeys.size(), static_cast<std::size_t>(answeredBeforeSignal));
    for (const std::string& key : load.answeredKeys)
        EXPECT_TRUE(stored.count(key)) << "lost upload " << key;
}

}  // namespace

TEST(ServiceLifecycle, SigtermDuringRequestsKeepsEveryAnsweredUploadAndExitsZero)
{
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    const LoadResult load = loadAndSignal(server, SIGTERM);
    EXPECT_EQ(load.exitCode, 0);
    EXPECT_NE(readFile(server.logPath).find("stopped"), std::string::npos);
    expectAllStored(db, load);
    removeTree(dir);
}

TEST(ServiceLifecycle, KillDuringUploadLoadLosesNoAnsweredUpload)
{
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    const LoadResult load = loadAndSignal(server, SIGKILL);
    // The shell's convention for a process ended by a signal: 128 + 9 = 137.
    EXPECT_EQ(load.exitCode, 128 + SIGKILL);
    expectAllStored(db, load);

    // The service starts again on the same database and ranks every stored row.
    const std::size_t rows = storedRows(db).size();
    server = startServer(db);
    ASSERT_GT(server.port, 0);
    auto c = client(server);
    auto res = c.Get("/api/top?mode=1&n=30");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    c.stop();
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_EQ(storedRows(db).size(), rows);
    removeTree(dir);
}

TEST(ServiceLifecycle, RestartKeepsTiedPointsRankedByTime)
{
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    // Equal points, each later upload faster than the one before; one equal time too.
    const std::vector<std::pair<std::string, std::int64_t>> arrivals = {
        {"slowest", 9000}, {"slow", 7000}, {"even1", 5000}, {"fast", 3000}, {"even2", 5000}, {"fastest", 1000}};
    // One upload at a time, so the order of arrival is the order of the table; even1 before even2
    // depends on it.
    for (const auto& [name, time] : arrivals) {
        auto c = client(server);
        auto res = c.Get(uploadTarget({500, 5, 17, time, name, 1}).c_str());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    }
    // The shorter time comes first; at 5000 both, even1 stays ahead because it arrived first.
    const std::vector<std::string> byTime = {"fastest", "fast", "even1", "even2", "slow", "slowest"};
    // Captures `server` by reference, so after the restart it asks the new process. A row with
    // fewer than two cells gives an empty name, which fails the comparison.
    auto listed = [&] {
        std::vector<std::string> names;
        auto c = client(server);
        auto res = c.Get("/highmath.php?name=TOP|10&mode=1");
        EXPECT_TRUE(res && res->status == 200);
        if (res)
            for (const auto& row : tableRows(res->body))
                names.push_back(row.size() > 1 ? row[1] : "");
        return names;
    };
    EXPECT_EQ(listed(), byTime);

    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    server = startServer(db);
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(listed(), byTime) << "after the restart";
    // A new tie after the restart is ranked among the reloaded ones by its time.
    auto c = client(server);
    // 4000 lies between fast (3000) and even1 (5000), so two of the six stored rounds stay ahead:
    // rank 3 of 7.
    auto res = c.Get(uploadTarget({500, 5, 17, 4000, "new", 1}).c_str());
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("rank 3 of 7"), std::string::npos) << res->body;
    c.stop();
    EXPECT_EQ(listed(), (std::vector<std::string>{"fastest", "fast", "new", "even1", "even2", "slow", "slowest"}));
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    removeTree(dir);
}
