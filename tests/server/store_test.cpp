// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store linked directly: group commit under failures, the database file
// watched under the running store, full syncs.
#include "server/admin/admin.h"
#include "server/store/moderation.h"
#include "server/store/sqlite_store.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <sys/mount.h>

using namespace server;

namespace {

constexpr auto waitLimit = std::chrono::seconds(10);  // bounds every wait of these tests

// Owns a fresh folder and deletes it with all its contents at the end of its scope. Declare it
// before a store that keeps its file there, so that the store is destroyed first.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp writes the chosen letters over the six X in place, so this has to be an array
        // that can be changed, not a pointer to a literal.
        char name[] = "/tmp/sumsprint-store-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Name, points and key all follow from the index, so different indexes never look like replays of
// one another: index 2 gives Player2, 102 points and key-2. The key is not computed from the
// values, as the uploads of the service need it to be.
Entry roundOf(int index, int mode = 1)
{
    Entry e;
    e.mode = mode;
    e.name = "Player" + std::to_string(index);
    e.points = 100 + index;
    e.right = 3;
    e.wrong = 1;
    e.time = 5000;
    e.key = "key-" + std::to_string(index);
    return e;
}

// Counts over a connection of its own, so it sees what was committed to the file and not what the
// store holds in memory. It returns -1 when the file cannot be opened or has no scores table,
// which keeps that apart from an empty table with 0.
std::int64_t rowCount(const std::string& path)
{
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM scores", -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Finalizing a null statement does nothing, so this also holds when the prepare failed.
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a connection even when opening fails, and that one has to be closed
    // too.
    sqlite3_close(db);
    return n;
}

// Starts as failed, so a save that never reported back cannot pass for a stored one.
struct SaveOutcome {
    StoreResult result = StoreResult::failed;
    std::string error;
};

}  // namespace

// Forces two batches: upload 0 alone in the first, which throws, and the 15 others in the second.
// The exception has to become a failed result for its own batch only, and must not keep the
// waiting threads from being served.
TEST(GroupCommit, ACommitThatThrowsFailsItsBatchAndTheWaitingUploadsGoOn)
{
    GroupCommit group;
    constexpr int uploads = 16;
    std::atomic<int> batches{0};
    std::promise<void> othersQueued;
    auto queued = othersQueued.get_future().share();
    // The first batch waits until every other upload has queued behind it, then throws.
    const CommitBatch commit = [&](const std::vector<PendingSave*>& batch) {
        // The counter gives its old value, so only the first call waits and throws; later calls
        // mark their whole batch as ok.
        if (batches++ == 0) {
            queued.wait_for(waitLimit);
            throw std::runtime_error("disk on fire");
        }
        for (PendingSave* p : batch)
            p->result = StoreResult::ok;
    };
    // Both vectors have their full size before a thread starts, so the pointers into them stay
    // valid, and each upload writes only its own element, which needs no lock.
    std::vector<SaveOutcome> outcomes(uploads);
    std::vector<Saved> saved(uploads);
    auto save = [&](int i) {
        // This lives on the stack of the uploading thread while batches hold a pointer to it, so
        // joinGroupCommit may return only once the result is settled.
        PendingSave me{roundOf(i), &saved[static_cast<std::size_t>(i)], &outcomes[static_cast<std::size_t>(i)].error};
        joinGroupCommit(group, me, commit);
        outcomes[static_cast<std::size_t>(i)].result = me.result;
    };
    std::vector<std::future<void>> running;
    running.push_back(std::async(std::launch::async, save, 0));
    // The others start only after upload 0 is inside its commit; started earlier, they could join
    // the first batch and fail with it.
    while (batches == 0)
        std::this_thread::yield();
    for (int i = 1; i < uploads; ++i)
        running.push_back(std::async(std::launch::async, save, i));
    // Polls until 15 uploads are queued, 16 less the one already committing. After the time limit
    // it goes on regardless, and the checks below then decide.
    for (auto deadline = std::chrono::steady_clock::now() + waitLimit;;) {
        std::size_t waiting = 0;
        {
            // Uploads change the queue meanwhile, so its size is read under the group's lock; the
            // inner block frees the lock before yielding, so that they can get in.
            std::lock_guard guard(group.lock);
            waiting = group.queue.size();
        }
        if (waiting == uploads - 1 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::yield();
    }
    // Lets the first commit go on to its exception, now that the others are waiting behind it.
    othersQueued.set_value();
    for (auto& r : running)
        ASSERT_EQ(r.wait_for(waitLimit), std::future_status::ready) << "an upload was left waiting";
    EXPECT_EQ(outcomes[0].result, StoreResult::failed);
    EXPECT_NE(outcomes[0].error.find("disk on fire"), std::string::npos);
    for (int i = 1; i < uploads; ++i)
        EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].result, StoreResult::ok) << i;
    EXPECT_EQ(batches, 2);  // the others shared one transaction

    // And the next one commits as usual.
    Saved one;
    std::string error;
    // Anything the exception left behind in the group would show here, as a call that does not
    // return or a result other than ok.
    PendingSave later{roundOf(99), &one, &error};
    joinGroupCommit(group, later, commit);
    EXPECT_EQ(later.result, StoreResult::ok);
}

