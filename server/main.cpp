// sumsprint-highscore: the highscore service of the game.
#include "server/admin.h"
#include "server/options.h"
#include "server/service.h"
#include "server/store.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <thread>

namespace {

constexpr auto stopPollInterval = std::chrono::milliseconds(1);

void fail(const std::string& message) { std::fprintf(stderr, "%s: %s\n", server::programName, message.c_str()); }

std::string hostPort(const std::string& host, int port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Empty when the host resolves, else why not.
std::string resolveProblem(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (result)
        freeaddrinfo(result);
    return rc == 0 ? std::string() : gai_strerror(rc);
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

    server::Store store;
    const std::string shownDb = server::shownLocation(dbPath);
    if (!server::openStore(store, dbPath, options.dbConnections, error)) {
        fail("cannot open database " + shownDb + ": " + server::withoutPasswords(error, dbPath));
        return 1;
    }

    server::Service service;
    service.store = &store;
    service.uploadsPerMinute = options.uploadsPerMinute;
    httplib::Server http;
    server::setUpServer(http, service, options.threads);

    if (const std::string problem = resolveProblem(options.host, options.port); !problem.empty()) {
        fail("cannot listen on " + hostPort(options.host, options.port) + ": " + problem);
        server::closeStore(store);
        return 1;
    }
    errno = 0;
    int port = options.port;
    if (port == 0)
        port = http.bind_to_any_port(options.host);
    else if (!http.bind_to_port(options.host, port))
        port = -1;
    if (port < 0) {
        const int why = errno;
        fail("cannot listen on " + hostPort(options.host, options.port) + ": "
             + (why ? std::strerror(why) : "the address cannot be bound"));
        server::closeStore(store);
        return 1;
    }
    server::logLine(std::string(server::programName) + " " + SUMSPRINT_SERVER_VERSION + " listening on "
                    + hostPort(options.host, port) + ", database " + shownDb);

    std::atomic<bool> listenEnded{false};
    std::atomic<bool> stopRequested{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (listenEnded)
            return;
        stopRequested = true;
        // stop() only acts on a running server: wait until the accept loop has begun.
        while (!http.is_running() && !listenEnded)
            std::this_thread::sleep_for(stopPollInterval);
        http.stop();
    });

    const bool listened = http.listen_after_bind();  // returns when stopped, after the workers finished
    listenEnded = true;
    if (!stopRequested)
        pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the waiting thread
    stopper.join();
    server::closeStore(store);
    if (!listened && !stopRequested) {
        fail("the listening socket failed");
        return 1;
    }
    server::logLine(std::string(server::programName) + " stopped");
    return 0;
}
