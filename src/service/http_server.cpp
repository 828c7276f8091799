#include "http_server.h"

#include "catalogue.h"
#include "connection.h"
#include "error.h"
#include "list_handler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovimo {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The system's most: a burst of clients is taken in at once instead of waiting to send their
// connection requests again (1 s, then 3 s) while a short queue is full.
constexpr int kBacklog = SOMAXCONN;
// Threads waiting in accept, per listening socket: at start; the fewest before another starts (so
// a new connection rarely waits for a thread to start); the most (beyond, a thread that has
// served ends). A thread that has served waits for the next connection rather than ending, up to
// as many as the default descriptor limit lets connections be open: under steady load a thread
// started and ended per connection costs more than serving the list. Idle ones end over time.
constexpr int kFirstAccepters = 4;
constexpr int kSpareAccepters = 2;
constexpr int kMaxAccepters = 1024;
// A thread beyond the first few that has waited in accept this long ends.
constexpr auto kIdleThreadTime = std::chrono::seconds(10);
// After an answer to a client that may still be sending, its bytes are read and dropped this long
// so that closing does not reset the connection before the answer has arrived.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Stop waits this long for connection threads once their sockets are shut down.
constexpr auto kStopWait = std::chrono::seconds(5);

// Signals the connection threads must never take: a vanished client shows as EPIPE, and the
// program's own shutdown signals go to its main thread.
void BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Connection threads are throughput work. As batch threads they do not preempt, when a client
// wakes them, whatever is running (the window's thread, a client on this machine): it halves the
// thread switches per request. Their share of the processors stays the same.
void AsBatchThread() {
#if defined(SCHED_BATCH)
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
#endif
}

// A SIGPIPE left pending by a blocked send is taken away, so it never reaches anyone later.
void ClearPendingSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The textual form of one end of a connection (`end`: getsockname or getpeername); an IPv4
// client reaching an IPv6 socket shows as IPv4. `none` when it cannot be had.
std::string AddressOf(int fd, int (*end)(int, sockaddr*, socklen_t*), const char* none) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = "";
    if (end(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return none;
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a6, text, sizeof text);
        }
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text,
                    sizeof text);
    }
    return text;
}

class SocketTransport final : public Transport {
public:
    SocketTransport(int fd, std::chrono::milliseconds sendTimeout)
        : fd_(fd), sendTimeout_(sendTimeout) {}

