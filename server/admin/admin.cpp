// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/admin/admin.h"

#include "protocol/text.h"
#include "server/ops/clock.h"
#include "server/ops/http_log.h"
#include "server/store/moderation.h"
#include "server/store/store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace server {
namespace {

constexpr int exitDone = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr const char* usage =
    "usage: sumsprint-highscore admin --db LOCATION COMMAND\n"
    "commands:\n"
    "  list [--mode M] [--name NAME] [--since YYYY-MM-DD[THH:MM:SS]] [--limit N]\n"
    "                          entries by mode in ranking order (values as the pages show them;\n"
    "                          --limit 0 for all, default 50; --since in UTC)\n"
    "  remove ID...            remove the entries with these ids\n"
    "  remove-name NAME        remove every entry of that name\n"
    "  block-name NAME         refuse later uploads under that name (in any case, blanks at\n"
    "                          either end and no-break spaces ignored)\n"
    "  unblock-name NAME\n"
    "  block-address ADDR|CIDR [--all]\n"
    "                          refuse later uploads from that address or network (no bits\n"
    "                          beyond the prefix; 0.0.0.0/0 and ::/0 need --all)\n"
    "  unblock-address ADDR|CIDR\n"
    "  export --format csv|json\n"
    "                          every stored row to standard output, as stored\n"
    "  backup FILE             a copy of an SQLite database made while services run\n"
    "                          (PostgreSQL: use pg_dump)\n";

// A command-line text (UTF-8) as the Windows-1252 bytes names are stored in. A name that
// holds one of the bytes the code page leaves undefined is named by the C1 control the
// export shows for it (list shows \xNN). A command line carries no NUL.
std::optional<std::string> toCp1252(const std::string& text)
{
    std::string out;
    if (!highscore::utf8ToCp1252(text, out, highscore::UndefinedBytes::fromC1Controls))
        return std::nullopt;
    return out;
}

// A name for the terminal: UTF-8, control characters as \xNN.
std::string shownName(const std::string& cp1252)
{
    std::string out;
    for (const char c : cp1252) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || (b >= 0x80 && b < 0xa0 && highscore::cp1252High[b - 0x80] == 0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += highscore::cp1252ToUtf8(std::string_view(&c, 1));
        }
    }
    return out;
}

bool parseCount(const std::string& text, std::int64_t& out)
{
    // Digits only, so no sign or blank. Eighteen digits always fit in 64 bits, so stoll cannot
    // overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return true;
}

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC) as Unix milliseconds.
bool parseSince(const std::string& text, std::int64_t& out)
{
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    // The second call adds hours, minutes and seconds to the same tm; without a time they stay 0,
    // which means midnight.
    if (end && *end == 'T')
        end = strptime(end + 1, "%H:%M:%S", &tm);
    // Rejects trailing text as well as a failed parse.
    if (!end || *end != '\0')
        return false;
    // timegm reads the fields as UTC whatever the local time zone is, then seconds become
    // milliseconds.
    out = static_cast<std::int64_t>(timegm(&tm)) * 1000;
    return true;
}

struct Command {
    std::string name;
    std::vector<std::string> args;
};

int usageError(const std::string& why)
{
    // Mistakes in the arguments print the whole usage to standard error; --help sends it to
    // standard output.
    std::fprintf(stderr, "%s admin: %s\n%s", programName, why.c_str(), usage);
    return exitUsage;
}

// The reason on one line (the database's messages may span several).
int failed(const std::string& why)
{
    std::string line;
    for (const char c : why) {
        const bool space = c == '\n' || c == '\r' || c == '\t';
        if (!space)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::fprintf(stderr, "%s admin: %s\n", programName, line.c_str());
    return exitFailed;
}

// Empty when the options are good, else why not.
std::string parseListOptions(const std::vector<std::string>& args, RoundFilter& f)
{
    f.limit = defaultListLimit;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return args[i] + " needs a value";
        const std::string& value = args[i + 1];
        std::int64_t number = 0;
        if (args[i] == "--mode") {
            if (!parseCount(value, number) || number > std::numeric_limits<int>::max()
                || modeIndex(static_cast<int>(number)) < 0)
                return "--mode takes 1, 5, 9 or 13";
            f.mode = static_cast<int>(number);
        } else if (args[i] == "--limit") {
            if (!parseCount(value, f.limit))
                return "--limit takes a count";
        } else if (args[i] == "--since") {
            if (!parseSince(value, f.sinceMs))
                return "--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC)";
        } else if (args[i] == "--name") {
            f.name = toCp1252(value);
            if (!f.name)
                return "the name has characters that Windows-1252 cannot hold";
        } else {
            return "unknown list option " + args[i];
        }
    }
    return {};
}

