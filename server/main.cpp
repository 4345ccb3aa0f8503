// SPDX-License-Identifier: GPL-3.0-or-later
// sumsprint-highscore: the highscore service of the game.
#include "server/admin/admin.h"
#include "server/http/http.h"
#include "server/ops/http_log.h"
#include "server/options.h"
#include "server/service.h"
#include "server/store/store.h"

#include <csignal>
#include <ctime>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <cstdlib>
#include <thread>

namespace {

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
    if (!server::openStore(store, dbPath, options.dbConnections, error)) {
        fail("cannot open database " + shownDb + ": " + server::withoutPasswords(error, dbPath));
        return 1;
    }

    server::Service service;
    service.store = &store;
    service.uploadsPerMinute = options.uploadsPerMinute;
    service.proxies = options.trustedProxies;
    service.metricsPublic = options.metricsPublic;
    service.metrics.startUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    server::HttpSettings settings;
    settings.host = options.host;
    settings.port = options.port;
    settings.ioThreads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    settings.storeThreads = options.storeThreads;
    settings.maxConnections = options.maxConnections;
    settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    server::HttpServer http;
    if (!server::listenHttp(http, service, settings, error)) {
        fail("cannot listen on " + hostPort(options.host, options.port) + ": " + error);
        server::closeStore(store);
        return 1;
    }
    server::startLog();
    server::logLine(std::string(server::programName) + " " + SUMSPRINT_SERVER_VERSION + " listening on "
                    + hostPort(options.host, http.port) + ", database " + shownDb);

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server::stopHttp(http);
    });
    const bool storeDone = server::runHttp(http);  // returns once stopped and every connection closed
    stopper.join();
    if (!storeDone) {
        // Threads are still inside database calls: nothing may be torn down under them.
        server::logLine(std::string(server::programName) + " stopped");
        server::stopLog();
        std::_Exit(0);
    }
    server::closeStore(store);
    server::logLine(std::string(server::programName) + " stopped");
    server::stopLog();
    return 0;
}
