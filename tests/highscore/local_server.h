#pragma once
// Loopback servers for the highscore client tests: a small HTTP service that records
// every request, and a listener that accepts connections and never answers.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
    std::string target;  // path and query as sent
    httplib::Params params;
};

// Answers GET /highmath.php with answer(request number from 0); records the requests.
struct LocalService {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    std::vector<RecordedRequest> requests;
    std::function<std::string(std::size_t)> answer = [](std::size_t) { return std::string("hello\r\nlast"); };
    int status = 200;

    LocalService()
    {
        server.Get("/highmath.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t no = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                no = requests.size();
                requests.push_back({req.target, req.params});
            }
            res.status = status;
            res.set_content(answer(no), "text/html");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalService()
    {
        server.stop();
        thread.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<RecordedRequest> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }
};

// A bound loopback socket. Not listening, connections to it are refused; listening,
// the kernel completes them and nobody ever reads or answers.
struct RawListener {
    int fd = -1;
    int port = 0;

    explicit RawListener(bool listening)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        if (listening)
            listen(fd, 8);
    }
    ~RawListener() { close(fd); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};
