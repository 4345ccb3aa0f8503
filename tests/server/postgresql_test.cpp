// SPDX-License-Identifier: GPL-3.0-or-later
// Several services on one PostgreSQL database, and the database restarting under load.
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace servertest;
using testsupport::waitFor;

namespace {

// Drives real service processes against PostgreSQL, and skips when the tests run on another store.
// A test either takes a fresh database of the shared cluster or, when it halts or freezes the
// database, starts a cluster of its own. It then sends uploads over HTTP, mostly from several
// threads, and compares the answers with the stored rows, the server's connection list or the log.
// Rounds are told apart by their index, so the index ranges within a test must not overlap except
// where a replay is meant. Logs are read after the service has stopped, when nothing more is
// written to them.
constexpr int serviceCount = 3;
constexpr int spreadUploads = 24;
constexpr int sharedUploads = 5;
constexpr int loadThreads = 4;
constexpr int uploadsPerThread = 20000;     // bounds the load
constexpr int answeredBeforeHalt = 100;
constexpr int refusedWhileDown = 20;
constexpr int answeredAfterResume = 100;
constexpr auto phaseWaitLimit = std::chrono::seconds(30);
constexpr int poolBound = 3;
constexpr int boundedRequests = 200;

// Sends one request through a client of its own. Status 0 with an empty body stands for no answer
// at all, which no HTTP status can be mistaken for.
std::pair<int, std::string> fetch(const ServerProcess& service, const std::string& target)
{
    auto c = client(service);
    auto res = c.Get(target.c_str());
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
}

}  // namespace

TEST(PostgresqlServices, ServicesOnOneDatabaseShareTheirListsAndStoreAReplayOnce)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    // Started together on an empty database: each finds or creates the schema.
    std::vector<ServerProcess> services(serviceCount);
    {
        std::vector<std::thread> starting;
        // Each thread assigns to its own element of a vector that is already at full size, so the
        // threads need no lock.
        for (int i = 0; i < serviceCount; ++i)
            starting.emplace_back([&, i] { services[static_cast<std::size_t>(i)] = startServer(db); });
        for (auto& t : starting)
            t.join();
    }
    for (const ServerProcess& s : services)
        ASSERT_GT(s.port, 0);

    // The uploads go round the services in turn, 8 to each of the 3. A list holding all 24
    // therefore proves that a service also shows what the others stored.
    for (int i = 0; i < spreadUploads; ++i)
        EXPECT_EQ(fetch(services[static_cast<std::size_t>(i % serviceCount)], uploadTarget(distinctRound(i, 1))).first, 200);
    const auto firstList = fetch(services[0], "/highmath.php?name=TOP|30&mode=1");
    const auto firstJson = fetch(services[0], "/api/top?mode=1&n=30");
    EXPECT_EQ(tableRows(firstList.second).size(), static_cast<std::size_t>(spreadUploads));
    for (const ServerProcess& s : services) {
        // Status and body are compared as a pair, so the pages must agree byte for byte, not just
        // in their rows.
        EXPECT_EQ(fetch(s, "/highmath.php?name=TOP|30&mode=1"), firstList);
        EXPECT_EQ(fetch(s, "/api/top?mode=1&n=30"), firstJson);
    }

    // The same upload sent to every service at once: stored once, the same page from each.
    for (int round = 0; round < sharedUploads; ++round) {
        // Indexes from 1000 on lie clear of the 24 used above, and mode 5 keeps these rounds out
        // of the mode 1 list.
        const Round r = distinctRound(1000 + round, 5);
        std::vector<std::pair<int, std::string>> answers(serviceCount);
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < services.size(); ++i)
            senders.emplace_back([&, i] { answers[i] = fetch(services[i], uploadTarget(r)); });
        for (auto& t : senders)
            t.join();
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.first, 200);
            EXPECT_EQ(answer, answers[0]);
        }
        // The points rise with each round here: index 1000 gives 1 + 37000 % 4001 = 992, the next
        // 1029, then 1066, 1103 and 1140. So the newest round ranks first, and the total grows by
        // one per round although three copies were sent.
        EXPECT_NE(answers[0].second.find("rank 1 of " + std::to_string(round + 1)), std::string::npos);
    }
    const auto rows = storedRows(db);
    std::set<std::string> keys;
    for (const StoredRow& row : rows)
        keys.insert(row.key);
    // 24 spread rounds and 5 shared ones make 29 rows. A replay stored twice would raise this
    // count, and the comparison of the keys below would show it as a duplicate.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(spreadUploads + sharedUploads));
    EXPECT_EQ(keys.size(), rows.size());
    for (ServerProcess& s : services) {
        EXPECT_EQ(stopServer(s, SIGTERM), 0);
        // Only the service's own lines: its start and stop, and one per request.
        std::istringstream log(readFile(s.logPath));
        // The log file takes both stdout and stderr of the service, so a message printed there by
        // a library, such as a database notice, would fail this check.
        for (std::string line; std::getline(log, line);)
            EXPECT_TRUE(line.starts_with("sumsprint-highscore ") || line.starts_with("20")) << line;
    }
    removeTree(dir);
}

