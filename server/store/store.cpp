// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/store.h"

#include "server/store/boards.h"

#include "protocol/protocol.h"

#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <unistd.h>

namespace server {
namespace {

constexpr std::string_view hiddenPassword = "***";
// Audit actions that removed rows start so; those that changed blocks contain the mark.
constexpr std::string_view auditRemovePrefix = "remove";
constexpr std::string_view auditBlockMark = "block-";

// Where the passwords of a URI are: after the user name in scheme://user:password@host,
// and the values of password= in its query. Offsets and lengths, in order.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view uri)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!isPostgresLocation(uri))
        return spans;
    const std::size_t authority = uri.find("://") + 3;
    std::size_t authorityEnd = uri.find_first_of("/?#", authority);
    if (authorityEnd == std::string_view::npos)
        authorityEnd = uri.size();
    // The user information ends at the last '@' of the authority.
    const std::size_t at = uri.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
        const std::size_t colon = uri.find(':', authority);
        if (colon < at)
            spans.emplace_back(colon + 1, at - colon - 1);
    }
    const std::size_t query = uri.find('?', authorityEnd);
    for (std::size_t start = query; start != std::string_view::npos && start < uri.size();) {
        ++start;
        std::size_t end = uri.find_first_of("&#", start);
        if (end == std::string_view::npos)
            end = uri.size();
        constexpr std::string_view key = "password=";
        if (uri.substr(start, end - start).starts_with(key))
            spans.emplace_back(start + key.size(), end - start - key.size());
        start = end < uri.size() && uri[end] == '&' ? end : std::string_view::npos;
    }
    return spans;
}

// The removed rows of an audit record; a malformed one (edited by hand) is skipped.
std::vector<Entry> removedRows(const std::string& rows)
{
    std::vector<Entry> out;
    const nlohmann::json parsed = nlohmann::json::parse(rows, nullptr, false);
    if (!parsed.is_array())
        return out;
    for (const auto& row : parsed) {
        auto number = [&](const char* key, std::int64_t& value) {
            const auto it = row.is_object() ? row.find(key) : row.end();
            if (it == row.end() || !it->is_number_integer())
                return false;
            value = it->get<std::int64_t>();
            return true;
        };
        Entry e;
        std::int64_t mode = 0;
        if (number("id", e.id) && number("mode", mode) && number("points", e.points) && number("time", e.time)) {
            e.mode = static_cast<int>(mode);
            out.push_back(e);
        }
    }
    return out;
}

StoreResult refreshBlocks(Store& store, std::string& error)
{
    auto blocks = std::make_shared<Blocks>();
    const StoreResult r = store.db->readBlocks(*blocks, error);
    if (r != StoreResult::ok)
        return r;
    std::lock_guard guard(store.blocksLock);
    store.blocks = std::move(blocks);
    return StoreResult::ok;
}

void watchAdminActions(Store& store)
{
    std::unique_lock guard(store.watchLock);
    while (!store.watchWake.wait_for(guard, auditPollInterval, [&] { return store.stopping; })) {
        guard.unlock();
        // A failure (a database away, a record it cannot read) is tried again at the next poll.
        try {
            std::string error;
            applyAdminActions(store, error);
        } catch (const std::exception&) {
        }
        guard.lock();
    }
}

}  // namespace

bool parseAddressRange(std::string_view text, AddressRange& out)
{
    std::string error;
    return parseAddressRange(text, out, error, HostBits::clear);
}

bool rangeHolds(const AddressRange& range, std::string_view address)
{
    IpAddress parsed;
    return parseIpAddress(address, parsed) && inRange(range, parsed);
}

int modeIndex(int mode)
{
    const auto* found = std::find(highscore::gameModes.begin(), highscore::gameModes.end(), mode);
    return found == highscore::gameModes.end() ? -1 : static_cast<int>(found - highscore::gameModes.begin());
}

std::string defaultDbPath()
{
    const std::string tail = "/sumsprint-highscore/scores.db";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return xdg + tail;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0])
        home = h;
    else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return home + "/.local/share" + tail;
}

