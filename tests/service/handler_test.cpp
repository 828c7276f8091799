// The seam under both listeners: what a handler is given of a request, what it adds to the
// answer, and the bounds of a listener that keeps whole requests.

#include "handler.h"
#include "http_server.h"
#include "support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace tovimo;
using namespace tovimo::test;

class Recording final : public Handler {
public:
    void Handle(const Request& request, ResponseInfo& response) override {
        {
            std::lock_guard g(m);
            seen = request;
        }
        if (request.path == "/fail") {
            throw Error("it failed");
        }
        response.contentType = "text/plain";
        response.headers.emplace_back("X-Seen", "yes");
        response.SetText(200, request.body);
    }
    void Failed(const std::exception_ptr& error, ResponseInfo& response) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            response.SetText(409, e.what());
        }
        response.headers.emplace_back("X-Failed", "yes");
    }
    void Refused(ResponseInfo& response) override {
        response.headers.emplace_back("X-Refused", "yes");
    }
    void Close() override { ++closed; }

    std::mutex m;
    Request seen;
    std::atomic<int> closed{0};
};

ServerOptions Options() {
    ServerOptions options;
    options.port = 0;
    options.address = "127.0.0.1";
    options.limits.bodyLimit = 16;
    options.limits.fullRequests = true;
    options.limits.maxConnections = 2;
    return options;
}

TEST(HandlerSeam, AWholeRequestInTheHandlersAnswerOut) {
    auto handler = std::make_shared<Recording>();
    HttpServer server(handler, Options());
    server.Start();
    const uint16_t port = server.Port();
    EXPECT_EQ(Exchange("127.0.0.1", port,
                       "POST /a%20b/c?x=1 HTTP/1.1\r\nHost: h\r\nX-Two: 2\r\nx-two: 3\r\n"
                       "Content-Length: 5\r\n\r\nhello"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\nX-Seen: yes\r\n\r\nhello");
    {
        std::lock_guard g(handler->m);
        const Request& r = handler->seen;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/a%20b/c?x=1");
        EXPECT_EQ(r.path, "/a b/c");
        EXPECT_EQ(r.Field("x-TWO").value_or(""), "2"); // the first, letter case ignored
        EXPECT_EQ(r.Field("Host").value_or(""), "h");
        EXPECT_FALSE(r.Field("Cookie"));
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.peer, "127.0.0.1");
        EXPECT_EQ(r.local, "127.0.0.1");
    }
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"GET /fail HTTP/1.1\r\n\r\n",
         "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 9\r\n"
         "X-Failed: yes\r\n\r\nit failed"},
        {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n01234567890123456",
         "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nX-Refused: yes\r\n\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n012345678\r\n"
         "9\r\n012345678\r\n0\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nX-Refused: yes\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Exchange("127.0.0.1", port, c.request), c.answer);
    }
    server.Stop();
    EXPECT_EQ(handler->closed.load(), 1);
}

TEST(HandlerSeam, ConnectionsBeyondTheCapAreRefusedAtOnce) {
    auto handler = std::make_shared<Recording>();
    HttpServer server(handler, Options());
    server.Start();
    Client first("127.0.0.1", server.Port());
    Client second("127.0.0.1", server.Port());
    Eventually([&] { return server.Connections() >= 2; });
    ASSERT_EQ(server.Connections(), 2u);
    Client third("127.0.0.1", server.Port(), std::chrono::seconds(5));
    EXPECT_EQ(third.ReadAll(), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                               "X-Refused: yes\r\n\r\n");
    // The ones within the cap are served as ever.
    first.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(first.ReadAll(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain"
                               "\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nok");
}

TEST(HandlerSeam, AnAddressThatIsNoneOrNotHereFailsToListen) {
    // A name, an IPv4 and an IPv6 address that no machine has (documentation ranges).
    for (const char* address : {"localhost", "192.0.2.77", "2001:db8::77"}) {
        SCOPED_TRACE(address);
        ServerOptions options = Options();
        options.address = address;
        HttpServer server(std::make_shared<Recording>(), options);
        EXPECT_THROW(server.Start(), ListenError);
        EXPECT_FALSE(server.Active());
    }
}

} // namespace