TEST(PostgresqlServices, ConnectionsStayWithinTheirBoundUnderLoad)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess server = startServer(db, {"--uploads-per-minute", "0", "--db-connections", std::to_string(poolBound)});
    ASSERT_GT(server.port, 0);
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> threads;
    // Eight threads against a bound of three connections, so requests have to share them.
    for (int t = 0; t < loadThreads * 2; ++t) {
        threads.emplace_back([&, t] {
            auto c = client(server);
            for (int i = 0; i < boundedRequests; ++i) {
                // Odd steps read the list and even ones upload. The index is unique across
                // threads: thread 2 at step 4 uploads round 404.
                const std::string target = i % 2 ? "/highmath.php?name=TOP|30&mode=1"
                                                 : uploadTarget(distinctRound(t * boundedRequests + i, 1));
                auto res = c.Get(target.c_str());
                if (!res || res->status != 200)
                    ++failed;
            }
            ++done;
        });
    }
    std::int64_t most = 0;
    // The name filter leaves out the connection that runs this query, and the database filter
    // leaves out services that other tests run on the same shared cluster.
    const std::string connections = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'sumsprint-highscore'"
                                    " AND datname = current_database()";
    // Samples without a pause until the last thread is done. A failed query yields -1, which
    // cannot raise the maximum.
    while (done < loadThreads * 2)
        most = std::max(most, pgNumber(db, connections));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    // Without a lower limit the upper one would also hold if the query matched no connection at
    // all.
    EXPECT_GE(most, 1);
    EXPECT_LE(most, poolBound);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_EQ(pgNumber(db, connections), 0);  // all closed at the end
    removeTree(dir);
}

