// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/download.h"

#include "protocol/protocol.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// makePrivateFolder compares against this exactly, so the special bits above 0777 count as a
// difference too.
constexpr mode_t cacheFolderMode = 0700;

constexpr const char* curlLibrary = "libcurl.so.4";

// libcurl and the libraries it pulls in are loaded at the first download: most
// runs never download, and the game starts sooner and smaller without them.
struct CurlApi {
    CURLcode (*globalInit)(long) = nullptr;
    void (*globalCleanup)() = nullptr;
    CURL* (*easyInit)() = nullptr;
    // The compiler cannot convert variadic arguments to what libcurl expects, so numeric options
    // have to be passed as long, hence 1L and the long time-outs.
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
};

// F is deduced from the field, so the cast follows its declared type; dlsym itself checks no
// types.
template <typename F>
bool bind(void* lib, const char* name, F& f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// The loaded library, or nullptr when it cannot be loaded (downloads then fail).
const CurlApi* curl()
{
    // Runs once per process, and a failure is remembered as well: later downloads do not try to
    // load the library again.
    static const CurlApi* api = [] () -> const CurlApi* {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a download.
        void* lib = dlopen(curlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        static CurlApi loaded;
        const bool ok = bind(lib, "curl_global_init", loaded.globalInit)
                     && bind(lib, "curl_global_cleanup", loaded.globalCleanup)
                     && bind(lib, "curl_easy_init", loaded.easyInit)
                     && bind(lib, "curl_easy_setopt", loaded.easySetopt)
                     && bind(lib, "curl_easy_perform", loaded.easyPerform)
                     && bind(lib, "curl_easy_cleanup", loaded.easyCleanup)
                     && bind(lib, "curl_easy_getinfo", loaded.easyGetinfo);
        // One missing function rejects the whole library, so callers test only the returned
        // pointer and not each field.
        return ok ? &loaded : nullptr;
    }();
    return api;
}

long connectTimeoutMs = downloadConnectTimeoutMs;
long totalTimeoutMs = downloadTotalTimeoutMs;
// True between a start and its stop, so that globalCleanup runs only after globalInit.
bool networkStarted = false;

// An empty HOME counts as unset; the user database comes next, then /tmp.
std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// Makes one folder level; an existing folder is left as it is.
void makeFolder(const std::string& path)
{
    // The result is ignored because an existing folder is the usual case. Parents are not made,
    // and a real failure shows when makePrivateFolder opens the path.
    mkdir(path.c_str(), cacheFolderMode);
}

// The folder itself (a link is not followed) must be a folder of the user's own; wider
// rights are narrowed.
bool makePrivateFolder(const std::string& path)
{
    makeFolder(path);
    // The checks and the mode change go through this descriptor, so they concern the same folder
    // even if the path is replaced meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // The mask drops the file type bits: 040755 becomes 0755, which differs from 0700 and is
    // changed.
    if (ok && (st.st_mode & 07777) != cacheFolderMode)
        ok = fchmod(fd, cacheFolderMode) == 0;
    close(fd);
    return ok;
}

// Filled by storeBody during the transfer; truncated tells its deliberate stop from other write
// errors.
struct Sink {
    std::string body;
    bool truncated = false;
};

// Keeps at most downloadMaxBytes; the first byte beyond ends the transfer.
size_t storeBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Cannot wrap, as body never grows past the limit. With 1048000 bytes held, room is 576: a
    // block of 576 fits untruncated, while one of 1000 is cut to 576 and ends the transfer.
    const size_t room = downloadMaxBytes - sink->body.size();
    if (n > room) {
        sink->body.append(data, room);
        sink->truncated = true;
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

// write may take only part of the bytes, so the rest is offered again; an interrupted call is
// repeated.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

void startNetwork()
{
    // The call to curl() is what loads the library; if that fails, networkStarted stays false and
    // stopNetwork has nothing to undo.
    if (networkStarted || !curl())
        return;
    curl()->globalInit(CURL_GLOBAL_DEFAULT);
    networkStarted = true;
}

void stopNetwork()
{
    if (!networkStarted)
        return;
    curl()->globalCleanup();
    networkStarted = false;
}

void setDownloadTimeouts(long connectMs, long totalMs)
{
    connectTimeoutMs = connectMs;
    totalTimeoutMs = totalMs;
}

void resetDownloadTimeouts() { setDownloadTimeouts(downloadConnectTimeoutMs, downloadTotalTimeoutMs); }

CacheFolder openCacheFolder()
{
    std::string base;
    // Only an absolute XDG_CACHE_HOME counts.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        base = homeFolder() + "/.cache";
    }
    // Only this last level is made: if its parent is missing, the folder below cannot be made
    // either and ends up not usable.
    makeFolder(base);
    CacheFolder folder;
    folder.path = base + "/" + cacheFolderName;
    folder.usable = makePrivateFolder(folder.path);
    return folder;
}

// Asking for the path also makes the folder or narrows its mode, and cachePathFor does the same.
std::string cacheFolder() { return openCacheFolder().path; }

std::string privatePageFolder()
{
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sumsprint-XXXXXX";
        // mkdtemp writes the chosen name into pattern, which is why pattern is returned. The
        // static keeps an empty result too, so a failure is not retried.
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    return folder;
}

std::string cachePathFor(const std::string& url)
{
    return cacheFolder() + "/" + highscore::sha1Hex(url) + cacheFileExtension;
}

CacheDownload downloadToCache(const std::string& url)
{
    CacheDownload result;
    const CacheFolder folder = openCacheFolder();
    // The same naming as cachePathFor, which would open and check the folder a second time; the
    // two must stay alike or pages will not be found again.
    result.cachePath = folder.path + "/" + highscore::sha1Hex(url) + cacheFileExtension;
    if (!folder.usable) {
        result.outcome = DownloadOutcome::cacheUnusable;
        return result;
    }
    startNetwork();
    const CurlApi* api = curl();
    // Without the library or a handle, the result keeps its default outcome, unreachable.
    CURL* handle = api ? api->easyInit() : nullptr;
    if (!handle)
        return result;
    Sink sink;
    api->easySetopt(handle, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs.
    api->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    api->easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    api->easySetopt(handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
    api->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    api->easySetopt(handle, CURLOPT_MAXREDIRS, downloadMaxRedirects);
    api->easySetopt(handle, CURLOPT_WRITEFUNCTION, storeBody);
    api->easySetopt(handle, CURLOPT_WRITEDATA, &sink);
    // Peer and host name are checked (libcurl's defaults), against the system's store.
    api->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    api->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv(testOnlyExtraCaFileVariable); ca && *ca)
        api->easySetopt(handle, CURLOPT_CAINFO, ca);  // the store's folder stays trusted
    // Only http and https, also for redirects; a library without these options is not used.
    const bool limited = api->easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
                      && api->easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // When the protocol limits cannot be set, nothing is sent; status stays 0 and the outcome is
    // unreachable.
    const CURLcode code = limited ? api->easyPerform(handle) : CURLE_UNSUPPORTED_PROTOCOL;
    long status = 0;
    // Has to be read before the handle is cleaned up.
    api->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    api->easyCleanup(handle);
    result.status = status;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        result.outcome = DownloadOutcome::certificateRefused;
        return result;
    }
    // A body cut by storeBody still counts as received. A 404 with a page is stored, a 404 without
    // one is not, and an empty 200 replaces the cache file with an empty one.
    const bool received = code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.truncated);
    if (!received || status == 0 || (status >= 400 && sink.body.empty()))
        return result;
    result.truncated = sink.truncated;
    result.stored = replaceFile(result.cachePath, sink.body);
    result.outcome = result.stored ? DownloadOutcome::stored : DownloadOutcome::unreachable;
    return result;
}

std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes)
{
    // O_NONBLOCK matters for a pipe: opening one without a writer would otherwise hang before
    // fstat can reject it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string bytes;
    std::vector<char> chunk(64 * 1024);
    while (bytes.size() < maxBytes) {
        // Never asks beyond the limit: with maxBytes 100000, a full first read of 65536 leaves
        // 34464 to ask for. A longer file is cut without notice.
        const size_t want = std::min(chunk.size(), maxBytes - bytes.size());
        const ssize_t n = read(fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

bool replaceFile(const std::string& path, std::string_view contents)
{
    // The temporary file sits in the same folder, because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, contents);
    // Closed even after a failed write, and checked before the rename because some write errors
    // are reported only here.
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