// Gives each test a new store on an empty folder. The members are destroyed in reverse order, so
// the store goes before the folder that holds its file; keep dir declared first.
class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = (dir.path / "scores.db").string();
        std::string error;
        ASSERT_TRUE(openSqliteStore(store, path, error)) << error;
    }
    // Joins the result and the error text into one value; the details of the saved round are
    // dropped, as these tests do not look at them.
    SaveOutcome save(const Entry& e)
    {
        SaveOutcome o;
        Saved saved;
        o.result = saveSqliteRound(store, e, saved, o.error);
        return o;
    }
    TempDir dir;
    std::string path;
    SqliteStore store;
};

TEST_F(SqliteStoreTest, EveryCommitIsSyncedToDisk)
{
    sqlite3_stmt* st = nullptr;
    // The setting belongs to a connection and not to the file, so it has to be asked over the
    // store's own connection; a second one would report its own value.
    ASSERT_EQ(sqlite3_prepare_v2(store.db.get(), "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);  // FULL
    sqlite3_finalize(st);
}

TEST_F(SqliteStoreTest, AFailedCommitStoresAndRanksNothingAndTheNextCommitSucceeds)
{
    ASSERT_EQ(save(roundOf(1)).result, StoreResult::ok);
    // The database refuses the next commit, as it would on a failed write.
    sqlite3_commit_hook(store.db.get(), [](void*) { return 1; }, nullptr);
    const SaveOutcome refused = save(roundOf(2));
    EXPECT_NE(refused.result, StoreResult::ok);
    EXPECT_FALSE(refused.error.empty());
    // The file and the ranking are checked separately, because a round ranked before its commit
    // succeeded would show only in the second.
    EXPECT_EQ(rowCount(path), 1);
    EXPECT_EQ(sqliteTopEntries(store, 1)->size(), 1u);

    sqlite3_commit_hook(store.db.get(), nullptr, nullptr);
    // The same round again, with the same key: had the refused attempt left a trace, this one
    // could be taken for a replay and the counts would stay at 1.
    EXPECT_EQ(save(roundOf(2)).result, StoreResult::ok);
    EXPECT_EQ(rowCount(path), 2);
    EXPECT_EQ(sqliteTopEntries(store, 1)->size(), 2u);
}

TEST_F(SqliteStoreTest, ADatabaseFileRemovedOrReplacedMakesUploadsUnavailable)
{
    // Each case changes the file behind the open store and names the word the error has to
    // contain.
    struct Case {
        const char* label;
        void (*change)(const std::string& path);
        const char* said;
    };
    const Case cases[] = {
        {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "removed"},
        {"replaced", [](const std::string& p) {
             // The copy has the same contents and ends up under the same path, yet it is another
             // file. Looking only at whether the path exists, or at what it contains, would miss
             // this.
             std::filesystem::copy_file(p, p + ".new");
             std::filesystem::rename(p + ".new", p);
         }, "replaced"},
        {"folder moved", [](const std::string& p) {
             // Nothing is left at the old path, so a moved folder is reported like a removed file.
             const auto folder = std::filesystem::path(p).parent_path();
             std::filesystem::rename(folder, folder.string() + ".moved");
         }, "removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The store is closed before its folder is wiped, so that each case starts from a new
        // file. The open below has to create the folder again.
        closeSqliteStore(store);
        std::filesystem::remove_all(dir.path.string() + ".moved");
        std::filesystem::remove_all(dir.path);
        std::string error;
        ASSERT_TRUE(openSqliteStore(store, path, error)) << error;
        ASSERT_EQ(save(roundOf(1)).result, StoreResult::ok);
        // No problem is reported before the change, so the refusals that follow come from the
        // change itself.
        EXPECT_TRUE(sqliteFileProblem(store).empty());
        c.change(path);
        // Several uploads, because the refusal has to last and not just hit the first one after
        // the change.
        for (int i = 2; i < 5; ++i) {
            const SaveOutcome o = save(roundOf(i));
            EXPECT_EQ(o.result, StoreResult::unavailable);
            EXPECT_NE(o.error.find(c.said), std::string::npos) << o.error;
        }
        EXPECT_EQ(sqliteTopEntries(store, 1)->size(), 1u);  // nothing refused was ranked
    }
    // The temporary folder deletes only its own path, so the one renamed by the last case is
    // removed here.
    std::filesystem::remove_all(dir.path.string() + ".moved");
}

// The log is bounded in bytes: a reader holding an old snapshot lets it grow past its
// limit (nothing after the snapshot can be copied back), and once the reader is gone the
// log starts over and its file is cut back to the limit, as /metrics shows.
TEST(SqliteWal, TheLogsFileComesBackWithinItsLimitOnceAReaderHoldingItBackIsGone)
{
    TempDir dir;
    const std::string path = (dir.path / "scores.db").string();
    SqliteStore store;
    store.walLimitBytes = 256 << 10;
    std::string error;
    ASSERT_TRUE(openSqliteStore(store, path, error)) << error;
    const auto walBound = [&] {
        std::vector<BoundSample> bounds;
        store.appendBounds(bounds);
        EXPECT_EQ(bounds.size(), 1u);
        if (bounds.empty())
            return BoundSample{};
        EXPECT_EQ(bounds[0].structure, "sqlite_wal");
        EXPECT_EQ(bounds[0].unit, "bytes");
        EXPECT_EQ(bounds[0].limit, store.walLimitBytes);
        return bounds[0];
    };
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM scores;", nullptr, nullptr, nullptr), SQLITE_OK);
    int index = 0;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (walBound().size <= 4 * store.walLimitBytes && std::chrono::steady_clock::now() < deadline) {
        Saved saved;
        ASSERT_EQ(saveSqliteRound(store, roundOf(++index), saved, error), StoreResult::ok) << error;
    }
    EXPECT_GT(walBound().size, 4 * store.walLimitBytes) << "after " << index << " uploads";
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    const int held = index;
    const auto later = std::chrono::steady_clock::now() + waitLimit;
    while (walBound().size > store.walLimitBytes && std::chrono::steady_clock::now() < later) {
        Saved saved;
        ASSERT_EQ(saveSqliteRound(store, roundOf(++index), saved, error), StoreResult::ok) << error;
    }
    EXPECT_LE(walBound().size, store.walLimitBytes) << (index - held) << " uploads after the reader went";
    EXPECT_EQ(rowCount(path), index);
}

TEST(SqliteSchema, ADatabaseOfANewerSchemaIsRefused)
{
    TempDir dir;
    const std::string path = (dir.path / "scores.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Writes a version number into the header of the database without creating any table, so a
    // scores table found later could only come from the store.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    SqliteStore store;
    std::string error;
    EXPECT_FALSE(openSqliteStore(store, path, error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_EQ(rowCount(path), -1);  // no table made
}

// Removes leading rows while eight threads upload, then compares the rankings kept up in memory
// with those a new start builds from the file. Both the counts and the top lists have to agree for
// each mode.
TEST(SqliteModeration, RemovalsUnderUploadLoadLeaveTheRankingsAsARestartBuildsThem)
{
    TempDir dir;
    const std::string path = (dir.path / "scores.db").string();
    constexpr int writers = 8;
    constexpr int uploadsEach = 300;  // bounds the load
    constexpr int removals = 8;
    // Copies counts and lists out of the store, so they can still be compared after it is gone.
    auto ranked = [](Store& s) {
        std::vector<std::pair<std::int64_t, std::vector<Entry>>> modes;
        for (const ModeRanking& r : static_cast<SqliteStore&>(*s.db).rankings)
            modes.emplace_back(r.count, *r.top);
        return modes;
    };
    // The block ends the first store before the second one opens the same file.
    std::vector<std::pair<std::int64_t, std::vector<Entry>>> before;
    {
        Store store;
        std::string error;
        ASSERT_TRUE(openStore(store, path, 1, error)) << error;
        std::vector<std::future<void>> load;
        for (int w = 0; w < writers; ++w) {
            load.push_back(std::async(std::launch::async, [&store, w] {
                for (int i = 0; i < uploadsEach; ++i) {
                    Saved saved;
                    std::string why;
                    // Indexes never repeat across writers, and the modes cycle through 1, 5, 9 and
                    // 13: writer 2 at i = 5 saves index 605 in mode 5. Results are ignored here,
                    // as a lost upload shows in the total at the end.
                    saveRound(store, roundOf(w * uploadsEach + i, 1 + 4 * (i % 4)), saved, why);
                }
            }));
        }
        // The best rows go while uploads keep coming, some of them before they were ranked;
        // the service's watcher takes each out of the ranking.
        for (int i = 0; i < removals; ++i) {
            const int mode = 1 + 4 * (i % 4);
            const auto deadline = std::chrono::steady_clock::now() + waitLimit;
            while (sqliteTopEntries(static_cast<SqliteStore&>(*store.db), mode)->empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Held in a variable, so that the check for emptiness and the first entry concern the
            // same list while uploads go on.
            const auto top = sqliteTopEntries(static_cast<SqliteStore&>(*store.db), mode);
            ASSERT_FALSE(top->empty());
            const std::int64_t best = top->front().id;
            // A string of its own, because the argument list takes pointers to characters that may
            // be changed.
            std::string id = std::to_string(best);
            std::vector<char*> argv = {const_cast<char*>("admin"), const_cast<char*>("--db"), const_cast<char*>(path.c_str()),
                                       const_cast<char*>("remove"), id.data()};
            ASSERT_EQ(runAdmin(static_cast<int>(argv.size()), argv.data()), 0);
            while (sqliteTopEntries(static_cast<SqliteStore&>(*store.db), mode)->front().id == best && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& l : load)
            ASSERT_EQ(l.wait_for(waitLimit * 3), std::future_status::ready);
        // The wait above also ends when a better round takes first place, so a removal may still
        // be outstanding. Applying the rest after the last upload settles the rankings before they
        // are copied.
        ASSERT_TRUE(applyAdminActions(store, error)) << error;
        before = ranked(store);
    }
    Store again;
    std::string error;
    ASSERT_TRUE(openStore(again, path, 1, error)) << error;
    EXPECT_EQ(ranked(again), before);
    std::int64_t total = 0;
    for (const auto& [count, top] : before)
        total += count;
    // 8 times 300 uploads less 8 removals leaves 2392.
    EXPECT_EQ(total, writers * uploadsEach - removals);
}

// The operator's reads between the database and a COMMIT that fails: a snapshot whose
// COMMIT failed reports failure, and its audit record says it is incomplete.
class CommitFailsOnce : public SqliteModeration {
public:
    using SqliteModeration::SqliteModeration;
    bool failNextCommit = false;

protected:
    bool exec(const std::string& sql, std::string& error) override
    {
        if (sql == "COMMIT" && failNextCommit) {
            failNextCommit = false;
            error = "disk I/O error";
            return false;
        }
        return SqliteModeration::exec(sql, error);
    }
};

TEST(SqliteModeration, AReadWhoseSnapshotFailsToCommitReportsFailure)
{
    TempDir dir;
    const std::string path = (dir.path / "scores.db").string();
    {
        Store store;
        std::string error;
        ASSERT_TRUE(openStore(store, path, 1, error)) << error;
        Saved saved;
        ASSERT_EQ(saveRound(store, roundOf(1), saved, error), StoreResult::ok) << error;
    }
    struct Case {
        const char* action;
        std::function<bool(CommitFailsOnce&, std::string&)> read;  // fails the snapshot's COMMIT while it reads
    };
    const Case cases[] = {
        {"list",
         [](CommitFailsOnce& db, std::string& error) {
             std::vector<RankedEntry> rows;
             db.failNextCommit = true;
             return db.list(RoundFilter{}, rows, error);
         }},
        {"export",
         [](CommitFailsOnce& db, std::string& error) {
             return db.exportRows("--format csv", [&db](const SqlRow&) { return db.failNextCommit = true; }, error);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        SqliteDb raw;
        std::string error;
        ASSERT_TRUE(openSqliteForModeration(path, raw, error)) << error;
        CommitFailsOnce db(std::move(raw), path);
        EXPECT_FALSE(c.read(db, error));
        EXPECT_EQ(error, "disk I/O error");
        EXPECT_FALSE(db.failNextCommit) << "the snapshot's COMMIT was never tried";
        // The record follows in a write of its own, which commits.
        sqlite3* check = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT action, detail FROM audit ORDER BY id DESC LIMIT 1", -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), std::string(c.action));
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))).ends_with("(incomplete)"));
        sqlite3_finalize(st);
        sqlite3_close(check);
    }
}

// A stored name may hold a byte Windows-1252 leaves undefined: the operator names it by
// the C1 control the export shows for it, and the other C1 controls name nothing.
TEST(SqliteModeration, ANameWithAnUndefinedByteIsRemovedByItsC1Control)
{
    TempDir dir;
    const std::string path = (dir.path / "scores.db").string();
    const std::string stored = std::string("A") + static_cast<char>(0x81);
    {
        Store store;
        std::string error;
        ASSERT_TRUE(openStore(store, path, 1, error)) << error;
        Entry e = roundOf(1);
        e.name = stored;
        Saved saved;
        ASSERT_EQ(saveRound(store, e, saved, error), StoreResult::ok) << error;
    }
    auto removeName = [&](std::string name) {
        std::vector<char*> argv = {const_cast<char*>("admin"), const_cast<char*>("--db"), const_cast<char*>(path.c_str()),
                                   const_cast<char*>("remove-name"), name.data()};
        return runAdmin(static_cast<int>(argv.size()), argv.data());
    };
    const auto c1 = [](int code) { return std::string("A") + static_cast<char>(0xC2) + static_cast<char>(code); };
    EXPECT_EQ(removeName(c1(0x80)), 2) << "U+0080 is no Windows-1252 character (0x80 is the euro sign)";
    EXPECT_EQ(rowCount(path), 1);
    EXPECT_EQ(removeName(c1(0x81)), 0);
    EXPECT_EQ(rowCount(path), 0);
}

TEST(SqliteFullDisk, UploadsOnAFullDiskFailWithoutHangingAndGoOnOnceThereIsRoomAgain)
{
    TempDir dir;
    const std::string mountPoint = dir.path.string();
    // A disk of a few hundred kilobytes: a small tmpfs (needs the right to mount).
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/scores.db";
    const std::string filler = mountPoint + "/filler";
    std::vector<char> room(192 * 1024, 'x');  // freed later: room for an upload of every table a round enters
    {
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(room.data(), 1, room.size(), f);
        std::fclose(f);
    }
    constexpr int writers = 8;
    constexpr int uploadsEach = 2000;  // far more than fit
    std::atomic<int> full{0};
    std::vector<std::vector<std::string>> storedKeys(writers);
    {
        SqliteStore store;
        std::string error;
        ASSERT_TRUE(openSqliteStore(store, path, error)) << error;
        std::vector<std::future<void>> load;
        for (int w = 0; w < writers; ++w) {
            load.push_back(std::async(std::launch::async, [&, w] {
                for (int i = 0; i < uploadsEach; ++i) {
                    Entry e = roundOf(w * uploadsEach + i);
                    e.name = std::string(12, 'n');
                    Saved saved;
                    std::string why;
                    const StoreResult r = saveSqliteRound(store, e, saved, why);
                    if (r == StoreResult::ok) {
                        storedKeys[static_cast<std::size_t>(w)].push_back(e.key);
                        continue;
                    }
                    EXPECT_EQ(r, StoreResult::unavailable) << why;
                    ++full;
                    return;
                }
            }));
        }
        for (auto& l : load)
            ASSERT_EQ(l.wait_for(waitLimit * 3), std::future_status::ready) << "an upload was left waiting";
        EXPECT_EQ(full, writers) << "the disk never filled";

        // Room again: uploads are stored as before.
        std::filesystem::remove(filler);
        std::string why;
        Saved saved;
        EXPECT_EQ(saveSqliteRound(store, roundOf(writers * uploadsEach), saved, why), StoreResult::ok) << why;
    }
    // Every upload answered ok is in the file.
    std::int64_t answered = 1;
    for (const auto& keys : storedKeys)
        answered += static_cast<std::int64_t>(keys.size());
    EXPECT_GT(answered, 1);
    EXPECT_EQ(rowCount(path), answered);
}
