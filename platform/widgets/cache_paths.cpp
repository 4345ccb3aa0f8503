// SPDX-License-Identifier: GPL-3.0-or-later
// Where a download's answer goes: one cache file per URL in the cache folder, on the
// desktop and in the browser alike.
#include "platform/widgets/download.h"

#include "protocol/protocol.h"

namespace platform {
namespace {

std::string cachePathIn(const CacheFolder& folder, const std::string& url)
{
    return folder.path + "/" + highscore::sha1Hex(url) + cacheFileExtension;
}

}  // namespace

std::string cacheFolder() { return openCacheFolder().path; }

std::string cachePathFor(const std::string& url) { return cachePathIn(openCacheFolder(), url); }

CacheDownload cacheDownloadFor(const std::string& url)
{
    const CacheFolder folder = openCacheFolder();
    CacheDownload result;
    result.cachePath = cachePathIn(folder, url);
    if (!folder.usable)
        result.outcome = DownloadOutcome::cacheUnusable;
    return result;
}

}  // namespace platform
