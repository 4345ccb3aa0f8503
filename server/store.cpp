#include "server/store.h"

#include "highscore/protocol.h"

#include "server/pg_store.h"
#include "server/sqlite_store.h"


namespace server {
namespace {

constexpr std::string_view hiddenPassword = "***";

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

}  // namespace

int modeIndex(int mode)
{
    switch (mode) {
    case 1: return 0;
    case 5: return 1;
    case 9: return 2;
    case 13: return 3;
    default: return -1;
    }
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

bool openStore(Store& store, const std::string& location, int connections, std::string& error)
{
    if (isPostgresLocation(location)) {
        store.pg = std::make_unique<PgStore>();
        if (!openPgStore(*store.pg, location, connections, error)) {
            closeStore(store);
            return false;
        }
        return true;
    }
    store.sqlite = std::make_unique<SqliteStore>();
    if (!openSqliteStore(*store.sqlite, location, error)) {
        closeStore(store);
        return false;
    }
    return true;
}

void closeStore(Store& store)
{
    if (store.sqlite)
        closeSqliteStore(*store.sqlite);
    store.sqlite.reset();
    if (store.pg)
        closePgStore(*store.pg);
    store.pg.reset();
}

StoreResult saveRound(Store& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return StoreResult::failed;
    }
    if (store.pg)
        return savePgRound(*store.pg, std::move(entry), out, error);
    return saveSqliteRound(*store.sqlite, std::move(entry), out, error);
}

StoreResult topEntries(Store& store, int mode, TopEntries& out, std::string& error)
{
    if (modeIndex(mode) < 0) {
        out = std::make_shared<const std::vector<Entry>>();
        return StoreResult::ok;
    }
    if (store.pg)
        return pgTopEntries(*store.pg, mode, out, error);
    out = sqliteTopEntries(*store.sqlite, mode);
    return StoreResult::ok;
}

}  // namespace server
