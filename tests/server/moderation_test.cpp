// SPDX-License-Identifier: GPL-3.0-or-later
// Moderation beside a running service (on SQLite and on PostgreSQL): removals and blocks
// reach its lists and answers without a restart, export and backup, the audit; and a
// database of the first release opened by this one.
#include "server/site/site.h"
#include "server/store/migrations.h"
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace servertest;

namespace {

constexpr auto effectLimit = std::chrono::seconds(1);  // promised for every admin action
constexpr auto effectWait = std::chrono::seconds(20);  // how long a test waits for an effect at all
constexpr auto pollStep = std::chrono::milliseconds(20);

// A clock bound promised on a machine with a core to spare, stretched by how far the
// runnable threads (the 1-minute load average) outnumber the cores now: a loaded machine
// delays every thread, the service's watcher and this test's polls alike.
std::chrono::milliseconds underLoad(std::chrono::milliseconds promised)
{
    double load = 0;
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    const double factor = getloadavg(&load, 1) == 1 ? std::max(1.0, load / cores) : 1.0;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(promised.count()) * factor));
}

// Polls `done` until it holds (at most effectWait); true unless the effect was still missing
// later than `promised`, as the machine's load stretches it. The time counted is when the
// last poll that missed it began: the effect surely came after that, while a slow poll
// that finds it says nothing about when it came.
template <typename Done>
bool within(std::chrono::milliseconds promised, Done&& done)
{
    const auto start = std::chrono::steady_clock::now();
    const auto allowedAtStart = underLoad(promised);
    auto lastMiss = start;
    const bool held = testsupport::waitFor(
        [&] {
            const auto polled = std::chrono::steady_clock::now();
            if (done())
                return true;
            lastMiss = polled;
            return false;
        },
        effectWait, pollStep);
    if (!held)
        return false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(lastMiss - start);
    const auto allowed = std::max(allowedAtStart, underLoad(promised));
    EXPECT_LE(took, allowed) << "promised " << promised.count() << " ms on a machine with a core to spare";
    return took <= allowed;
}

using Rows = std::vector<std::vector<std::string>>;

// Rows of a query on the database, every value as text (SQLite) or as PostgreSQL's text.
Rows queryDb(const std::string& db, const std::string& sql)
{
    Rows rows;
    // On PostgreSQL `db` is a connection string, on SQLite the path of the file.
    if (onPostgres()) {
        PGconn* conn = PQconnectdb(db.c_str());
        PGresult* r = PQexec(conn, sql.c_str());
        // A failed statement has no rows, so the loop is skipped and the status check below
        // reports the error.
        for (int i = 0; i < PQntuples(r); ++i) {
            rows.emplace_back();
            for (int c = 0; c < PQnfields(r); ++c)
                rows.back().emplace_back(PQgetvalue(r, i, c));
        }
        // COMMAND_OK is accepted too, as scripts without a result also come through here. PQexec
        // hands back the result of the last statement of a script.
        EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
            << PQerrorMessage(conn);
        // The values were copied into strings above, because PQgetvalue points into the result
        // that is freed here.
        PQclear(r);
        PQfinish(conn);
        return rows;
    }
    sqlite3* conn = nullptr;
    // A connection of its own beside the service's. The create flag lets a script be the first to
    // write a new file.
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* message = nullptr;
    const int rc = sqlite3_exec(
        conn, sql.c_str(),
        [](void* out, int n, char** values, char**) {
            // sqlite3_exec takes a plain function pointer, so the lambda can capture nothing and
            // gets the rows through the void pointer.
            auto& all = *static_cast<Rows*>(out);
            all.emplace_back();
            // SQLite passes NULL as a null pointer, which must not reach the string constructor;
            // it becomes an empty string.
            for (int c = 0; c < n; ++c)
                all.back().emplace_back(values[c] ? values[c] : "");
            // Any other value would make sqlite3_exec stop and report an abort.
            return 0;
        },
        &rows, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(conn);
    return rows;
}

// A status of 0 means that no readable HTTP answer came, which a caller has to tell apart from a
// refusal.
struct Answer {
    int status = 0;
    std::string body;
};

// One GET on a connection of its own, closed after the answer.
Answer fetch(const ServerProcess& server, const std::string& target)
{
    const std::string raw =
        rawExchange(server.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    Answer a;
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status are at 9 to 11 and at
    // least 12 characters are needed.
    if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12)
        a.status = std::atoi(raw.substr(9, 3).c_str());
    const std::size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd != std::string::npos)
        a.body = raw.substr(headerEnd + 4);
    return a;
}

