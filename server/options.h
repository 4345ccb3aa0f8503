// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The service's command line.
#include "server/http/http.h"
#include "server/ops/http_log.h"
#include "server/ops/proxy.h"
#include "server/store/store.h"
#include "server/site/site.h"
#include "server/site/webroot.h"

#include <string>

namespace server {

inline constexpr int defaultPort = 8080;
inline constexpr int maxThreads = 4096;          // I/O threads, and store threads
inline constexpr int maxConnectionsLimit = 1000000;
inline constexpr int defaultUploadsPerMinute = 10;
inline constexpr int maxDbConnections = 1000;

struct Options {
    std::string host = "127.0.0.1";
    int port = defaultPort;
    std::string dbPath;  // a file path or a postgresql:// URI; empty: the default file under the user's data folder
    int threads = 0;       // I/O threads; 0: one per core
    int storeThreads = defaultStoreThreads;  // threads that wait for the database
    int maxConnections = defaultMaxConnections;
    int maxConnectionsPerAddress = defaultMaxConnectionsPerAddress;  // 0: no cap
    int uploadsPerMinute = defaultUploadsPerMinute;  // per client address; 0: no limit
    int dbConnections = defaultDbConnections;  // PostgreSQL connections at most
    TrustedProxies trustedProxies;             // --trusted-proxy, repeatable
    bool metricsPublic = false;                // /healthz and /metrics for everyone
    std::string webRoot;    // the browser game's folder; empty: the installed one, if there is one
    int webRootMaxMiB = static_cast<int>(defaultWebRootMaxMiB);  // what the web root's files may hold together
    std::string siteUrl;                       // --site-url: the site's canonical scheme and host
    int siteBuilds = defaultSiteBuildSlots();  // site answers built from the database at once
    int siteBuildWaitMs = static_cast<int>(siteBuildQueueWait.count());  // for a build turn, then 503
    bool help = false;
    bool version = false;
};

// Fills `out` from argv; on a bad argument returns false with a one-line message.
bool parseOptions(int argc, char** argv, Options& out, std::string& error);
// The web root an installed service serves by default: share/sumsprint-highscore/web
// beside the program's bin folder (empty when the program's path is unknown).
std::string defaultWebRoot();
std::string usageText();
std::string versionText();

}  // namespace server
