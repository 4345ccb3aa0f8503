// SPDX-License-Identifier: GPL-3.0-or-later
// Uploads: acceptance, every validation rule, replays, restarts, rate limit, hostile names.
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <filesystem>

using namespace servertest;

namespace {

using Pieces = std::vector<std::pair<std::string, std::string>>;

// The seven keys in the game's order, the key computed over the given values.
Pieces uploadPieces(std::int64_t p, std::int64_t r, std::int64_t w, std::int64_t t, const std::string& name, int mode)
{
    // The key is computed over the name as it is, while the address carries it percent-encoded.
    // The mode is not part of the key.
    const std::string key = highscore::scoreKey({p, r, w, t}, name);
    return {{"points", std::to_string(p)}, {"name", highscore::percentEncode(name)}, {"right", std::to_string(r)},
            {"wrong", std::to_string(w)},  {"time", std::to_string(t)},            {"key", key},
            {"mode", std::to_string(mode)}};
}

// The values as sent, each one above what was played. Right and wrong therefore add up to 22 for a
// round of twenty answers.
Pieces worked() { return uploadPieces(97, 5, 17, 999, "Player1", 5); }

// Changes a copy and does not compute the key again, so a new name or number no longer fits the
// key that is sent. A key that is not in the list changes nothing.
Pieces with(Pieces pieces, const std::string& key, const std::string& value)
{
    for (auto& [k, v] : pieces)
        if (k == key)
            v = value;
    return pieces;
}

Pieces without(Pieces pieces, const std::string& key)
{
    std::erase_if(pieces, [&](const auto& p) { return p.first == key; });
    return pieces;
}

// Appends without looking for an earlier piece of that name, which is how the cases send a key
// twice.
Pieces plus(Pieces pieces, const std::string& key, const std::string& value)
{
    pieces.emplace_back(key, value);
    return pieces;
}

// A broken upload and the key that the error page has to name as the cause.
struct RefusedCase {
    const char* label;
    Pieces pieces;
    const char* refusedKey;
};

}  // namespace

TEST_F(HighscoreService, WorkedExampleIsAcceptedAndStoredWithItsValues)
{
    Round r;  // points 96, right 4, wrong 16, time 998 as played; Player1; mode 5
    // The round helper of the fixture and the list written out above have to give the same
    // address, so the other tests can rely on either.
    EXPECT_EQ(uploadTarget(r), targetOf(worked()));
    const std::string page = upload(r);
    EXPECT_NE(page.find("Your score has been saved."), std::string::npos);
    EXPECT_NE(page.find("rank 1 of 1"), std::string::npos);

    // Read back from the database, so the page's word for it is not enough: the row has to hold
    // the values as sent, 97 and not 96.
    const auto rows = storedRows(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mode, 5);
    EXPECT_EQ(rows[0].name, "Player1");
    EXPECT_EQ(rows[0].points, 97);
    EXPECT_EQ(rows[0].right, 5);
    EXPECT_EQ(rows[0].wrong, 17);
    EXPECT_EQ(rows[0].time, 999);
    EXPECT_EQ(rows[0].key, highscore::scoreKey({97, 5, 17, 999}, "Player1"));
}