// The names of a top list, best first.
std::vector<std::string> namesOf(const std::string& json)
{
    std::vector<std::string> names;
    // With exceptions switched off, broken JSON gives a value that is not an object, so the result
    // is an empty list and no throw.
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_object() && doc.contains("entries"))
        for (const auto& e : doc["entries"])
            names.push_back(e["name"]);
    return names;
}

// A round of mode 1 with wrong answers (so any points up to 1000 a right answer fit).
Round roundOf(const std::string& name, std::int64_t points, std::int64_t time = 20000)
{
    // The key is worked out from the round, so sending an equal Round again is a replay. Tests
    // that need a new row vary the points, the time or the name.
    Round r;
    r.mode = 1;
    r.name = name;
    r.points = points;
    r.right = 18;
    r.wrong = 4;
    r.time = time;
    return r;
}

class Moderation : public HighscoreService {
protected:
    int admin(std::vector<std::string> args, std::string& output)
    {
        args.insert(args.begin(), {"admin", "--db", db});
        return runServer(args, output);
    }
    std::string adminOk(const std::vector<std::string>& args)
    {
        std::string output;
        EXPECT_EQ(admin(args, output), 0) << output;
        return output;
    }
    int status(const Round& r) { return get(uploadTarget(r)).first; }
    // The names of the mode-1 top list, best first.
    std::vector<std::string> topNames() { return namesOf(get("/api/top?mode=1&n=30").second); }
    // Polls `done` until it holds; true when it held within the promised second (stretched by load).
    template <typename Done>
    bool withinASecond(Done&& done)
    {
        return within(effectLimit, std::forward<Done>(done));
    }
    std::map<std::string, std::string> idsByKey()
    {
        std::map<std::string, std::string> ids;
        for (const auto& row : queryDb(db, "SELECT key, id FROM scores"))
            ids[row[0]] = row[1];
        return ids;
    }
    static std::string keyOf(const Round& r) { return highscore::scoreKey(raised(r), r.name); }
};

}  // namespace

