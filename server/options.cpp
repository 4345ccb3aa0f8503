// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/options.h"

#include <charconv>
#include <filesystem>
#include <unistd.h>
#include <string_view>

namespace server {
namespace {

bool parseInt(std::string_view text, int low, int high, int& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    unsigned v = 0;  // unsigned: from_chars takes no sign; nine digits fit an int
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || static_cast<int>(v) < low || static_cast<int>(v) > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

// HOST:PORT, with an IPv6 host in brackets.
bool parseListen(std::string_view text, std::string& host, int& port)
{
    std::string_view h;
    std::string_view p;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.find(':') != std::string_view::npos)
            return false;
    }
    if (h.empty() || !parseInt(p, 0, 65535, port))
        return false;
    host = std::string(h);
    return true;
}

}  // namespace

namespace {

// "http://" or "https://", then a host of letters, digits, dots and dashes and perhaps ":PORT".
bool validSiteUrl(std::string_view url)
{
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    if (rest.empty() || rest.size() > 253)
        return false;
    bool port = false;
    for (char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (c == ':' && !port)
            port = true;
        else if (!ok || (port && (c < '0' || c > '9')))
            return false;
    }
    return rest.front() != ':' && rest.back() != ':';
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& out, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = "option " + std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto takePath = [&](std::string& path) {
            if (!takeValue())
                return false;
            if (value.empty()) {
                error = "bad " + std::string(arg) + " value: the path is empty";
                return false;
            }
            path = std::string(value);
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--version") {
            out.version = true;
        } else if (arg == "--listen") {
            if (!takeValue())
                return false;
            if (!parseListen(value, out.host, out.port)) {
                error = "bad --listen value '" + std::string(value) + "' (expected HOST:PORT)";
                return false;
            }
        } else if (arg == "--db") {
            if (!takePath(out.dbPath))
                return false;
        } else if (arg == "--threads" || arg == "--store-threads") {
            if (!takeValue())
                return false;
            if (!parseInt(value, 1, maxThreads, arg == "--threads" ? out.threads : out.storeThreads)) {
                error = "bad " + std::string(arg) + " value '" + std::string(value) + "' (expected 1 to "
                      + std::to_string(maxThreads) + ")";
                return false;
            }
        } else if (arg == "--max-connections" || arg == "--max-connections-per-address") {
            if (!takeValue())
                return false;
            const bool total = arg == "--max-connections";
            if (!parseInt(value, total ? 1 : 0, maxConnectionsLimit, total ? out.maxConnections : out.maxConnectionsPerAddress)) {
                error = "bad " + std::string(arg) + " value '" + std::string(value) + "' (expected " + (total ? "1" : "0")
                      + " to " + std::to_string(maxConnectionsLimit) + ")";
                return false;
            }
        } else if (arg == "--db-connections") {
            if (!takeValue())
                return false;
            if (!parseInt(value, 1, maxDbConnections, out.dbConnections)) {
                error = "bad --db-connections value '" + std::string(value) + "' (expected 1 to "
                      + std::to_string(maxDbConnections) + ")";
                return false;
            }
        } else if (arg == "--site-builds" || arg == "--site-build-wait-ms") {
            if (!takeValue())
                return false;
            const bool slots = arg == "--site-builds";
            const int high = slots ? maxSiteBuildSlots : static_cast<int>(maxSiteBuildQueueWait.count());
            if (!parseInt(value, slots ? 1 : 0, high, slots ? out.siteBuilds : out.siteBuildWaitMs)) {
                error = "bad " + std::string(arg) + " value '" + std::string(value) + "' (expected " + (slots ? "1" : "0")
                      + " to " + std::to_string(high) + ")";
                return false;
            }
        } else if (arg == "--uploads-per-minute") {
            if (!takeValue())
                return false;
            if (!parseInt(value, 0, 1000000, out.uploadsPerMinute)) {
                error = "bad --uploads-per-minute value '" + std::string(value) + "' (expected 0 to 1000000)";
                return false;
            }
        } else if (arg == "--trusted-proxy") {
            if (!takeValue())
                return false;
            AddressRange range;
            std::string why;
            if (!parseAddressRange(value, range, why)) {
                error = "bad --trusted-proxy value '" + std::string(value) + "': " + why;
                return false;
            }
            out.trustedProxies.ranges.push_back(range);
        } else if (arg == "--web-root") {
            if (!takePath(out.webRoot))
                return false;
        } else if (arg == "--web-root-max-mib") {
            if (!takeValue())
                return false;
            if (!parseInt(value, 1, static_cast<int>(maxWebRootMiB), out.webRootMaxMiB)) {
                error = "bad --web-root-max-mib value '" + std::string(value) + "' (expected 1 to "
                      + std::to_string(maxWebRootMiB) + ")";
                return false;
            }
        } else if (arg == "--metrics-public") {
            out.metricsPublic = true;
        } else if (arg == "--site-url") {
            if (!takeValue())
                return false;
            if (!validSiteUrl(value)) {
                error = "bad --site-url value '" + std::string(value) + "' (expected http:// or https:// and a host, no path)";
                return false;
            }
            out.siteUrl = std::string(value);
        } else {
            error = "unknown argument '" + std::string(arg) + "' (see --help)";
            return false;
        }
        if (hasValue && (arg == "--help" || arg == "-h" || arg == "--version" || arg == "--metrics-public")) {
            error = "option " + std::string(arg) + " takes no value";
            return false;
        }
    }
    return true;
}