TEST_F(HighscoreService, EachBrokenRuleIsRefusedAndStoresNothing)
{
    // Cases built by uploadPieces carry a key that fits their values, so only the rule in question
    // can refuse them. Those changed afterwards by with often have a stale key as well, and the
    // page still has to name the malformed value: 097 is blamed on points, not on the key. With 5
    // right the maximum is 4001, so 4002 is one too many.
    const std::vector<RefusedCase> cases = {
        {"forged key", with(worked(), "key", highscore::sha1Hex("forged")), "key"},
        {"key of another name", with(worked(), "name", "Player2"), "key"},
        {"missing points", without(worked(), "points"), "points"},
        {"missing key", without(worked(), "key"), "key"},
        {"points twice", plus(worked(), "points", "97"), "points"},
        {"mode twice", plus(worked(), "mode", "5"), "mode"},
        {"unknown key", plus(worked(), "extra", "1"), "extra"},
        {"leading zero", with(worked(), "points", "097"), "points"},
        {"plus sign", with(worked(), "time", "+999"), "time"},
        {"minus sign", with(worked(), "time", "-999"), "time"},
        {"beyond 32 bits", with(worked(), "time", "4294967296"), "time"},
        {"not a number", with(worked(), "right", "five"), "right"},
        {"mode 2", with(worked(), "mode", "2"), "mode"},
        {"mode 0", with(worked(), "mode", "0"), "mode"},
        {"right 0", uploadPieces(1, 0, 22, 999, "Player1", 5), "right"},
        {"wrong 0", uploadPieces(97, 22, 0, 999, "Player1", 5), "wrong"},
        {"21 answers", uploadPieces(97, 5, 16, 999, "Player1", 5), "wrong"},
        {"23 answers", uploadPieces(97, 5, 18, 999, "Player1", 5), "wrong"},
        {"points 0", uploadPieces(0, 5, 17, 999, "Player1", 5), "points"},
        {"points above the maximum", uploadPieces(4002, 5, 17, 999, "Player1", 5), "points"},
        {"time 0", uploadPieces(97, 5, 17, 0, "Player1", 5), "time"},
        {"name of 14 bytes", uploadPieces(97, 5, 17, 999, "abcdefghijklmn", 5), "name"},
        {"control byte", uploadPieces(97, 5, 17, 999, "Play\x01r", 5), "name"},
        {"tab", uploadPieces(97, 5, 17, 999, "Play\tr", 5), "name"},
        {"delete byte", uploadPieces(97, 5, 17, 999, "Play\x7Fr", 5), "name"},
        {"C1 byte 0x81", uploadPieces(97, 5, 17, 999, "Play\x81r", 5), "name"},
        {"C1 byte 0x8D", uploadPieces(97, 5, 17, 999, "Play\x8Dr", 5), "name"},
        {"C1 byte 0x8F", uploadPieces(97, 5, 17, 999, "Play\x8Fr", 5), "name"},
        {"C1 byte 0x90", uploadPieces(97, 5, 17, 999, "Play\x90r", 5), "name"},
        {"C1 byte 0x9D", uploadPieces(97, 5, 17, 999, "Play\x9Dr", 5), "name"},
        {"name Name", uploadPieces(97, 5, 17, 999, "nAmE", 5), "name"},
        {"name beginning top", uploadPieces(97, 5, 17, 999, "toPper", 5), "name"},
        {"bad escape", with(worked(), "name", "Player%G1"), "name"},
        {"cut escape", with(worked(), "name", "Player%4"), "name"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto [status, page] = get(targetOf(c.pieces));
        EXPECT_EQ(status, 400);
        // Looks for the key name in escaped quotation marks, so an upload refused for another
        // reason fails the case.
        EXPECT_NE(page.find(std::string("&quot;") + c.refusedKey + "&quot;"), std::string::npos) << page;
    }
    // Checked once after all cases, as a single stored row would be enough to fail.
    EXPECT_TRUE(storedRows(db).empty());
}

TEST_F(HighscoreService, BoundaryValuesAreAccepted)
{
    // Each of these sits at the edge of a rule, and right and wrong add up to 22 throughout. The
    // perfect round has 21 sent for twenty right, so its maximum is 1000 * 20 + 1 = 20001; with no
    // right answer only 1 is left. The longest time is the largest signed 32-bit number. Stop is
    // allowed because only a name that begins with top is refused.
    const std::vector<Round> rounds = {
        {4001, 5, 17, 999, "Max", 1},                      // 1000 * (right - 1) + 1
        {20001, 21, 1, 1, "Perfect", 5},                   // all twenty right
        {1, 1, 21, 2147483647, "Slow", 9},                 // no right answer, longest time
        {50, 5, 17, 999, "", 13},                          // the empty name
        {60, 5, 17, 999, "thirteen byte", 13},             // 13 bytes
        {70, 5, 17, 999, "a&b=c#d%e f\xE9", 13},           // survives percent-coding
        {80, 5, 17, 999, "+plus+", 13},                    // '+' is not a blank
        {90, 5, 17, 999, "Stop", 1},
    };
    for (const Round& r : rounds)
        upload(r);
    const auto rows = storedRows(db);
    // Stops the test on a wrong count, since the loop below uses the same index for both lists.
    // The rows are expected in the order of the uploads.
    ASSERT_EQ(rows.size(), rounds.size());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        EXPECT_EQ(rows[i].name, rounds[i].name);
        EXPECT_EQ(rows[i].points, rounds[i].points);
        EXPECT_EQ(rows[i].time, rounds[i].time);
    }
}

TEST_F(HighscoreService, ReplayIsStoredOnceAndAnsweredWithTheSamePage)
{
    // Another round comes first, so the replay is answered in a table that holds more than itself.
    upload(distinctRound(1));
    const std::string first = upload(distinctRound(2));
    const std::string again = upload(distinctRound(2));
    // The whole page is compared, so the rank and the counts in it may not move when the same
    // round comes again.
    EXPECT_EQ(first, again);
    EXPECT_EQ(storedRows(db).size(), 2u);
}

TEST_F(HighscoreService, RestartKeepsEveryStoredRow)
{
    for (int i = 0; i < 5; ++i)
        upload(distinctRound(i, 9));
    // The top list as the running service shows it, kept to compare with the one built after the
    // restart.
    const std::string before = get("/highmath.php?name=TOP|10&mode=9").second;
    // The service has to end by itself with exit code 0 when asked to terminate.
    ASSERT_EQ(stopServer(server, SIGTERM), 0);

    // Put into the fixture's own member, so the requests that follow go to the new process, which
    // works on the same database.
    server = startServer(db);
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(storedRows(db).size(), 5u);
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=9").second, before);
    // Makes sure that the two equal pages really list the five rounds and are not equal for being
    // empty.
    EXPECT_EQ(tableRows(before).size(), 5u);
    upload(distinctRound(3, 9));                    // a replay after the restart
    // The new process never received this round itself, so it can recognise the replay only from
    // what is stored.
    EXPECT_EQ(storedRows(db).size(), 5u);
}