TEST_F(Moderation, RemovalsReachTheRunningServiceWithinASecondAndRanksCloseUp)
{
    // The points fall from one round to the next, so the expected order is the order of this list.
    const std::vector<Round> rounds = {roundOf("Ann", 900), roundOf("Cheat", 800), roundOf("Bob", 700),
                                       roundOf("Cheat", 600, 30000), roundOf("Cy", 500), roundOf("Dee", 400)};
    for (const Round& r : rounds)
        upload(r);
    ASSERT_EQ(topNames(), (std::vector<std::string>{"Ann", "Cheat", "Bob", "Cheat", "Cy", "Dee"}));

    // list: id, mode, rank, name, then the values as the pages show them.
    struct ListCase {
        std::vector<std::string> filters;
        std::vector<std::string> ranksAndNames;
    };
    // Ranks count the whole board and not the filtered lines: the two Cheat rows stay 2 and 4 when
    // only they are listed.
    const std::vector<ListCase> lists = {
        {{}, {"1 Ann", "2 Cheat", "3 Bob", "4 Cheat", "5 Cy", "6 Dee"}},
        {{"--mode", "1", "--name", "Cheat"}, {"2 Cheat", "4 Cheat"}},
        {{"--mode", "5"}, {}},
        {{"--limit", "2"}, {"1 Ann", "2 Cheat"}},
        {{"--since", "2000-01-01"}, {"1 Ann", "2 Cheat", "3 Bob", "4 Cheat", "5 Cy", "6 Dee"}},
        {{"--since", "2999-01-01T00:00:00"}, {}},
    };
    for (const ListCase& l : lists) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), l.filters.begin(), l.filters.end());
        std::istringstream lines(adminOk(args));
        std::string line;
        std::getline(lines, line);  // the header
        std::vector<std::string> shown;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string id, mode, rank, name;
            // Splits at white space, which works because the names used here contain none.
            fields >> id >> mode >> rank >> name;
            shown.push_back(rank + " " + name);
        }
        EXPECT_EQ(shown, l.ranksAndNames) << args.size();
    }
    std::string refused;
    // Arguments that make no sense end with 2, while a well-formed command that fails, such as the
    // unknown id below, ends with 1.
    EXPECT_EQ(admin({"list", "--mode", "2"}, refused), 2);
    EXPECT_EQ(admin({"list", "--since", "yesterday"}, refused), 2);

    // rounds[4] is Cy, so the row leaves the middle of the list and Dee has to move up.
    adminOk({"remove", idsByKey()[keyOf(rounds[4])]});
    // Waits for the number of rows only. The full comparison comes afterwards, so a wrong list is
    // printed with its names.
    EXPECT_TRUE(withinASecond([&] { return topNames().size() == 5; }));
    EXPECT_EQ(topNames(), (std::vector<std::string>{"Ann", "Cheat", "Bob", "Cheat", "Dee"}));

    // Takes both Cheat rows at once, from five rows to three.
    adminOk({"remove-name", "Cheat"});
    EXPECT_TRUE(withinASecond([&] { return topNames().size() == 3; }));
    EXPECT_EQ(topNames(), (std::vector<std::string>{"Ann", "Bob", "Dee"}));
    // Removed from the database as well, not just left out of the list.
    EXPECT_EQ(storedRows(db).size(), 3u);

    // Ranks without the removed rows: below Bob is third of four.
    const std::string page = upload(roundOf("Eve", 650));
    // Ann and Bob are ahead and Dee is behind. If the removed rows still counted, it would say
    // rank 4 of 7.
    EXPECT_NE(page.find("rank 3 of 4"), std::string::npos) << page;

    // An id that is not there fails and removes nothing.
    std::string output;
    EXPECT_EQ(admin({"remove", "999999"}, output), 1);
    EXPECT_NE(output.find("999999"), std::string::npos) << output;
    EXPECT_EQ(storedRows(db).size(), 4u);
}

TEST_F(Moderation, BlocksReachTheRunningServiceWithinASecondAndUnblocksLiftThem)
{
    struct Case {
        const char* label;
        std::string block, unblock, value;
        std::string name;  // of the refused uploads
    };
    const std::vector<Case> cases = {
        {"a name", "block-name", "unblock-name", "Spammer", "Spammer"},
        {"a name in Windows-1252", "block-name", "unblock-name", "J\xc3\xbcrgen \xe2\x82\xac", "J\xfcrgen \x80"},
        {"the client's address", "block-address", "unblock-address", "127.0.0.1", "Anyone"},
        {"its network", "block-address", "unblock-address", "127.0.0.0/8", "Anyone"},
        {"its network as IPv4-mapped IPv6", "block-address", "unblock-address", "::ffff:127.0.0.0/104", "Anyone"},
    };
    // Runs on through all cases and gives each new round other points, so that none of them is a
    // replay by accident.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Round before = roundOf(c.name, 100 + serial++);
        EXPECT_EQ(status(before), 200);
        adminOk({c.block, c.value});
        std::vector<Round> refused;
        // Sends new rounds until one is refused. Those stored before the block took effect are
        // allowed, as long as the refusal comes within the limit. `refused` ends up with one round
        // at most.
        EXPECT_TRUE(withinASecond([&] {
            const Round r = roundOf(c.name, 100 + serial++);
            const bool stored = status(r) == 200;
            if (!stored)
                refused.push_back(r);
            return !stored;
        }));
        // Refused, also a replay of what was stored before; nothing more is stored.
        EXPECT_EQ(status(before), 403);
        const std::size_t rows = storedRows(db).size();
        for (const Round& r : refused)
            EXPECT_EQ(status(r), 403);
        EXPECT_EQ(storedRows(db).size(), rows);
        // Other names and addresses go on as before.
        if (c.block == "block-name") {
            // Asked for name blocks only: a block on the test's own address refuses its uploads
            // under whatever name.
            EXPECT_EQ(status(roundOf("Other", 100 + serial++)), 200);
        }

        adminOk({c.unblock, c.value});
        // A fresh round on every try, so a 200 means that it was taken as new.
        EXPECT_TRUE(withinASecond([&] { return status(roundOf(c.name, 100 + serial++)) == 200; }));
        EXPECT_EQ(status(before), 200);  // a replay again
    }
    std::string output;
    // An IPv4 prefix has at most 32 bits, so this is a wrong argument and not a failed command.
    EXPECT_EQ(admin({"block-address", "127.0.0.0/33"}, output), 2);
    EXPECT_EQ(admin({"block-address", "not-an-address"}, output), 2);
}