std::string defaultWebRoot()
{
    std::string program(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", program.data(), program.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= program.size())
        return {};
    program.resize(static_cast<std::size_t>(n));
    return (std::filesystem::path(program).parent_path() / packagedWebRoot).lexically_normal().string();
}

std::string usageText()
{
    return std::string("Usage: ") + programName + " [options]\n"
           "The highscore service of Brindle's SumSprint.\n"
           "\n"
           "  --listen HOST:PORT          address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
           "  --db PATH|URI               score database: an SQLite file (default\n"
           "                              $XDG_DATA_HOME/sumsprint-highscore/scores.db, else\n"
           "                              ~/.local/share/sumsprint-highscore/scores.db), or a PostgreSQL\n"
           "                              postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE URI shared by\n"
           "                              any number of services\n"
           "  --db-connections N          PostgreSQL connections at most (default 16)\n"
           "  --threads N                 I/O threads (default: one per core)\n"
           "  --store-threads N           threads that wait for the database for reads, and as many for\n"
           "                              uploads (waiting together, they share one commit; default "
               + std::to_string(defaultStoreThreads) + ")\n"
           "  --max-connections N         open connections at most (default " + std::to_string(defaultMaxConnections) + ")\n"
           "  --max-connections-per-address N\n"
           "                              open connections per client address (IPv6: per /64) at most\n"
           "                              (default " + std::to_string(defaultMaxConnectionsPerAddress) + "; 0: no cap)\n"
           "  --uploads-per-minute N      uploads allowed per client address and minute (default 10; 0: no limit)\n"
           "  --site-builds N             site answers built from the database at once (default: half the\n"
           "                              cores, here " + std::to_string(defaultSiteBuildSlots()) + "); more wait for a turn\n"
           "  --site-build-wait-ms MS     how long a site request waits for a build turn before it is answered\n"
           "                              503 with Retry-After (default " + std::to_string(siteBuildQueueWait.count()) + ")\n"
           "  --trusted-proxy ADDR|CIDR   a reverse proxy whose X-Forwarded-For names the client (repeatable;\n"
           "                              IPv4 or IPv6); from other peers the header is ignored\n"
           "  --metrics-public            answer /healthz and /metrics to everyone (default: loopback and\n"
           "                              trusted proxies only)\n"
           "  --web-root DIR              the browser game's web build, served at /play (default: the\n"
           "                              installed one, " + std::string(packagedWebRoot) + " from the\n"
           "                              program's folder, when it is there)\n"
           "  --web-root-max-mib N        what the web root's files may hold together, in MiB (default "
           + std::to_string(defaultWebRootMaxMiB) + ")\n"
           "  --site-url URL              scheme and host the site is reached under (https://scores.example.org),\n"
           "                              for its canonical links; without it pages carry none\n"
           "  --help                      show this text\n"
           "  --version                   show the version\n"
           "\n"
           "  " + std::string(programName) + " admin --db PATH|URI COMMAND ...\n"
           "                              lists, removes and blocks entries and backs the database up\n"
           "                              beside running services (admin --help lists the commands)\n"
           "\n"
           "SIGINT or SIGTERM stops accepting, lets the requests under way finish and ends the service\n"
           "within 5 s; SIGHUP is ignored.\n";
}

std::string versionText() { return std::string(programName) + " " + SUMSPRINT_SERVER_VERSION + "\n"; }

}  // namespace server