int list(ModerationStore& db, const std::vector<std::string>& args)
{
    RoundFilter f;
    if (const std::string problem = parseListOptions(args, f); !problem.empty())
        return usageError(problem);
    std::vector<RankedEntry> rows;
    std::string error;
    if (!db.list(f, rows, error))
        return failed(error);
    std::printf("%-8s %-4s %-6s %-20s %6s %5s %5s %9s  %s\n", "id", "mode", "rank", "name", "points", "right", "wrong",
                "time_s", "received (UTC)");
    for (const RankedEntry& r : rows) {
        const Entry& e = r.entry;
        const double seconds = static_cast<double>(e.time - 1) / 1000.0;
        std::printf("%-8lld %-4d %-6lld %-20s %6lld %5lld %5lld %9.3f  %s\n", static_cast<long long>(e.id), e.mode,
                    static_cast<long long>(r.rank), shownName(e.name).c_str(), static_cast<long long>(e.points - 1),
                    static_cast<long long>(e.right - 1), static_cast<long long>(e.wrong - 1), seconds,
                    utcTime(e.receivedMs, "%Y-%m-%dT%H:%M:%SZ").c_str());
    }
    return exitDone;
}

int removeRows(ModerationStore& db, const Command& c)
{
    const bool byName = c.name == "remove-name";
    std::vector<std::string> keys;
    for (const std::string& a : c.args)
        keys.push_back(byName ? *toCp1252(a) : a);
    std::string detail;
    for (const std::string& a : c.args)
        detail += (detail.empty() ? "" : " ") + a;
    std::vector<Entry> removed;
    std::vector<bool> matched;
    std::string error;
    if (!db.remove(byName ? ModerationStore::RemoveBy::name : ModerationStore::RemoveBy::id, keys, detail, removed,
                   matched, error))
        return failed(error);
    std::printf("removed %zu %s\n", removed.size(), removed.size() == 1 ? "entry" : "entries");
    bool missing = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (matched[i])
            continue;
        missing = true;
        std::fprintf(stderr, "%s admin: no entry %s %s\n", programName, byName ? "named" : "with id",
                     (byName ? shownName(keys[i]) : keys[i]).c_str());
    }
    return missing ? exitFailed : exitDone;
}

int changeBlock(ModerationStore& db, const Command& c)
{
    const bool address = c.name.ends_with("address");
    const bool blocking = c.name.starts_with("block");
    std::string value, detail;
    const bool all = c.args.size() == 2 && c.args[1] == "--all";
    if (c.args.size() != 1 && !(address && all))
        return usageError(c.name + " takes one argument" + (address ? " (and --all for every address)" : ""));
    if (address) {
        AddressRange range;
        std::string why;
        if (!parseAddressRange(c.args[0], range, why, HostBits::refuse))
            return usageError(why.empty() ? c.args[0] + " is not an address or network (ADDR or ADDR/BITS)" : why);
        if (range.prefixBits == 0 && blocking && !all)
            return usageError(c.args[0] + " is every address: add --all if that is meant");
        value = addressRangeText(range);
        detail = value;
    } else {
        const auto name = toCp1252(c.args[0]);
        if (!name)
            return usageError("the name has characters that Windows-1252 cannot hold");
        value = *name;
        detail = c.args[0];
    }
    std::string error;
    bool changed = false;
    if (!db.setBlock(address ? ModerationStore::BlockOf::address : ModerationStore::BlockOf::name, blocking, value,
                     detail, changed, error))
        return failed(error);
    const std::string what = address ? detail : "name " + detail;
    if (!changed)
        std::printf("%s was %s\n", what.c_str(), blocking ? "blocked already" : "not blocked");
    else
        std::printf("%s %s\n", blocking ? "blocked" : "unblocked", what.c_str());
    return exitDone;
}