TEST_F(Moderation, EveryServiceOnOneDatabaseAppliesRemovalsAndBlocks)
{
    if (!onPostgres())
        GTEST_SKIP() << "an SQLite file has one service";
    ServerProcess second = startServer(db);
    ASSERT_GT(second.port, 0);
    auto secondTop = [&] { return namesOf(fetch(second, "/api/top?mode=1&n=30").body); };
    upload(roundOf("Keep", 700));
    const Round removed = roundOf("Drop", 800);
    upload(removed);
    adminOk({"remove", idsByKey()[keyOf(removed)]});
    adminOk({"block-name", "Late"});
    // Both services have to show the one remaining row, Keep, in the same try.
    EXPECT_TRUE(withinASecond([&] { return topNames().size() == 1 && secondTop().size() == 1; }));
    int serial = 0;
    // Pointers, so that the loop works on the two running services and makes no copies of them.
    for (const ServerProcess* s : {&server, &second}) {
        EXPECT_TRUE(withinASecond([&] {
            const int status = fetch(*s, uploadTarget(roundOf("Late", 100 + serial++))).status;
            // A status of 0 is a missing answer and must not pass for a refusal.
            return status != 200 && status != 0;
        }));
    }
    EXPECT_EQ(stopServer(second, SIGTERM), 0);
}

TEST_F(Moderation, ExportGivesEveryRowAsStoredInCsvAndJson)
{
    // Names that need quoting in CSV, and Windows-1252 bytes (shown as UTF-8).
    const std::map<std::string, std::string> utf8 = {{"Plain", "Plain"},       {"a,b", "a,b"},
                                                     {"say \"hi\"", "say \"hi\""}, {"\xc4pfel \x80", "\xc3\x84pfel \xe2\x82\xac"},
                                                     {"x'; --", "x'; --"}};
    int serial = 0;
    for (const auto& [name, shown] : utf8) {
        // The counter goes into both points and time, so the rows also differ in their numbers and
        // a mixed-up row shows.
        upload(roundOf(name, 200 + serial, 20000 + serial));
        ++serial;
    }
    const auto stored = storedRows(db);
    std::map<std::string, std::string> ids = idsByKey();

    const auto json = nlohmann::json::parse(adminOk({"export", "--format", "json"}), nullptr, false);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), stored.size());
    // Compares by position, so the export has to give the rows in the order of storedRows.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const StoredRow& s = stored[i];
        const auto& e = json[i];
        EXPECT_EQ(e["mode"], s.mode);
        // at() throws for a name that was never uploaded, which fails the test.
        EXPECT_EQ(e["name"], utf8.at(s.name));
        EXPECT_EQ(e["points"], s.points);
        EXPECT_EQ(e["rights"], s.right);
        EXPECT_EQ(e["wrongs"], s.wrong);
        EXPECT_EQ(e["time_ms"], s.time);
        EXPECT_EQ(e["key"], s.key);
        EXPECT_EQ(std::to_string(e["id"].get<std::int64_t>()), ids[s.key]);
        // The time of arrival is set when the row is stored, so the test can only ask that there
        // is one.
        EXPECT_GT(e["received_ms"].get<std::int64_t>(), 0);
    }

    // CSV: a header, then one record per row, quoted where needed (RFC 4180).
    const std::string csv = adminOk({"export", "--format", "csv"});
    // Starts with one empty record, since the loop always appends to the last one.
    std::vector<std::vector<std::string>> records(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        const char ch = csv[i];
        // Inside quotes a comma or line end is plain text, and two quotes stand for one: "say
        // ""hi""" is read as say "hi".
        if (quoted) {
            if (ch == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                field += csv[++i];
            else if (ch == '"')
                quoted = false;
            else
                field += ch;
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            records.back().push_back(std::move(field));
            // A moved-from string has no specified content, so it is cleared before the next
            // field.
            field.clear();
        } else if (ch == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            records.back().push_back(std::move(field));
            field.clear();
            // Opens the next record at once, which leaves an empty one after the final line end. A
            // lone line feed ends no record and would show in the count below.
            records.emplace_back();
            ++i;
        } else {
            field += ch;
        }
    }
    records.pop_back();  // after the last line end
    ASSERT_EQ(records.size(), stored.size() + 1);
    EXPECT_EQ(records[0], (std::vector<std::string>{"id", "mode", "name", "points", "rights", "wrongs", "time_ms", "key",
                                                    "received_ms"}));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const StoredRow& s = stored[i];
        // received_ms is taken from the JSON export, so the two formats have to agree on it.
        EXPECT_EQ(records[i + 1], (std::vector<std::string>{ids[s.key], std::to_string(s.mode), utf8.at(s.name),
                                                            std::to_string(s.points), std::to_string(s.right),
                                                            std::to_string(s.wrong), std::to_string(s.time), s.key,
                                                            json[i]["received_ms"].dump()}));
    }
}

