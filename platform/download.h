#pragma once
// HTTP download into the user's cache folder (libcurl), and the file helpers of the
// local pages: bounded reads and replacement through a temporary file.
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

// Starts the network layer; only the first call in the process does anything.
void startNetwork();
// Shuts the network layer down at the end of the program, when it was started.
void stopNetwork();

// Test seam: shorter time-outs (ms); resetDownloadTimeouts restores the ones above.
void setDownloadTimeouts(long connectMs, long totalMs);
void resetDownloadTimeouts();

// $XDG_CACHE_HOME/sumsprint, else ~/.cache/sumsprint; made with mode 0700 when missing.
// The path is returned even when the folder could not be made.
std::string cacheFolder();

// The cache file of a URL: the folder above, the SHA-1 of the URL in hex, ".htm".
std::string cachePathFor(const std::string& url);

struct CacheDownload {
    std::string cachePath;   // full path of the cache file, also when the download failed
    bool stored = false;     // the answer's body is in the cache file
    bool truncated = false;  // the body was cut at downloadMaxBytes
};

// HTTP GET of url; the body of a successful answer (status below 400) replaces the
// cache file. Refused connections, time-outs and error statuses leave it untouched.
CacheDownload downloadToCache(const std::string& url);

// At most maxBytes of a regular file; nullopt when it cannot be opened or read.
std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes);

// Writes contents to a new temporary file beside path and renames it over path, so
// readers never see a half-written file and a link at path is replaced, not followed.
bool replaceFile(const std::string& path, std::string_view contents);

}  // namespace platform
