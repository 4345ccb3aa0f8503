// SPDX-License-Identifier: GPL-3.0-or-later
// sumsprint-highscore: the highscore service of the game.
#include "server/admin/admin.h"
#include "server/http/http.h"
#include "server/ops/http_log.h"
#include "server/options.h"
#include "server/service.h"
#include "server/store/boards.h"
#include "server/store/store.h"
#include "server/site/webroot.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

// How long a stop waits for the start's warm-up reads to end.
constexpr std::chrono::seconds warmUpStopWait{2};

void fail(const std::string& message) { std::fprintf(stderr, "%s: %s\n", server::programName, message.c_str()); }

std::string hostPort(const std::string& host, int port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Every connection takes a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The browser game: the named web root, which must load, or else the installed one if
// there is one. False with a reason; `shown` says what the log is to say.
bool loadBrowserGame(const server::Options& options, server::Service& service, std::string& shown, std::string& error)
{
    std::string folder = options.webRoot;
    if (folder.empty()) {
        folder = server::defaultWebRoot();
        std::error_code ec;
        if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
            shown = "no browser game (no web root at " + (folder.empty() ? std::string("?") : folder) + ")";
            return true;
        }
    }
    auto root = std::make_shared<server::WebRoot>();
    const std::size_t maxBytes = static_cast<std::size_t>(options.webRootMaxMiB) << 20;
    if (!server::loadWebRoot(folder, maxBytes, *root, error))
        return false;
    shown = "browser game from " + root->folder + " (" + std::to_string(root->files.size()) + " files, "
          + std::to_string(root->readBytes / 1024) + " KiB read, " + std::to_string(root->heldBytes / 1024)
          + " KiB held)";
    service.web = std::move(root);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "admin")
        return server::runAdmin(argc - 1, argv + 1);
    server::Options options;
    std::string error;
    if (!server::parseOptions(argc, argv, options, error)) {
        fail(error);
        return 2;
    }
    if (options.help) {
        std::fputs(server::usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(server::versionText().c_str(), stdout);
        return 0;
    }
    const std::string dbPath = options.dbPath.empty() ? server::defaultDbPath() : options.dbPath;

    // Signals go to the one thread that waits for them; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the service
    std::signal(SIGHUP, SIG_IGN);   // nothing to reload; a closed terminal must not end it
    raiseDescriptorLimit();

    server::Store store;
    const std::string shownDb = server::shownLocation(dbPath);
    server::Service service;
    service.store = &store;
    service.storeReady.store(false);  // answered 503 until the store is open
    service.uploadsPerMinute = options.uploadsPerMinute;
    service.proxies = options.trustedProxies;
    service.metricsPublic = options.metricsPublic;
    service.siteUrl = options.siteUrl;
    service.buildSlots = options.siteBuilds;
    service.buildQueueWait = std::chrono::milliseconds(options.siteBuildWaitMs);
    service.metrics.startUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    std::string browserGame;
    if (!loadBrowserGame(options, service, browserGame, error)) {
        fail("cannot serve the browser game: " + error);
        server::closeStore(store);
        return 1;
    }
    server::HttpSettings settings;
    settings.host = options.host;
    settings.port = options.port;
    settings.ioThreads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    settings.storeThreads = options.storeThreads;
    settings.maxConnections = options.maxConnections;
    settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    server::HttpServer http;
    // The port opens at once; the store opens beside it (a migration or reading a large
    // file takes a while), and a stop signal meanwhile ends the process without waiting.
    if (!server::listenHttp(http, service, settings, error)) {
        fail("cannot listen on " + hostPort(options.host, options.port) + ": " + error);
        return 1;
    }
    server::startLog();
    std::atomic<bool> openFailed{false};
    std::atomic<bool> warming{true};  // the opener is still in the store (opening or warming up)
    std::string openError;
    std::thread opener([&] {
        std::string why;
        if (!server::openStore(store, dbPath, options.dbConnections, why)) {
            openError = "cannot open database " + shownDb + ": " + server::withoutPasswords(why, dbPath);
            openFailed.store(true);
            server::stopHttp(http);
            return;
        }
        service.storeReady.store(true, std::memory_order_release);
        server::logLine(std::string(server::programName) + " " + SUMSPRINT_SERVER_VERSION + " listening on "
                        + hostPort(options.host, http.port) + ", database " + shownDb + ", " + browserGame);
        // Served already: the site's reads run once beside the first requests, so that their
        // statements are ready on the connections the first visitors get. A failure here is
        // met again, and reported, by the request that meets it.
        std::string ignored;
        server::warmUpReads(store, ignored);
        warming.store(false);
    });

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server::stopHttp(http);
    });
    const bool storeDone = server::runHttp(http);  // returns once stopped and every connection closed
    if (openFailed.load()) {
        opener.join();
        pthread_kill(stopper.native_handle(), SIGTERM);  // wakes its wait
        stopper.join();
        server::stopLog();
        fail(openError);
        return 1;
    }
    stopper.join();
    if (!service.storeReady.load()) {
        // Stopped while the store still opens: its transaction is left to the database
        // to roll back, and nothing is torn down under the opening thread.
        server::logLine(std::string(server::programName) + " stopped while opening the database");
        server::stopLog();
        std::_Exit(0);
    }
    // The warm-up's reads end by themselves within ms; a database that stopped answering
    // must not hold the stop for longer than warmUpStopWait, nor add to the wait the
    // store calls of requests already had.
    for (const auto until = std::chrono::steady_clock::now() + warmUpStopWait;
         storeDone && warming.load() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!storeDone || warming.load()) {
        // Threads are still inside database calls: nothing may be torn down under them.
        server::logLine(std::string(server::programName) + " stopped");
        server::stopLog();
        std::_Exit(0);
    }
    opener.join();
    server::closeStore(store);
    server::logLine(std::string(server::programName) + " stopped");
    server::stopLog();
    return 0;
}