bool isPostgresLocation(std::string_view location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string shownLocation(std::string_view location)
{
    std::string out(location);
    const auto spans = passwordSpans(location);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        out.replace(it->first, it->second, hiddenPassword);
    return out;
}

std::string withoutPasswords(std::string_view text, std::string_view location)
{
    std::string out(text);
    for (const auto& [start, length] : passwordSpans(location)) {
        const std::string raw(location.substr(start, length));
        for (const std::string& password : {raw, highscore::percentDecode(raw).value_or(raw)}) {
            if (password.empty())
                continue;
            for (std::size_t at = out.find(password); at != std::string::npos;
                 at = out.find(password, at + hiddenPassword.size()))
                out.replace(at, password.size(), hiddenPassword);
        }
    }
    return out;
}

Store::Store() = default;
Store::~Store() { closeStore(*this); }

namespace {

void forgetTopList(TopListCache& c)
{
    std::lock_guard guard(c.lock);
    ++c.generation;
    std::unique_lock kept(c.topLock);
    c.top.reset();
    c.freshUntilNs.store(0, std::memory_order_release);
    c.refreshFromNs.store(0, std::memory_order_release);
}

void forgetTopLists(Store& store)
{
    for (TopListCache& c : store.topLists)
        forgetTopList(c);
}

void forgetTopList(Store& store, int mode)
{
    if (const int index = modeIndex(mode); index >= 0)
        forgetTopList(store.topLists[static_cast<std::size_t>(index)]);
}

std::int64_t steadyNs(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether a kept list fresh until `freshUntil` and due for a new read from `refreshFrom` is
// answered as it is at `now`: while fresh, unless it is due, nobody reads it yet and the
// caller may read it.
bool keptListServes(std::int64_t now, std::int64_t freshUntil, std::int64_t refreshFrom, bool filling,
                    TopListCaller caller)
{
    return now < freshUntil && (now < refreshFrom || filling || caller == TopListCaller::mustNotWait);
}

// The kept list when it is answered as it is at `now`, else null.
TopEntries keptTopList(TopListCache& c, std::int64_t now, TopListCaller caller)
{
    std::shared_lock guard(c.topLock);
    if (c.top
        && keptListServes(now, c.freshUntilNs.load(std::memory_order_relaxed),
                          c.refreshFromNs.load(std::memory_order_relaxed), c.filling.load(std::memory_order_acquire),
                          caller))
        return c.top;
    return nullptr;
}

}  // namespace

bool openStore(Store& store, const std::string& location, int connections, std::string& error)
{
    bool opened = false;
    if (isPostgresLocation(location)) {
        auto pg = std::make_unique<PgStore>();
        opened = openPgStore(*pg, location, connections, error);
        store.db = std::move(pg);
    } else {
        auto sqlite = std::make_unique<SqliteStore>();
        opened = openSqliteStore(*sqlite, location, error);
        store.db = std::move(sqlite);
    }
    store.auditSeen = store.db->auditAtOpen();
    forgetTopLists(store);  // a store opened again shows nothing cached before
    if (!opened || refreshBlocks(store, error) != StoreResult::ok) {
        closeStore(store);
        return false;
    }
    store.stopping = false;
    store.watcher = std::thread([&store] { watchAdminActions(store); });
    return true;
}

void stopWaitingThread(std::thread& thread, std::mutex& lock, bool& stopping, std::condition_variable& wake)
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void closeStore(Store& store)
{
    stopWaitingThread(store.watcher, store.watchLock, store.stopping, store.watchWake);
    store.db.reset();  // each closes in its destructor
}

std::string nameBlockKey(std::string_view name)
{
    constexpr char noBreakSpace = '\xA0';
    std::string out = highscore::toUpperCp1252(name);
    std::replace(out.begin(), out.end(), noBreakSpace, ' ');
    std::replace(out.begin(), out.end(), '\t', ' ');
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

bool nameIsBlocked(const std::vector<std::string>& blockedNames, std::string_view name)
{
    const std::string key = nameBlockKey(name);
    return std::any_of(blockedNames.begin(), blockedNames.end(), [&](const std::string& b) { return nameBlockKey(b) == key; });
}


StoreResult cachedTopEntries(Store& store, int mode, TopEntries& out, std::string& error, TopListCaller caller)
{
    const int index = modeIndex(mode);
    if (index < 0 || !store.db->readsWait())
        return store.db->top(mode, out, error);
    TopListCache& c = store.topLists[static_cast<std::size_t>(index)];
    if (TopEntries kept = keptTopList(c, steadyNs(std::chrono::steady_clock::now()), caller)) {
        out = std::move(kept);
        return StoreResult::ok;
    }
    std::unique_lock guard(c.lock);
    for (;;) {
        if (TopEntries kept = keptTopList(c, steadyNs(std::chrono::steady_clock::now()), caller)) {
            out = std::move(kept);
            return StoreResult::ok;
        }
        if (!c.filling.load(std::memory_order_relaxed))
            break;
        c.filled.wait(guard);  // the read is bounded by the store's own timeouts
    }
    c.filling.store(true, std::memory_order_release);
    const std::uint64_t generation = c.generation;
    guard.unlock();
    TopEntries read;
    const StoreResult r = store.db->top(mode, read, error);
    guard.lock();
    if (generation == c.generation) {
        std::unique_lock kept(c.topLock);
        const std::int64_t end = steadyNs(std::chrono::steady_clock::now());
        if (r == StoreResult::ok) {
            c.top = read;
            c.freshUntilNs.store(end + std::chrono::nanoseconds(topListLifetime).count(), std::memory_order_release);
            c.refreshFromNs.store(end + std::chrono::nanoseconds(topListRefreshAge).count(), std::memory_order_release);
        } else {
            // A kept list is answered to its end; the read is tried again once it expired.
            c.refreshFromNs.store(c.freshUntilNs.load(std::memory_order_relaxed), std::memory_order_release);
        }
    }
    c.filling.store(false, std::memory_order_release);
    guard.unlock();
    c.filled.notify_all();
    if (r == StoreResult::ok)
        out = std::move(read);
    return r;
}

bool topListAnswersAtOnce(Store& store, int mode, std::chrono::steady_clock::duration margin)
{
    const int index = modeIndex(mode);
    if (index < 0 || !store.db->readsWait())
        return true;
    const TopListCache& c = store.topLists[static_cast<std::size_t>(index)];
    // Fresh for `margin` more, and not due for a new read now: a list due goes to a caller
    // that may wait, which then reads it (a later check finds it due too).
    const std::int64_t now = steadyNs(std::chrono::steady_clock::now());
    return now + std::chrono::nanoseconds(margin).count() < c.freshUntilNs.load(std::memory_order_acquire)
           && keptListServes(now, c.freshUntilNs.load(std::memory_order_acquire),
                             c.refreshFromNs.load(std::memory_order_acquire), c.filling.load(std::memory_order_acquire),
                             TopListCaller::mayWait);
}

StoreResult saveRound(Store& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return StoreResult::failed;
    }
    std::shared_ptr<const Blocks> blocks;
    {
        std::lock_guard guard(store.blocksLock);
        blocks = store.blocks;
    }
    if (blocks) {
        if (nameIsBlocked(blocks->names, entry.name)) {
            error = "the name is blocked";
            return StoreResult::blockedName;
        }
        for (const AddressRange& range : blocks->addresses) {
            if (rangeHolds(range, entry.address)) {
                error = "the address is blocked (" + addressRangeText(range) + ")";
                return StoreResult::blockedAddress;
            }
        }
    }
    const int mode = entry.mode;
    const StoreResult r = store.db->save(std::move(entry), out, error);
    // This service's own uploads show at once in its top lists; a round stored below the
    // longest list, or known before, changes none of them.
    if (store.db->readsWait() && (r != StoreResult::ok || (!out.replay && out.rank <= keptTopEntries)))
        forgetTopList(store, mode);
    return r;
}

StoreResult topEntries(Store& store, int mode, TopEntries& out, std::string& error, TopListCaller caller)
{
    if (modeIndex(mode) < 0) {
        out = std::make_shared<const std::vector<Entry>>();
        return StoreResult::ok;
    }
    return store.db->readsWait() ? cachedTopEntries(store, mode, out, error, caller) : store.db->top(mode, out, error);
}

bool applyAdminActions(Store& store, std::string& error)
{
    std::lock_guard applying(store.applyLock);
    std::vector<AuditRecord> actions;
    if (store.db->auditRecordsSince(store.auditSeen, actions, error) != StoreResult::ok)
        return false;
    bool blocksChanged = false;
    std::vector<Entry> removed;
    for (const AuditRecord& a : actions) {
        blocksChanged = blocksChanged || a.action.find(auditBlockMark) != std::string::npos;
        if (a.action.starts_with(auditRemovePrefix)) {
            std::vector<Entry> rows = removedRows(a.rows);
            removed.insert(removed.end(), rows.begin(), rows.end());
        }
    }
    // Rankings kept in memory take the removals; where the database ranks there are none.
    if (!removed.empty() && store.db->unrank(removed, error) != StoreResult::ok)
        return false;
    if (blocksChanged && refreshBlocks(store, error) != StoreResult::ok)
        return false;
    if (!actions.empty()) {
        store.auditSeen = actions.back().id;
        forgetTopLists(store);
    }
    return true;
}

StoreResult probeDatabase(Store& store, std::string& error) { return store.db->probe(error); }

namespace {

constexpr std::int64_t msPerDay = 86400000;
constexpr std::int64_t mondayOffsetDays = 3;  // 1970-01-01 was a Thursday

// Blocked names have no page: the player looks unknown.
bool nameBlocked(Store& store, const std::string& name)
{
    std::lock_guard guard(store.blocksLock);
    return store.blocks && nameIsBlocked(store.blocks->names, name);
}

}  // namespace

std::int64_t periodStartMs(Period period, std::int64_t nowMs)
{
    const std::int64_t day = (nowMs >= 0 ? nowMs : nowMs - msPerDay + 1) / msPerDay;
    switch (period) {
    case Period::day: return day * msPerDay;
    case Period::week: {
        const std::int64_t weekday = ((day + mondayOffsetDays) % 7 + 7) % 7;  // 0 on Monday
        return (day - weekday) * msPerDay;
    }
    case Period::all: break;
    }
    return 0;
}

StoreResult periodTop(Store& store, int mode, Period period, int length, std::int64_t nowMs, std::vector<Entry>& out,
                      std::string& error)
{
    out.clear();
    if (modeIndex(mode) < 0 || length <= 0)
        return StoreResult::ok;
    const std::int64_t since = period == Period::all ? std::numeric_limits<std::int64_t>::min() : periodStartMs(period, nowMs);
    if (period != Period::all)
        return boardRounds(store, mode, period, length, nowMs, out, error);
    if (!store.db->readsWait() && period == Period::all && length <= keptTopEntries) {
        // The ranking in memory holds the best rows; the database is asked only when blocked names thinned them.
        TopEntries top;
        if (const StoreResult r = store.db->top(mode, top, error); r != StoreResult::ok)
            return r;
        for (const Entry& e : *top) {
            if (static_cast<int>(out.size()) == length)
                break;
            if (!nameBlocked(store, e.name))
                out.push_back(e);
        }
        // A list shorter than keptTopEntries holds every row of the mode.
        if (static_cast<int>(out.size()) == length || top->size() < static_cast<std::size_t>(keptTopEntries))
            return StoreResult::ok;
    }
    return store.db->periodTop(mode, since, length, out, error);
}

StoreResult playerSummary(Store& store, const std::string& name, std::array<PlayerMode, modeCount>& out,
                          std::string& error)
{
    if (nameBlocked(store, name)) {
        const auto& modes = highscore::gameModes;
        for (int i = 0; i < modeCount; ++i)
            out[static_cast<std::size_t>(i)] = PlayerMode{modes[i], 0, {}, 0, 0};
        return StoreResult::ok;
    }
    return boardPlayerSummary(store, name, out, error);
}

StoreResult playerRounds(Store& store, const std::string& name, int limit, std::vector<Entry>& out, std::string& error)
{
    out.clear();
    if (nameBlocked(store, name) || limit <= 0)
        return StoreResult::ok;
    return store.db->playerRounds(name, limit, out, error);
}

StoreResult pointsHistogram(Store& store, int mode, std::vector<HistogramBar>& out, std::string& error)
{
    out.clear();
    if (modeIndex(mode) < 0)
        return StoreResult::ok;
    return boardPointsHistogram(store, mode, out, error);
}

StoreResult searchNames(Store& store, std::string_view text, int limit, std::vector<std::string>& out,
                        std::string& error)
{
    out.clear();
    if (text.empty() || text.size() > maxSearchBytes || limit <= 0)
        return StoreResult::ok;
    limit = std::min(limit, maxSearchResults);
    return store.db->searchNames(text, limit, out, error);
}

StoreResult saveRoundReceivedAt(Store& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return StoreResult::failed;
    }
    const int mode = entry.mode;
    const StoreResult r = store.db->saveAt(std::move(entry), out, error);
    if (store.db->readsWait())
        forgetTopList(store, mode);
    return r;
}


StoreResult roundsAround(Store& store, const Entry& round, int reach, Neighbours& out, std::string& error)
{
    out = {};
    if (modeIndex(round.mode) < 0 || reach < 0) {
        error = "bad mode or reach";
        return StoreResult::failed;
    }
    return store.db->roundsAround(round, reach, out, error);
}

}  // namespace server