TEST(PostgresqlServices, DatabaseRestartUnderLoadIsAnswered503ThenRecoveredLosingNothing)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    // A cluster of this test's own: the shared one must keep running for the others.
    PgCluster cluster = startPgCluster(makeTempDir());
    ASSERT_FALSE(cluster.uri.empty());
    ServerProcess server = startServer(withTestPassword(cluster.uri));
    ASSERT_GT(server.port, 0);

    std::atomic<int> answered{0}, refused{0}, other{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::set<std::string> answeredKeys;
    std::string refusedPage;
    std::vector<std::thread> threads;
    for (int t = 0; t < loadThreads; ++t) {
        threads.emplace_back([&, t] {
            auto c = client(server);
            for (int i = 0; i < uploadsPerThread && !stop; ++i) {
                const Round r = distinctRound(t * uploadsPerThread + i, 1 + 4 * (i % 4));
                auto res = c.Get(uploadTarget(r).c_str());
                std::lock_guard guard(lock);
                if (res && res->status == 200) {
                    answeredKeys.insert(highscore::scoreKey(raised(r), r.name));
                    ++answered;
                } else if (res && res->status == 503) {
                    refusedPage = res->body;
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    EXPECT_TRUE(waitFor([&] { return answered >= answeredBeforeHalt; }, phaseWaitLimit));
    EXPECT_TRUE(pgClusterControl(cluster, "halt"));
    const int refusedBefore = refused;
    EXPECT_TRUE(waitFor([&] { return refused >= refusedBefore + refusedWhileDown; }, phaseWaitLimit));
    EXPECT_TRUE(pgClusterControl(cluster, "resume"));
    const int answeredAtResume = answered;
    EXPECT_TRUE(waitFor([&] { return answered >= answeredAtResume + answeredAfterResume; }, phaseWaitLimit));
    stop = true;
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(other, 0);
    EXPECT_NE(refusedPage.find("Please try again"), std::string::npos) << refusedPage;
    int status = 0;
    EXPECT_EQ(waitpid(server.pid, &status, WNOHANG), 0);  // still running
    std::set<std::string> stored;
    for (const StoredRow& row : storedRows(cluster.uri))
        stored.insert(row.key);
    for (const std::string& key : answeredKeys)
        EXPECT_TRUE(stored.count(key)) << "lost upload " << key;
    EXPECT_EQ(fetch(server, "/highmath.php?name=TOP|10&mode=1").first, 200);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    EXPECT_NE(log.find(" 503 "), std::string::npos);
    EXPECT_EQ(log.find(testPassword), std::string::npos);
    pgClusterControl(cluster, "stop");
}

// The game uploads a score once: after the database restarted, the pooled connections it
// left stale must not cost a single upload.
TEST(PostgresqlServices, DatabaseRestartWhileIdleCostsNoUpload)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    PgCluster cluster = startPgCluster(makeTempDir());
    ASSERT_FALSE(cluster.uri.empty());
    ServerProcess server =
        startServer(withTestPassword(cluster.uri), {"--uploads-per-minute", "0", "--db-connections", std::to_string(poolBound)});
    ASSERT_GT(server.port, 0);
    // Uploads at once until the pool holds all its connections (or as many as the service opens).
    const std::string connections = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'sumsprint-highscore'";
    int sent = 0;
    // Each burst sends 8 uploads at once to make the service open more connections. It stops at 3
    // open ones, or after 20 bursts if the service settles for fewer.
    for (int burst = 0; burst < 20 && pgNumber(cluster.uri, connections) < poolBound; ++burst) {
        std::vector<std::thread> senders;
        // The index is captured by value, since the loop goes on changing the counter while the
        // threads run.
        for (int t = 0; t < loadThreads * 2; ++t, ++sent)
            senders.emplace_back([&server, index = sent] { fetch(server, uploadTarget(distinctRound(index, 1))); });
        for (auto& th : senders)
            th.join();
    }
    // With no open connection before the restart, none could go stale and the test would show
    // nothing.
    ASSERT_GE(pgNumber(cluster.uri, connections), 1);

    ASSERT_TRUE(pgClusterControl(cluster, "halt"));
    ASSERT_TRUE(pgClusterControl(cluster, "resume"));
    // Six uploads, one after another, are more than the three connections that can be stale. The
    // indexes continue after those already sent, so none is a replay.
    for (int i = 0; i < poolBound * 2; ++i) {
        const Round r = distinctRound(sent + i, 5);
        const auto [status, page] = fetch(server, uploadTarget(r));
        EXPECT_EQ(status, 200) << "upload " << i + 1 << " after the restart: " << page;
    }
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_EQ(readFile(server.logPath).find(" 503 "), std::string::npos);
    pgClusterControl(cluster, "stop");
}

namespace {

// The postmaster of the cluster in `dir` and its children, found through /proc.
std::vector<pid_t> clusterProcesses(const std::string& dir)
{
    std::istringstream pidFile(readFile(dir + "/data/postmaster.pid"));
    pid_t postmaster = 0;
    pidFile >> postmaster;
    std::vector<pid_t> out;
    if (postmaster <= 0)
        return out;
    out.push_back(postmaster);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not purely digits are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this read. The text is then empty and no line
        // matches.
        std::istringstream status(readFile(entry.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0 && std::stoi(line.substr(5)) == postmaster)
                out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

}  // namespace

TEST(PostgresqlServices, ADatabaseThatNeverAnswersDoesNotHoldUpTheStop)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    PgCluster cluster = startPgCluster(makeTempDir());
    ASSERT_FALSE(cluster.uri.empty());
    ServerProcess server = startServer(withTestPassword(cluster.uri));
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(fetch(server, uploadTarget(distinctRound(1, 1))).first, 200);

    // Every process of the cluster held: its connections stay open and nothing answers.
    kill(clusterProcesses(cluster.dir).front(), SIGSTOP);  // the postmaster first: it forks no more
    // Listed again once the postmaster is stopped: a child forked between the first listing and
    // the signal would otherwise keep running and could still answer.
    const std::vector<pid_t> held = clusterProcesses(cluster.dir);
    for (pid_t pid : held)
        kill(pid, SIGSTOP);
    std::thread waiting([&server] { fetch(server, uploadTarget(distinctRound(2, 1))); });
    // Gives the upload time to reach the database call it is to hang in. Its result is not looked
    // at.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(readFile(server.logPath).find("store calls still wait for the database"), std::string::npos)
        << readFile(server.logPath);

    // The processes must run again before the cluster can act on the stop below.
    for (pid_t pid : held)
        kill(pid, SIGCONT);
    waiting.join();
    pgClusterControl(cluster, "stop");
}
