// A burst of clients that all connect at the same moment, each sending one request and reading
// its answer to the end, as a room of widget clients switched on together would.
//
//   burst HOST PORT PATH CLIENTS [SECONDS]
//
// Prints one line: "RESULT clients=.. ok=.. errors=.. p50_us=.. p99_us=.. max_us=.. over5s=..
// all_us=..". A client's time runs from its connect to the end of its answer; all_us runs from
// the first connect to the end of the last answer, when the whole room has its list. a client not
// done after SECONDS (default 30) is an error and counts as waiting more than 5 s. An answer other
// than "HTTP/1.1 200" is an error too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    Clock::time_point started;
    Clock::time_point ended;
    size_t sent = 0;
    std::string head; // the first bytes of the answer
    bool connected = false;
    bool done = false;
    bool ok = false;
    double micros = 0;
};

void Finish(Client& c, bool ok, int& open) {
    c.ended = Clock::now();
    c.micros = std::chrono::duration<double, std::micro>(c.ended - c.started).count();
    c.ok = ok && c.head.rfind("HTTP/1.1 200", 0) == 0;
    c.done = true;
    ::close(c.fd);
    --open;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: burst HOST PORT PATH CLIENTS [SECONDS]\n");
        return 2;
    }
    const std::string path = argv[3];
    const int clients = std::atoi(argv[4]);
    const double seconds = argc > 5 ? std::atof(argv[5]) : 30.0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (clients <= 0 || ::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "bad host or client count\n");
        return 2;
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + argv[1] + "\r\nConnection: close\r\n\r\n";
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<size_t>(clients));
    int open = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        Client& c = all[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("socket");
            return 1;
        }
        c.started = Clock::now();
        ++open;
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            Finish(c, false, open);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }

    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<epoll_event> events(1024);
    char buf[65536];
    while (open > 0 && Clock::now() < deadline) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Client& c = all[events[static_cast<size_t>(k)].data.u64];
            if (c.done) {
                continue;
            }
            if (!c.connected) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    Finish(c, false, open);
                    continue;
                }
                c.connected = true;
            }
            while (c.sent < request.size()) {
                const ssize_t w =
                    ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                c.sent += static_cast<size_t>(w);
            }
            if (c.sent == request.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = events[static_cast<size_t>(k)].data.u64;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            for (;;) {
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    if (c.head.size() < 16) {
                        c.head.append(buf, std::min<size_t>(static_cast<size_t>(r), 16));
                    }
                    continue;
                }
                if (r == 0) {
                    Finish(c, c.sent == request.size(), open);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    Finish(c, false, open);
                }
                break;
            }
        }
    }

    std::vector<double> times;
    int ok = 0;
    int over5s = 0;
    Clock::time_point last = all.front().started;
    for (Client& c : all) {
        if (!c.done) {
            c.micros = seconds * 1e6;
            c.ended = c.started + std::chrono::microseconds(static_cast<long long>(c.micros));
            ::close(c.fd);
        }
        last = std::max(last, c.ended);
        if (c.ok) {
            ++ok;
        }
        if (!c.done || c.micros > 5e6) {
            ++over5s;
        }
        times.push_back(c.micros);
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))];
    };
    const double all_us =
        std::chrono::duration<double, std::micro>(last - all.front().started).count();
    std::printf("RESULT clients=%d ok=%d errors=%d p50_us=%.0f p99_us=%.0f max_us=%.0f over5s=%d "
                "all_us=%.0f\n",
                clients, ok, clients - ok, at(0.5), at(0.99), times.back(), over5s, all_us);
    ::close(ep);
    return 0;
}