TEST_F(Moderation, BackupGivesADatabaseThatTheServiceOpens)
{
    // Points 300 to 303, so B3 leads and B0 comes last.
    for (int i = 0; i < 4; ++i)
        upload(roundOf("B" + std::to_string(i), 300 + i));
    const std::string backupFile = dir + "/backup.db";
    std::string output;
    // On PostgreSQL the command fails and names pg_dump as the way to go.
    if (onPostgres()) {
        EXPECT_EQ(admin({"backup", backupFile}, output), 1);
        EXPECT_NE(output.find("pg_dump"), std::string::npos) << output;
        return;
    }
    adminOk({"backup", backupFile});
    EXPECT_EQ(admin({"backup", backupFile}, output), 1) << "an existing file is never overwritten";
    upload(roundOf("After", 999));  // not in the backup

    // Runs on the backup beside the fixture's service, which keeps its own database. The missing
    // After shows that the copy is of the moment it was made.
    ServerProcess copy = startServer(backupFile);
    ASSERT_GT(copy.port, 0);
    EXPECT_EQ(namesOf(fetch(copy, "/api/top?mode=1&n=30").body), (std::vector<std::string>{"B3", "B2", "B1", "B0"}));
    EXPECT_EQ(stopServer(copy, SIGTERM), 0);
}

TEST_F(Moderation, TheAuditRecordsEveryActionWithItsRows)
{
    const Round gone = roundOf("Gone", 500);
    upload(gone);
    upload(roundOf("Stays", 400));
    const std::string goneId = idsByKey()[keyOf(gone)];
    struct Step {
        std::vector<std::string> args;
        std::string action, detail;
        std::vector<std::string> rowKeys;  // of the rows the action removed
    };
    const std::vector<Step> steps = {
        {{"list", "--mode", "1"}, "list", "", {}},
        {{"remove", goneId}, "remove", goneId, {keyOf(gone)}},
        {{"block-name", "Bad"}, "block-name", "Bad", {}},
        {{"unblock-name", "Bad"}, "unblock-name", "Bad", {}},
        {{"block-address", "10.1.0.0/16"}, "block-address", "10.1.0.0/16", {}},
        {{"unblock-address", "10.1.0.0/16"}, "unblock-address", "10.1.0.0/16", {}},
        {{"export", "--format", "csv"}, "export", "--format csv", {}},
        {{"remove-name", "Nobody"}, "remove-name", "Nobody", {}},
    };
    for (const Step& s : steps) {
        std::string output;
        admin(s.args, output);
    }
    const Rows audit = queryDb(db, "SELECT action, detail, rows, at_ms FROM audit ORDER BY id");
    ASSERT_EQ(audit.size(), steps.size());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].action);
        EXPECT_EQ(audit[i][0], steps[i].action);
        EXPECT_EQ(audit[i][1], steps[i].detail);
        const auto rows = nlohmann::json::parse(audit[i][2]);
        ASSERT_EQ(rows.size(), steps[i].rowKeys.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r]["key"], steps[i].rowKeys[r]);
            EXPECT_EQ(std::to_string(rows[r]["id"].get<std::int64_t>()), goneId);
            EXPECT_EQ(rows[r]["name"], "Gone");
            EXPECT_EQ(rows[r]["points"], gone.points);
        }
        const std::int64_t at = std::stoll(audit[i][3]);
        EXPECT_LE(at, now);
        EXPECT_GT(at, now - 60'000);
    }
}