    long Receive(char* buf, size_t size, Clock::time_point deadline) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, size, 0);
            if (n >= 0) {
                return static_cast<long>(n);
            }
            if (errno != EINTR && (errno != EAGAIN || !Wait(POLLIN, deadline))) {
                return -1;
            }
        }
    }

    bool Send(std::string_view head, std::string_view body, bool more) override {
        iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                        {const_cast<char*>(body.data()), body.size()}};
        size_t first = 0;
        while (first < 2) {
            if (iov[first].iov_len == 0) {
                ++first;
                continue;
            }
            msghdr msg{};
            msg.msg_iov = iov + first;
            msg.msg_iovlen = 2 - first;
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0) {
                if (errno != EINTR && (errno != EAGAIN || !Wait(POLLOUT, SendDeadline()))) {
                    return false;
                }
                continue;
            }
            sent_ += static_cast<uint64_t>(n);
            size_t sent = static_cast<size_t>(n);
            for (; first < 2 && sent >= iov[first].iov_len; ++first) {
                sent -= iov[first].iov_len;
            }
            if (first < 2) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
                iov[first].iov_len -= sent;
            }
        }
        return true;
    }

    bool SendFile(int fd, uint64_t size) override {
        off_t offset = 0;
        while (static_cast<uint64_t>(offset) < size) {
            const uint64_t left = size - static_cast<uint64_t>(offset);
            const ssize_t n = ::sendfile(fd_, fd, &offset, std::min<uint64_t>(left, 1u << 30));
            if (n > 0) {
                sent_ += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0) {
                return false; // the file shrank after it was opened
            }
            if (errno == EPIPE) {
                ClearPendingSigpipe();
                return false;
            }
            if (errno != EINTR && (errno != EAGAIN || !Wait(POLLOUT, SendDeadline()))) {
                return false;
            }
        }
        return true;
    }

    std::string LocalHost() override { return AddressOf(fd_, ::getsockname, ""); }
    std::string PeerHost() override { return AddressOf(fd_, ::getpeername, ""); }

    bool ClientGone() override {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Stops sending and reads what the client still sends, for a short while.
    void Linger() {
        ::shutdown(fd_, SHUT_WR);
        const auto deadline = Clock::now() + kLingerTime;
        char sink[16384];
        while (Receive(sink, sizeof sink, deadline) > 0) {
        }
    }

    void Reset() {
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }

private:
    // The send timeout counts from the last progress: a client that takes bytes keeps going.
    Clock::time_point SendDeadline() const { return Clock::now() + sendTimeout_; }

    bool Wait(short events, Clock::time_point deadline) {
        for (;;) {
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, MillisecondsUntil(deadline));
            if (r > 0) {
                return true; // readiness, or an error the next call reports
            }
            if (r == 0 && Clock::now() >= deadline) {
                return false;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int fd_;
    std::chrono::milliseconds sendTimeout_;
};

// What the listening and connection threads share; connection threads keep it alive until they
// end, even past the server object. Every thread waits in accept on one listening socket and
// serves, itself, the connection it accepted: no hand-off between threads. Before it serves, it
// starts another thread when too few are left waiting, so there is a thread for every
// connection, without limit.
struct Shared {
    Shared(std::shared_ptr<Handler> h, const ServerOptions& opts, std::vector<int> listening)
        : handler(std::move(h)), options(opts), listenFds(std::move(listening)),
          waiting(listenFds.size(), 0) {}
    ~Shared() {
        for (const int fd : listenFds) {
            ::close(fd);
        }
    }

    std::shared_ptr<Handler> handler;
    ServerOptions options;
    std::atomic<size_t> connections{0};

    const std::vector<int> listenFds;
    std::mutex m;
    std::condition_variable ended; // a connection thread ended
    std::vector<int> waiting;      // per listening socket: threads in accept or on their way
    std::vector<int> serving;      // per thread: its connection's socket, or -1
    std::vector<size_t> freeSlots;
    std::map<std::string, size_t> perAddress; // open connections of each client address
    int live = 0;
    bool stopping = false;

    void Log(const SocketTransport& transport, int fd, const Served& served,
             Clock::time_point accepted) {
        if (served.status == 0 && !served.anyBytes) {
            return; // connected and went away: no request at all
        }
        RequestLogEntry entry;
        entry.client = AddressOf(fd, ::getpeername, "-");
        entry.method = served.method;
        entry.target = served.target;
        entry.answered = served.status != 0;
        entry.status = served.status;
        entry.bytesSent = transport.BytesSent();
        entry.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - accepted).count();
        try {
            options.requestLog(entry);
        } catch (...) {
            // a log that fails must not cost the client its connection
        }
    }

    void Serve(int fd, Clock::time_point accepted) {
        SocketTransport transport(fd, options.sendTimeout);
        Served served;
        Served* const record = options.requestLog ? &served : nullptr;
        Ending ending = Ending::Abort;
        try {
            ending = ServeConnection(transport, *handler, options.limits,
                                     Deadlines{accepted + options.headerDeadline,
                                               options.bodyIdleTimeout,
                                               accepted + options.requestDeadline},
                                     record);
        } catch (...) {
            // nothing of one connection may reach the others
        }
        if (record != nullptr) {
            Log(transport, fd, served, accepted);
        }
        switch (ending) {
        case Ending::Answered:
            break; // the client sent its request and nothing more: it is not sending
        case Ending::Linger:
            transport.Linger();
            break;
        case Ending::Abort:
            transport.Reset();
            break;
        case Ending::Drop:
            break;
        }
    }

    // Beyond the listener's cap a connection is answered 503 at once and closed, without
    // reading its request: it costs no more than the accept.
    void Refuse(int fd, const char* why) {
        ResponseInfo response;
        response.contentType = "text/plain; charset=utf-8";
        response.SetText(503, why);
        handler->Refused(response);
        const std::string head = AnswerHead(response) + std::string(response.Text());
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
    }

    // Starts a thread that waits in accept on listening socket `listener`.
    void Spawn(const std::shared_ptr<Shared>& self, size_t listener) {
        size_t slot = 0;
        {
            std::lock_guard lock(m);
            if (stopping) {
                return;
            }
            if (freeSlots.empty()) {
                slot = serving.size();
                serving.push_back(-1);
            } else {
                slot = freeSlots.back();
                freeSlots.pop_back();
            }
            ++live;
            ++waiting[listener];
        }
        try {
            std::thread(Run, self, listener, slot).detach();
        } catch (...) {
            std::lock_guard lock(m);
            freeSlots.push_back(slot);
            --live;
            --waiting[listener];
            ended.notify_all();
        }
    }

    static void Run(const std::shared_ptr<Shared>& self, size_t listener, size_t slot) {
        BlockSignals();
        AsBatchThread();
        Shared& s = *self;
        const int listenFd = s.listenFds[listener];
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            const int error = errno;
            const Clock::time_point accepted = Clock::now();
            bool spawn = false;
            {
                std::unique_lock lock(s.m);
                if (s.stopping) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    --s.waiting[listener];
                    break;
                }
                if (fd < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                    // Idle for a while: beyond the first few, waiting threads end.
                    if (s.waiting[listener] > kFirstAccepters) {
                        --s.waiting[listener];
                        break;
                    }
                    continue;
                }
                if (fd < 0) {
                    lock.unlock();
                    if (error != EINTR && error != ECONNABORTED) {
                        // Out of descriptors or memory: let connections end before trying again.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    continue;
                }
                --s.waiting[listener];
                s.serving[slot] = fd;
                spawn = s.waiting[listener] < kSpareAccepters;
            }
            const size_t cap = s.options.limits.maxConnections;
            const size_t before = s.connections.fetch_add(1, std::memory_order_relaxed);
            if (spawn) {
                s.Spawn(self, listener);
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // One address holds no more than its share: a stranger cannot take every slot.
            const size_t share = s.options.limits.maxPerAddress;
            std::string peer;
            bool overShare = false;
            if (share != 0) {
                peer = AddressOf(fd, ::getpeername, "");
                std::lock_guard lock(s.m);
                overShare = ++s.perAddress[peer] > share;
            }
            if (cap != 0 && before >= cap) {
                s.Refuse(fd, "Too many connections at once; try again in a moment.\n");
            } else if (overShare) {
                s.Refuse(fd, "Too many connections from this address at once; close some and "
                             "try again.\n");
            } else {
                s.Serve(fd, accepted);
            }
            if (share != 0) {
                std::lock_guard lock(s.m);
                const auto it = s.perAddress.find(peer);
                if (--it->second == 0) {
                    s.perAddress.erase(it);
                }
            }
            bool again = false;
            {
                std::lock_guard lock(s.m);
                s.serving[slot] = -1; // from here Stop no longer touches this socket
                again = !s.stopping && s.waiting[listener] < kMaxAccepters;
                if (again) {
                    ++s.waiting[listener];
                }
            }
            ::close(fd);
            s.connections.fetch_sub(1, std::memory_order_relaxed);
            if (!again) {
                break;
            }
        }
        std::lock_guard lock(s.m);
        s.freeSlots.push_back(slot);
        --s.live;
        s.ended.notify_all();
    }
};

} // namespace