// A cell as CSV. One that a spreadsheet would take for a formula (starting with = + - @,
// a tab or a carriage return) is written with a leading apostrophe, so that it stays text.
std::string csvField(const std::string& cell)
{
    // "=1+1" becomes "'=1+1". The test looks only at the first character, and it comes before the
    // quoting so that the apostrophe ends up inside the quotes.
    const bool formula = !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
    const std::string text = formula ? "'" + cell : cell;
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    // Quotes inside the cell are doubled: a"b is written as "a""b".
    for (const char ch : text)
        out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

bool writeOut(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

// Written row by row: an export of any size needs little memory. A failure leaves a
// partial export behind and exits 1.
int exportRows(ModerationStore& db, const std::vector<std::string>& args)
{
    if (args.size() != 2 || args[0] != "--format" || (args[1] != "csv" && args[1] != "json"))
        return usageError("export takes --format csv or --format json");
    const bool json = args[1] == "json";
    std::string header = scoreColumns;
    header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
    bool written = writeOut(json ? "[" : header + "\r\n");
    bool first = true;
    constexpr std::size_t nameColumn = 2;
    auto writeRow = [&](const SqlRow& r) {
        std::string line;
        if (json) {
            line = std::string(first ? "\n " : ",\n ") + scoreRowJson(r);
        } else {
            for (std::size_t c = 0; c < r.size(); ++c) {
                const std::string cell = c == nameColumn ? highscore::cp1252ToUtf8(r[c].bytes)
                                         : r[c].kind == SqlValue::Kind::number ? std::to_string(r[c].number)
                                                                                : r[c].bytes;
                line += (c ? "," : "") + csvField(cell);
            }
            line += "\r\n";
        }
        first = false;
        written = written && writeOut(line);
        return written;
    };
    std::string error;
    if (!db.exportRows("--format " + args[1], writeRow, error))
        return failed(written ? error : "cannot write the export");
    if (!writeOut(json ? "\n]\n" : "") || std::fflush(stdout) != 0)
        return failed("cannot write the export");
    return exitDone;
}

int backup(ModerationStore& db, const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return usageError("backup takes one file name");
    std::string error;
    if (!db.backup(args[0], error))
        return failed(error);
    std::printf("backed up to %s\n", args[0].c_str());
    return exitDone;
}

}  // namespace

int runAdmin(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string location;
    std::size_t at = 0;
    while (at < args.size() && args[at].starts_with("--")) {
        if (args[at] == "--help") {
            std::fputs(usage, stdout);
            return exitDone;
        }
        if (args[at].starts_with("--db=")) {
            location = args[at].substr(5);
            ++at;
        } else if (args[at] == "--db" && at + 1 < args.size()) {
            location = args[at + 1];
            at += 2;
        } else {
            return usageError("unknown option " + args[at]);
        }
    }
    if (at >= args.size())
        return usageError("no command given");
    if (location.empty())
        location = defaultDbPath();
    const Command c{args[at], std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end())};
    const bool takesOne = c.name == "remove-name" || c.name.ends_with("block-name") || c.name.ends_with("block-address");
    const bool known = takesOne || c.name == "list" || c.name == "remove" || c.name == "export" || c.name == "backup";
    if (!known)
        return usageError("unknown command " + c.name);
    if (takesOne && c.args.size() != 1 && !c.name.ends_with("block-address"))
        return usageError(c.name + " takes one argument");
    if (c.name == "remove") {
        if (c.args.empty())
            return usageError("remove takes one or more ids");
        for (const std::string& id : c.args) {
            std::int64_t ignored = 0;
            if (!parseCount(id, ignored))
                return usageError(id + " is not an id");
        }
    }
    if (c.name == "remove-name" && !toCp1252(c.args[0]))
        return usageError("the name has characters that Windows-1252 cannot hold");

    std::string error;
    const std::unique_ptr<ModerationStore> db = openModerationStore(location, error);
    if (!db)
        return failed("cannot open database " + shownLocation(location) + ": " + error);
    if (c.name == "list")
        return list(*db, c.args);
    if (c.name == "remove" || c.name == "remove-name")
        return removeRows(*db, c);
    if (c.name == "export")
        return exportRows(*db, c.args);
    if (c.name == "backup")
        return backup(*db, c.args);
    return changeBlock(*db, c);
}

}  // namespace server