TEST_F(Moderation, OperatorInputIsTakenAsMeantOrRefused)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exit;
        std::string said;  // in the output
    };
    const std::vector<Case> cases = {
        {"host bits beyond the prefix", {"block-address", "10.0.0.1/8"}, 2, "10.0.0.0/8"},
        {"IPv6 host bits", {"block-address", "2001:db8::1/32"}, 2, "2001:db8::/32"},
        {"every IPv4 address", {"block-address", "0.0.0.0/0"}, 2, "--all"},
        {"every IPv6 address", {"block-address", "::/0"}, 2, "--all"},
        {"--all elsewhere", {"block-name", "x", "--all"}, 2, "one argument"},
        {"a mode past int, 2^32 + 1", {"list", "--mode", "4294967297"}, 2, "--mode takes"},
        {"every IPv4 address, meant", {"block-address", "0.0.0.0/0", "--all"}, 0, "blocked 0.0.0.0/0"},
        {"lifted again", {"unblock-address", "0.0.0.0/0"}, 0, "unblocked 0.0.0.0/0"},
        {"every IPv6 address, meant", {"block-address", "::/0", "--all"}, 0, "blocked ::/0"},
        {"lifted again", {"unblock-address", "::/0"}, 0, "unblocked ::/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string output;
        EXPECT_EQ(admin(c.args, output), c.exit) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }
    EXPECT_TRUE(queryDb(db, "SELECT address FROM blocked_addresses").empty());
    // The service may have applied a block before its lifting: every address is free again
    // within the promised second.
    EXPECT_TRUE(withinASecond([&] { return status(roundOf("Free", 99)) == 200; }));

    // A name block holds in any case, with blanks around it and with no-break spaces.
    adminOk({"block-name", "cheater"});
    const std::vector<std::string> variants = {"CHEATER", "Cheater", "cheater ", " cheater", "cheater\xa0", "\xa0" "CHEATER\xa0"};
    EXPECT_TRUE(withinASecond([&] { return status(roundOf("cheater", 100)) == 403; }));
    int serial = 0;
    for (const std::string& name : variants)
        EXPECT_EQ(status(roundOf(name, 101 + serial++)), 403) << name;
    EXPECT_EQ(status(roundOf("cheaters", 150)), 200);  // a name of its own
    EXPECT_EQ(status(roundOf("che ater", 151)), 200);
}