struct HttpServer::Impl {
    const Catalogue* catalogue; // the widget list service's, or none
    std::shared_ptr<Handler> handler;
    ServerOptions options;
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;
    std::shared_ptr<Shared> shared;
    uint16_t port = 0;
    bool ipv6 = false;
    bool active = false;

    Impl(const Catalogue* c, std::shared_ptr<Handler> h, ServerOptions o)
        : catalogue(c), handler(std::move(h)), options(std::move(o)) {}

    // Opens one listening socket; false when `address` is IPv6 and the system does not offer IPv6
    // or not that address.
    bool Listen(const asio::ip::address& address, uint16_t onPort) {
        tcp::acceptor acceptor(io);
        const tcp::endpoint endpoint(address, onPort);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (address.is_v6() && ec == asio::error::address_family_not_supported) {
            return false;
        }
        if (!ec && address.is_v6()) {
            acceptor.set_option(asio::ip::v6_only(true), ec);
        }
        if (!ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
            if (address.is_v6() && ec == boost::system::errc::address_not_available) {
                return false;
            }
        }
        if (!ec) {
            acceptor.listen(kBacklog, ec);
        }
#if defined(TCP_DEFER_ACCEPT)
        if (!ec && options.deferAccept) {
            // Where this is refused, it only costs a wake-up more per connection.
            const int seconds = 1;
            ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                         sizeof seconds);
        }
#endif
        if (ec) {
            throw ListenError("Cannot listen on " + endpoint.address().to_string() + " port " +
                                  std::to_string(onPort) + ": " + ec.message(),
                              std::error_code(ec.value(), std::system_category()));
        }
        acceptors.push_back(std::move(acceptor));
        return true;
    }

    void OpenSockets() {
        if (!options.address.empty()) {
            boost::system::error_code ec;
            const auto address = asio::ip::make_address(options.address, ec);
            if (ec) {
                throw ListenError("Cannot listen on " + options.address + ": not an address",
                                  std::make_error_code(std::errc::invalid_argument));
            }
            if (!Listen(address, options.port)) {
                throw ListenError("Cannot listen on " + options.address +
                                      ": no such address on this machine",
                                  std::make_error_code(std::errc::address_not_available));
            }
            port = acceptors.front().local_endpoint().port();
            ipv6 = address.is_v6();
            return;
        }
        const auto v4 = options.loopbackOnly ? asio::ip::address(asio::ip::address_v4::loopback())
                                             : asio::ip::address(asio::ip::address_v4::any());
        const auto v6 = options.loopbackOnly ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v6::any());
        // With port 0 the IPv6 socket takes the port the IPv4 one was given; should another
        // program hold that port on IPv6, both try again.
        for (int attempt = 0;; ++attempt) {
            try {
                Listen(v4, options.port);
                port = acceptors.front().local_endpoint().port();
                ipv6 = Listen(v6, port);
                return;
            } catch (const Error&) {
                acceptors.clear();
                if (options.port != 0 || attempt == 20) {
                    throw;
                }
            }
        }
    }

    void Start(const std::string& dirText, const std::filesystem::path& dir) {
        if (active) {
            return;
        }
        OpenSockets();
        if (catalogue != nullptr) {
            handler = std::make_shared<WidgetListService>(*catalogue, dirText, dir,
                                                          options.watchSizes, AddressPort());
        }
        std::vector<int> listening;
        for (auto& acceptor : acceptors) {
            listening.push_back(acceptor.release());
            // accept gives up after this long, so idle threads can end
            const timeval idle{kIdleThreadTime.count(), 0};
            ::setsockopt(listening.back(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        }
        acceptors.clear();
        shared = std::make_shared<Shared>(handler, options, std::move(listening));
        for (size_t i = 0; i < shared->listenFds.size(); ++i) {
            for (int n = 0; n < kFirstAccepters; ++n) {
                shared->Spawn(shared, i);
            }
        }
        bool everyOne = true;
        {
            std::lock_guard lock(shared->m);
            for (const int waiting : shared->waiting) {
                everyOne = everyOne && waiting > 0;
            }
        }
        active = true;
        if (!everyOne) {
            Stop();
            throw Error("Cannot start the HTTP server: no thread could be started");
        }
    }

    // The port that download addresses name. Port 0 is the tests' "any free port": their
    // documents read as on port 80.
    uint16_t AddressPort() const {
        return options.port == 0 ? 80 : options.port;
    }

    void Stop() {
        if (!active) {
            return;
        }
        Shared& s = *shared;
        {
            std::lock_guard lock(s.m);
            s.stopping = true;
            for (const int fd : s.listenFds) {
                ::shutdown(fd, SHUT_RDWR); // wakes every thread waiting in accept
            }
            for (const int fd : s.serving) {
                if (fd >= 0) {
                    ::shutdown(fd, SHUT_RDWR); // answers in flight are cut
                }
            }
        }
        // Requests waiting inside the handler give up; for the widget list, from here no
        // connection thread reaches the catalogue.
        s.handler->Close();
        {
            std::unique_lock lock(s.m);
            s.ended.wait_for(lock, kStopWait, [&] { return s.live == 0; });
        }
        shared.reset(); // the listening sockets close with the last thread
        active = false;
    }
};

HttpServer::HttpServer(const Catalogue& catalogue, ServerOptions options)
    : impl_(std::make_unique<Impl>(&catalogue, nullptr, std::move(options))) {}

HttpServer::HttpServer(std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(nullptr, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Start(const std::string& widgetsDirText, const std::filesystem::path& widgetsDir) {
    impl_->Start(widgetsDirText, widgetsDir);
}

void HttpServer::Start() {
    impl_->Start({}, {});
}

void HttpServer::Stop() {
    impl_->Stop();
}

bool HttpServer::Active() const {
    return impl_->active;
}

uint16_t HttpServer::Port() const {
    return impl_->port;
}

bool HttpServer::ListensOnIPv6() const {
    return impl_->ipv6;
}

size_t HttpServer::Connections() const {
    return impl_->shared ? impl_->shared->connections.load() : 0;
}

} // namespace tovimo
