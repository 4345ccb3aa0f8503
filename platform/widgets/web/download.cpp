// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads in the browser: a GET by fetch to the origin that served the page, with
// exactly the path and query bytes the desktop sends; the answer goes into the cache
// folder of the program's in-memory file system, where the local pages are built as
// on the desktop.
#include "platform/widgets/download.h"

#include <emscripten.h>

#include <string>
#include <vector>

namespace platform {
namespace {

long totalTimeoutMs = downloadTotalTimeoutMs;

// "/highmath.php?..." of "http://host:port/highmath.php?...": the page's own origin
// answers, whatever host the program was built with.
std::string pathOf(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return start == std::string::npos ? "/" : url.substr(start);
}

}  // namespace

EM_ASYNC_JS(int, webFetch, (const char* path, int maxBytes, int timeoutMs), {
    return await Module.web.fetch(UTF8ToString(path), maxBytes, timeoutMs);
});

void startNetwork() {}
void stopNetwork() {}

void setDownloadTimeouts(long, long totalMs) { totalTimeoutMs = totalMs; }
void resetDownloadTimeouts() { totalTimeoutMs = downloadTotalTimeoutMs; }

CacheDownload downloadToCache(const std::string& url)
{
    CacheDownload result = cacheDownloadFor(url);
    if (result.outcome == DownloadOutcome::cacheUnusable)
        return result;
    const int size = webFetch(pathOf(url).c_str(), static_cast<int>(downloadMaxBytes), static_cast<int>(totalTimeoutMs));
    if (size < 0)
        return result;
    std::vector<char> body(static_cast<std::size_t>(size));
    const int status = EM_ASM_INT({
        var b = Module.web.lastBody;
        HEAPU8.set(b.bytes, $0);
        Module.web.lastTruncated = b.truncated;
        return b.status;
    }, body.data());
    result.status = status;
    result.truncated = EM_ASM_INT({ return Module.web.lastTruncated ? 1 : 0; }) != 0;
    if (status == 0 || (status >= 400 && body.empty()))
        return result;
    result.stored = replaceFile(result.cachePath, std::string_view(body.data(), body.size()));
    result.outcome = result.stored ? DownloadOutcome::stored : DownloadOutcome::unreachable;
    return result;
}

}  // namespace platform
