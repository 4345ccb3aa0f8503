// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Loopback servers for the highscore client tests, on plain sockets: a small HTTP (or
// HTTPS) service that records every request and answers as the test tells it, also
// badly (any status with or without a body, redirects, delays); a listener that
// accepts connections and never answers; one whose connections never complete.
#include "protocol/protocol.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What parse() makes of one request head. A request without a query has no params, and a malformed
// request line leaves both fields empty.
struct RecordedRequest {
    std::string target;                           // path and query as sent
    // A multimap, so that a name sent twice keeps both values.
    std::multimap<std::string, std::string> params;  // query values, percent-decoded
};

// The length header is computed from body, so an empty body is a complete answer of length zero
// and not a broken one.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
};

// A self-signed certificate for 127.0.0.1, made with openssl in a temporary folder.
struct TestCertificate {
    // Deleted with the object, so the object has to outlive every use of the two files, including
    // the client's reading of the CA file.
    std::filesystem::path folder;
    std::string certFile;  // also the CA file that makes it trusted
    std::string keyFile;
    bool made = false;

    TestCertificate()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sumsprint-tls-XXXXXX").string();
        // Leaves made false and the paths empty; a test has to check made before using them.
        if (!mkdtemp(pattern.data()))
            return;
        folder = pattern;
        certFile = (folder / "cert.pem").string();
        keyFile = (folder / "key.pem").string();
        // The address is given as an alternative name of type IP because clients match a numeric
        // host against that. -nodes leaves the key without a passphrase, which lets the server
        // load it unattended. The paths are quoted for the shell.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                    " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                    " -keyout '" + keyFile + "' -out '" + certFile + "' >/dev/null 2>&1";
        // True when the command ran and exited with zero; a missing openssl program also ends up
        // as false.
        made = std::system(command.c_str()) == 0;
    }
    ~TestCertificate()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Returns the descriptor, which the caller has to close, and stores the chosen port in port. A
// negative backlog leaves the socket bound but not listening, whereas 0 does listen.
inline int loopbackSocket(int backlog, int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    // The port stays zero, so bind() picks a free one and getsockname() reads it back. Tests can
    // thus run side by side without agreeing on ports.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (backlog >= 0)
        listen(fd, backlog);
    return fd;
}

// Serves one connection at a time on 127.0.0.1 until destroyed.
struct LocalService {
    static constexpr std::size_t maxRequestBytes = 64 * 1024;
    static constexpr int ioTimeoutMs = 2'000;

    int port = 0;
    int status = 200;
    // Gets the number of the request, counted from 0. Like reply, status and delay it is read on
    // the service thread without the lock, so a test sets it before the first request.
    std::function<std::string(std::size_t)> answer = [](std::size_t) { return std::string("hello\r\nlast"); };
    // When set, answers instead of status and answer.
    std::function<Reply(std::size_t, const RecordedRequest&)> reply;
    std::chrono::milliseconds delay{0};  // before the answer is sent

    // The certificate files are loaded here and tls is not kept. The context, the socket and the
    // pipe have to be ready before the thread starts, since run() uses them from its first step.
    explicit LocalService(const TestCertificate* tls = nullptr)
    {
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx_, tls->certFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, tls->keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        fd_ = loopbackSocket(16, port);
        pipe(wake_);
        thread_ = std::thread([this] { run(); });
    }
    ~LocalService()
    {
        // One byte in the pipe ends the endless poll() in run(). The descriptors are closed after
        // the join, so the thread cannot wait on a closed or reused number; the join also waits
        // for a request still being served.
        const char b = 0;
        write(wake_[1], &b, 1);
        thread_.join();
        close(fd_);
        close(wake_[0]);
        close(wake_[1]);
        if (ctx_)
            SSL_CTX_free(ctx_);
    }
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& target) const
    {
        // The presence of the TLS context decides the scheme, so tests can use url() alike for
        // both kinds of service.
        return std::string(ctx_ ? "https://" : "http://") + host() + target;
    }
    // Returns a copy made under the lock, so the test can read it while the service thread records
    // more.
    std::vector<RecordedRequest> taken()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::size_t handshakesFailed()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return handshakesFailed_;
    }

