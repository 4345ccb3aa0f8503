// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/download.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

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

CacheDownload downloadToCache(const std::string& url)
{
    CacheDownload result = cacheDownloadFor(url);
    if (result.outcome == DownloadOutcome::cacheUnusable)
        return result;
    startNetwork();
    const CurlApi* api = curl();
    CURL* handle = api ? api->easyInit() : nullptr;
    if (!handle)
        return result;
    Sink sink;
    api->easySetopt(handle, CURLOPT_URL, url.c_str());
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
    const CURLcode code = limited ? api->easyPerform(handle) : CURLE_UNSUPPORTED_PROTOCOL;
    long status = 0;
    api->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    api->easyCleanup(handle);
    result.status = status;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        result.outcome = DownloadOutcome::certificateRefused;
        return result;
    }
    const bool received = code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.truncated);
    if (!received || status == 0 || (status >= 400 && sink.body.empty()))
        return result;
    result.truncated = sink.truncated;
    result.stored = replaceFile(result.cachePath, sink.body);
    result.outcome = result.stored ? DownloadOutcome::stored : DownloadOutcome::unreachable;
    return result;
}

}  // namespace platform