// Names stored before a block, spelled in another case, with blanks around them or with
// no-break spaces, leave every board, search and player answer with it, and come back with
// the unblock; a name of its own stays.
TEST_F(Moderation, NameBlocksHideEverySpellingStoredBefore)
{
    const std::vector<std::string> spellings = {"CHEATER", "Cheater", "cheater ", " cheater", "cheater\xa0",
                                                "\xa0" "CHEATER\xa0"};
    int points = 500;
    for (const std::string& name : spellings)
        ASSERT_EQ(status(roundOf(name, points--)), 200) << name;
    ASSERT_EQ(status(roundOf("cheaters", 100)), 200);
    const auto shown = [&](const std::string& target) {
        std::vector<std::string> names = namesOf(get(target).second);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> lists = {"/api/top?mode=1&n=30", "/api/top?mode=1&n=30&period=day",
                                            "/api/top?mode=1&n=30&period=week"};
    const auto cheaterLinks = [&] {
        // Links to any spelling's page on the boards and in the search.
        int links = 0;
        for (const std::string& page : {std::string("/?mode=1&period=day"), std::string("/?mode=1"), std::string("/search?q=heat")}) {
            const std::string body = get(page).second;
            for (std::size_t at = body.find("href=\"/player/"); at != std::string::npos; at = body.find("href=\"/player/", at + 1)) {
                const std::size_t start = at + 14;
                const std::string name =
                    highscore::percentDecode(body.substr(start, body.find('"', start) - start)).value_or("");
                links += name != "cheaters" && name.find("heater") != std::string::npos;
            }
        }
        return links;
    };
    for (const std::string& list : lists)
        ASSERT_EQ(shown(list).size(), spellings.size() + 1) << list;
    ASSERT_GT(cheaterLinks(), 0);

    adminOk({"block-name", "cheater"});
    const std::vector<std::string> onlyOwn = {"cheaters"};
    // The block's second, then a second for answers built before it.
    const auto allHidden = [&] {
        return std::all_of(lists.begin(), lists.end(), [&](const std::string& l) { return shown(l) == onlyOwn; })
               && cheaterLinks() == 0;
    };
    EXPECT_TRUE(within(2 * effectLimit + server::siteCacheLifetime, allHidden));
    for (const std::string& list : lists)
        EXPECT_EQ(shown(list), onlyOwn) << list;
    EXPECT_EQ(cheaterLinks(), 0);
    for (const std::string& name : spellings)
        EXPECT_NE(get("/api/player/" + highscore::percentEncode(name)).first, 200) << name;
    EXPECT_EQ(get("/api/player/cheaters").first, 200);

    adminOk({"unblock-name", "cheater"});
    const auto allShown = [&] {
        return std::all_of(lists.begin(), lists.end(), [&](const std::string& l) { return shown(l).size() == spellings.size() + 1; })
               && cheaterLinks() > 0;
    };
    EXPECT_TRUE(within(2 * effectLimit + server::siteCacheLifetime, allShown));
}

TEST_F(Moderation, ExportedCsvCellsAreNeverFormulas)
{
    const std::vector<std::string> names = {"=1+2", "+1+2", "-1+2", "@SUM(A1)", "'quoted", "a=b"};
    int serial = 0;
    for (const std::string& name : names)
        upload(roundOf(name, 300 + serial++));
    const std::string csv = adminOk({"export", "--format", "csv"});
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bool formula = name.find_first_of("=+-@") == 0;
        EXPECT_NE(csv.find("," + std::string(formula ? "'" : "") + name + ","), std::string::npos) << csv;
    }
    // JSON keeps the names as they are.
    const std::string json = adminOk({"export", "--format", "json"});
    EXPECT_NE(json.find("\"name\":\"=1+2\""), std::string::npos) << json;
}

TEST_F(Moderation, BackupNeverWritesThroughAPlantedLink)
{
    if (onPostgres())
        GTEST_SKIP() << "backups copy SQLite databases";
    upload(roundOf("Kept", 300));
    const std::string victim = dir + "/victim.txt";
    {
        std::ofstream out(victim);
        out << "precious";
    }
    const std::string file = dir + "/backup.db";
    std::filesystem::create_symlink(victim, file + ".partial");
    std::string output;
    EXPECT_EQ(admin({"backup", file}, output), 1) << output;
    EXPECT_NE(output.find(".partial"), std::string::npos) << output;
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".partial-journal"));
    // Once the planted name is gone the backup works, and leaves nothing beside it.
    std::filesystem::remove(file + ".partial");
    adminOk({"backup", file});
    EXPECT_TRUE(std::filesystem::exists(file));
    for (const char* suffix : {".partial", ".partial-journal"})
        EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
}

