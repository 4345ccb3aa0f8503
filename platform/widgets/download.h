// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// HTTP and HTTPS download into the user's cache folder (libcurl), and the file helpers
// of the local pages: bounded reads and replacement through a temporary file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr long downloadConnectTimeoutMs = 5'000;
inline constexpr long downloadTotalTimeoutMs = 15'000;
inline constexpr std::size_t downloadMaxBytes = 1024 * 1024;  // longer answers are cut here
inline constexpr const char* cacheFolderName = "sumsprint";
inline constexpr const char* cacheFileExtension = ".htm";
inline constexpr long downloadMaxRedirects = 3;
// Names a CA file trusted besides the system's store; only the tests set it.
inline constexpr const char* testOnlyExtraCaFileVariable = "SUMSPRINT_TEST_ONLY_EXTRA_CA_FILE";

// Starts the network layer; only the first call in the process does anything.
void startNetwork();
// Shuts the network layer down at the end of the program, when it was started.
void stopNetwork();

// Test seam: shorter time-outs (ms); resetDownloadTimeouts restores the ones above.
void setDownloadTimeouts(long connectMs, long totalMs);
void resetDownloadTimeouts();

struct CacheFolder {
    std::string path;     // also when it cannot be used
    bool usable = false;  // a folder of the user's own, not a symbolic link, mode 0700
};
// $XDG_CACHE_HOME/sumsprint, else ~/.cache/sumsprint; made with mode 0700 when missing,
// narrowed to 0700 when it is the user's own with wider rights. A symbolic link, a
// folder of another user or one that cannot be made is not usable.
CacheFolder openCacheFolder();
std::string cacheFolder();  // openCacheFolder().path

// The cache file of a URL: the folder above, the SHA-1 of the URL in hex, ".htm".
std::string cachePathFor(const std::string& url);

enum class DownloadOutcome {
    stored,              // the answer's body is in the cache file
    unreachable,         // no connection, time-out, too many redirects, error status without body
    certificateRefused,  // the service's certificate did not pass the check
    cacheUnusable,       // nothing was sent: the cache folder cannot be used
};

struct CacheDownload {
    std::string cachePath;  // full path of the cache file, also when the download failed
    DownloadOutcome outcome = DownloadOutcome::unreachable;
    bool stored = false;     // outcome is stored
    long status = 0;         // HTTP status of the last answer, 0 without one
    bool truncated = false;  // the body was cut at downloadMaxBytes
};

// A download of url before anything is sent: its cache path, and cacheUnusable as the
// outcome when the cache folder cannot be used (else unreachable until it is stored).
CacheDownload cacheDownloadFor(const std::string& url);

// HTTP(S) GET of url, following at most downloadMaxRedirects redirects to http or
// https. The body of an answer, whatever its status, replaces the cache file; an error
// status without a body, a failed connection or a time-out leave it untouched.
// Certificates are checked against the system's store.
CacheDownload downloadToCache(const std::string& url);

// A private folder of this process for pages that cannot go into the cache folder
// (made once with mode 0700 in the temporary folder); empty when it cannot be made.
std::string privatePageFolder();

// At most maxBytes of a regular file; nullopt when it cannot be opened or read, or is
// not a regular file (devices and pipes are never read; opening never blocks).
std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes);

// Writes contents to a new temporary file beside path and renames it over path, so
// readers never see a half-written file and a link at path is replaced, not followed.
bool replaceFile(const std::string& path, std::string_view contents);

}  // namespace platform