// Starts the service without extra arguments, because the test below counts on the limit that
// applies when none is given.
class ServiceWithUploadLimit : public HighscoreService {
    std::vector<std::string> serverArgs() override { return {}; }  // the default limit
};

TEST_F(ServiceWithUploadLimit, TheEleventhUploadInAMinuteIsRefused)
{
    // Ten different rounds use up the minute exactly; as they are no replays, each one adds a row.
    for (int i = 0; i < 10; ++i)
        upload(distinctRound(i));
    // Sent with get, as this test needs the status of the refusal and not an accepted page.
    const auto [status, page] = get(uploadTarget(distinctRound(10)));
    EXPECT_EQ(status, 429);
    EXPECT_NE(page.find("At most 10 scores a minute"), std::string::npos) << page;
    EXPECT_EQ(storedRows(db).size(), 10u);
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=1").first, 200);  // top lists are not limited
}

TEST_F(HighscoreService, HostileNamesAreStoredLiterallyAndEscapedOnEveryPage)
{
    // The names in full are longer than 13 bytes: refused, and never echoed.
    for (const std::string name : {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                                   "'; DROP TABLE scores; --"}) {
        // The key fits the long name, so the refusal is due to the name and not to a wrong key.
        const auto [status, page] = get(targetOf(uploadPieces(97, 5, 17, 999, name, 1)));
        EXPECT_EQ(status, 400);
        EXPECT_EQ(page.find(name), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
    EXPECT_TRUE(storedRows(db).empty());

    struct Hostile {
        std::string name;
        std::string escaped;
    };
    // These fit into 13 bytes and are therefore accepted. The last one already looks escaped: its
    // ampersand has to be escaped once more, or the page would show a different name from the one
    // stored.
    const std::vector<Hostile> names = {
        {"<script>x</s", "&lt;script&gt;x&lt;/s"},
        {"\"><img src=x", "&quot;&gt;&lt;img src=x"},
        {"'; DROP TABLE", "&#39;; DROP TABLE"},
        {"a&amp;b<i>", "a&amp;amp;b&lt;i&gt;"},
    };
    std::vector<std::string> uploadPages;
    for (std::size_t i = 0; i < names.size(); ++i)
        uploadPages.push_back(upload({static_cast<std::int64_t>(100 + i), 5, 17, 999, names[i].name, 1}));
    const auto rows = storedRows(db);
    ASSERT_EQ(rows.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Both directions are needed: the raw name must be absent, and the escaped one present, as
        // a page that left the name out would pass the first check alone.
        EXPECT_EQ(uploadPages[i].find(names[i].name), std::string::npos) << names[i].name;
        EXPECT_NE(uploadPages[i].find(names[i].escaped), std::string::npos) << names[i].name;
    }
    // Only the last upload page is used, because the earlier ones were made before all four names
    // were stored, and each page here has to show every one of them.
    std::vector<std::string> pages = {uploadPages.back()};
    pages.push_back(get("/highmath.php?name=TOP|10&mode=1").second);
    pages.push_back(get("/highmath.php?name=TOP|30&mode=1").second);
    pages.push_back(get("/").second);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The database keeps the name as it came; escaping belongs to the pages, and a name
        // escaped in storage would come out escaped twice.
        EXPECT_EQ(rows[i].name, names[i].name);
        for (const std::string& page : pages) {
            EXPECT_EQ(page.find(names[i].name), std::string::npos) << names[i].name;
            EXPECT_NE(page.find(names[i].escaped), std::string::npos) << names[i].name;
        }
    }
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=1").first, 200);  // the table is still there
}

TEST_F(HighscoreService, UploadsAfterTheDatabaseFileWasRemovedAreRefusedWith503AndTheLogSaysWhy)
{
    if (onPostgres())
        GTEST_SKIP() << "a database file is SQLite's";
    upload(distinctRound(1));
    ASSERT_TRUE(std::filesystem::remove(db));
    for (int i = 2; i < 12; ++i) {
        const auto [status, body] = get(uploadTarget(distinctRound(i)));
        EXPECT_EQ(status, 503) << body;
    }
    // The log writer gathers its lines for a moment before writing them.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return readFile(server.logPath).find("was removed under the running service") != std::string::npos; },
        std::chrono::seconds(30)))
        << readFile(server.logPath);
    // What was stored before is still served.
    const auto [status, body] = get("/api/top?mode=1&n=10");
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find(distinctRound(1).name), std::string::npos) << body;
}