// A database as the first release made it: its schema and rows, no version.
TEST(SchemaVersions, ADatabaseOfTheFirstReleaseOpensWithEveryRowRankedAsBefore)
{
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    struct Old {
        std::int64_t mode, points, time, receivedMs;
        std::string name;
    };
    // Ties on points go to the shorter time, then to the earlier upload.
    const std::vector<Old> rows = {{1, 501, 9000, 1000, "Third"},  {1, 801, 9000, 1001, "First"},
                                   {1, 501, 8000, 1002, "Second"}, {1, 501, 9000, 1003, "Fourth"},
                                   {5, 101, 4000, 1004, "Only"},   {13, 51, 100, 1005, "Alone"}};
    std::string sql;
    if (onPostgres()) {
        sql = "CREATE TABLE scores (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, mode bigint NOT NULL,"
              " name bytea NOT NULL, points bigint NOT NULL, rights bigint NOT NULL, wrongs bigint NOT NULL,"
              " time_ms bigint NOT NULL, key text NOT NULL UNIQUE, received_ms bigint NOT NULL DEFAULT"
              " (floor(extract(epoch FROM clock_timestamp()) * 1000))::bigint);"
              "CREATE INDEX scores_ranking ON scores (mode, points DESC, time_ms, received_ms, id);"
              "CREATE TABLE score_counts (mode bigint, points bigint, entries bigint NOT NULL, PRIMARY KEY (mode, points));"
              "CREATE TABLE score_bucket_counts (mode bigint, bucket bigint, entries bigint NOT NULL,"
              " PRIMARY KEY (mode, bucket));";
    } else {
        sql = "CREATE TABLE IF NOT EXISTS scores (id INTEGER PRIMARY KEY, mode INTEGER NOT NULL, name BLOB NOT NULL,"
              " points INTEGER NOT NULL, rights INTEGER NOT NULL, wrongs INTEGER NOT NULL, time_ms INTEGER NOT NULL,"
              " key TEXT NOT NULL UNIQUE, received_ms INTEGER NOT NULL);";
    }
    int serial = 0;
    for (const Old& r : rows) {
        const std::string name = onPostgres() ? "'" + r.name + "'::bytea" : "CAST('" + r.name + "' AS BLOB)";
        sql += "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms) VALUES ("
               + std::to_string(r.mode) + ", " + name + ", " + std::to_string(r.points) + ", 18, 4, "
               + std::to_string(r.time) + ", 'oldkey" + std::to_string(serial++) + "', " + std::to_string(r.receivedMs)
               + ");";
    }
    if (onPostgres())
        sql += "INSERT INTO score_counts SELECT mode, points, count(*) FROM scores GROUP BY 1, 2;"
               "INSERT INTO score_bucket_counts SELECT mode, points / 100, count(*) FROM scores GROUP BY 1, 2;";
    queryDb(db, sql);

    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    const std::map<int, std::vector<std::string>> expected = {
        {1, {"First", "Second", "Third", "Fourth"}}, {5, {"Only"}}, {9, {}}, {13, {"Alone"}}};
    for (const auto& [mode, names] : expected)
        EXPECT_EQ(namesOf(fetch(server, "/api/top?mode=" + std::to_string(mode) + "&n=30").body), names) << "mode " << mode;
    // A new upload ranks among the old rows: 600 points is second of five.
    Round r;
    r.mode = 1;
    r.points = 601;
    r.right = 18;
    r.wrong = 4;
    r.time = 5000;
    r.name = "New";
    const Answer saved = fetch(server, uploadTarget(r));
    EXPECT_EQ(saved.status, 200);
    EXPECT_NE(saved.body.find("rank 2 of 5"), std::string::npos) << saved.body;
    EXPECT_EQ(stopServer(server, SIGTERM), 0);

    const std::string version = onPostgres() ? "SELECT version FROM schema_version" : "PRAGMA user_version";
    EXPECT_EQ(queryDb(db, version), (Rows{{std::to_string(onPostgres() ? server::schemaVersion : server::sqliteSchemaVersion)}}));
    EXPECT_EQ(queryDb(db, "SELECT count(*) FROM scores"), (Rows{{"7"}}));
    removeTree(dir);
}