private:
    int fd_ = -1;
    // A pipe whose read end is polled beside the listening socket; it exists to wake the thread
    // for shutdown.
    int wake_[2] = {-1, -1};
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    // Shared with the test's thread and guarded by lock_, as is handshakesFailed_.
    std::vector<RecordedRequest> requests_;
    std::size_t handshakesFailed_ = 0;

    void run()
    {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // An interrupted poll() is simply tried again.
            if (poll(fds, 2, -1) < 0)
                continue;
            // Checked before the socket, so a shutdown wins over a connection that arrives at the
            // same time.
            if (fds[1].revents)
                return;
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            // Keeps a client that goes silent from holding up the single thread and the join in
            // the destructor. The division yields whole seconds: 2'000 gives 2.
            timeval tv{ioTimeoutMs / 1000, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            // Serving happens in this thread, so further clients wait in the listen queue of 16
            // until this one is done.
            serve(conn);
            close(conn);
        }
    }

    // Does the TLS handshake if there is a context, reads the request head, records it and then
    // answers. The connection itself is left for run() to close.
    void serve(int conn)
    {
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            // Fails when the client turns the certificate down. It is counted apart, and no
            // request is recorded for it.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                std::lock_guard<std::mutex> guard(lock_);
                ++handshakesFailed_;
                return;
            }
        }
        // Gives the plain and the TLS read the same shape: a positive result is a byte count,
        // anything else means the end or an error.
        auto receive = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(conn, buf, static_cast<size_t>(n))); };
        auto send = [&](const std::string& bytes) {
            std::size_t done = 0;
            // A write may take just part of the bytes, so the rest is sent in further rounds.
            while (done < bytes.size()) {
                const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                  : static_cast<int>(write(conn, bytes.data() + done, bytes.size() - done));
                if (n <= 0)
                    return;
                done += static_cast<std::size_t>(n);
            }
        };
        std::string head;
        char buf[4096];
        // The blank line that ends the head can be split between two reads, so the whole text so
        // far is searched each time. The size limit ends the loop for a client that does not send
        // one.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < maxRequestBytes) {
            const int n = receive(buf, sizeof buf);
            if (n <= 0)
                break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // A head left incomplete by a hang-up, a time-out or the size limit is neither recorded
        // nor answered.
        if (head.find("\r\n\r\n") != std::string::npos) {
            RecordedRequest req = parse(head);
            std::size_t no = 0;
            {
                // Recorded before the answer goes out, so a client that has its answer can rely on
                // taken() containing the request. The size before the push is the request's
                // number, 0 for the first.
                std::lock_guard<std::mutex> guard(lock_);
                no = requests_.size();
                requests_.push_back(req);
            }
            // Called outside the lock, so a reply may itself call taken() without a deadlock.
            const Reply r = reply ? reply(no, req) : Reply{status, answer(no), {}};
            std::this_thread::sleep_for(delay);
            // The reason phrase is the same for any status. "Connection: close" matches run(),
            // which closes after a single answer.
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Answer\r\nContent-Type: text/html\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
            for (const auto& [name, value] : r.headers)
                out += name + ": " + value + "\r\n";
            out += "\r\n" + r.body;
            send(out);
        }
        if (ssl) {
            // Sends the TLS closing notice, so that the client can tell a finished answer from a
            // connection that broke off.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    // Takes the target from between the first two spaces and splits its query:
    // "name=TOP|10&mode=1" yields name with "TOP|10" and mode with "1". The target itself keeps
    // its raw form.
    static RecordedRequest parse(const std::string& head)
    {
        RecordedRequest req;
        const std::size_t sp1 = head.find(' ');
        const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos)
            return req;
        req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::size_t q = req.target.find('?');
        if (q == std::string::npos)
            return req;
        // A view into req.target, so the target must stay unchanged while the loop runs.
        std::string_view query = std::string_view(req.target).substr(q + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            // Without an equals sign the whole piece is the key and the value is empty.
            const std::string_view key = pair.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            const auto decoded = highscore::percentDecode(value);
            // A value that cannot be decoded is kept as it was sent, so the test still sees it.
            req.params.emplace(std::string(key), decoded ? *decoded : std::string(value));
            if (amp == std::string_view::npos)
                break;
            query.remove_prefix(amp + 1);
        }
        return req;
    }
};

// A bound loopback socket. Not listening, connections to it are refused; listening,
// the kernel completes them and nobody ever reads or answers.
struct RawListener {
    int fd = -1;
    int port = 0;

    // A backlog of 8 lets the kernel finish handshakes without any accept(); -1 leaves out
    // listen() altogether.
    explicit RawListener(bool listening) { fd = loopbackSocket(listening ? 8 : -1, port); }
    ~RawListener() { close(fd); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A listener whose queue of completed connections is full and never drained: the
// kernel drops further connection attempts, so they never complete.
struct UnconnectableListener {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;

    UnconnectableListener()
    {
        // Linux accepts one connection more than the backlog, so with 0 a single waiting
        // connection fills the queue.
        fd = loopbackSocket(0, port);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // The first connection takes the one place; the second covers the case that there is still
        // room.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, because connect() on a full queue would otherwise hold up the
            // constructor.
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // Kept open for the life of the object, since they are what occupies the queue.
            fillers.push_back(c);
        }
        // The connects run in the background; the pause lets them settle before a test tries its
        // own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~UnconnectableListener()
    {
        for (int c : fillers)
            close(c);
        close(fd);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};
