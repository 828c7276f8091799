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

// What a streamed body did, shared by the sink and the test.
struct StreamLog {
    // Guards every field below: the server fills them while the test polls. The accessors take it
    // themselves, so a caller that already holds it would deadlock.
    std::mutex m;
    std::vector<std::string> pieces;
    bool finished = false;
    // Set from the sink's destructor. The log is shared, so the test can still read this after the
    // sink has gone.
    bool destroyed = false;
    bool Finished() {
        std::lock_guard g(m);
        return finished;
    }
    bool Destroyed() {
        std::lock_guard g(m);
        return destroyed;
    }
    size_t Pieces() {
        std::lock_guard g(m);
        return pieces.size();
    }
    // Joins the pieces in order of arrival, so the result can be compared with the body that was
    // sent however it was split.
    std::string All() {
        std::lock_guard g(m);
        std::string all;
        for (const auto& piece : pieces) {
            all += piece;
        }
        return all;
    }
};

// Writes what it receives into a StreamLog that outlives it. With failAtX it throws on a piece
// containing an X, to show what follows when a sink fails midway.
class RecordingSink final : public BodySink {
public:
    explicit RecordingSink(std::shared_ptr<StreamLog> log, bool failAtX)
        : log_(std::move(log)), failAtX_(failAtX) {}
    ~RecordingSink() override {
        std::lock_guard g(log_->m);
        log_->destroyed = true;
    }
    void Write(std::string_view bytes) override {
        // Checked before the piece is stored, so a refused piece leaves no trace in the log. A
        // single character cannot be split between two pieces, so the search does not depend on
        // how the body arrives.
        if (failAtX_ && bytes.find('X') != std::string_view::npos) {
            throw Error("an X in the body");
        }
        std::lock_guard g(log_->m);
        log_->pieces.emplace_back(bytes);
    }
    void Finish(const Request& request, ResponseInfo& response) override {
        {
            std::lock_guard g(log_->m);
            log_->finished = true;
        }
        response.contentType = "text/plain";
        // The answer reports the byte count and would end in ", kept" if the request also carried
        // the body; the expected answers lack it, which shows that a streamed body is not gathered
        // in request.body as well.
        response.SetText(201, "got " + std::to_string(log_->All().size()) + " for " + request.path +
                                  (request.body.empty() ? "" : ", kept"));
    }

private:
    std::shared_ptr<StreamLog> log_;
    bool failAtX_;
};

// A handler whose behaviour is picked by the request path: Admit sets the plan for the body,
// Handle echoes a whole body, and Failed and Refused each add a header that shows in the answer
// that they ran. It keeps copies of the requests for the tests to inspect.
class Recording final : public Handler {
public:
    void Admit(const Request& request, BodyPlan& plan, ResponseInfo& response) override {
        {
            std::lock_guard g(m);
            // A copy, taken before the path is examined, so a refused request is recorded too.
            head = request;
        }
        if (request.path == "/refuse") {
            response.contentType = "text/plain";
            response.SetText(403, "not you");
            // The response filled in above is what the client gets. Refused is not called for it:
            // the expected 403 has no X-Refused header.
            plan.kind = BodyPlan::Kind::Refuse;
        } else if (request.path == "/small") {
            // Below the 16 bytes of Options(), so a body of 5 fails here but passes on other
            // paths.
            plan.limit = 4;
        } else if (request.path == "/quick") {
            // A fixed point in time, not a wait per read: bytes that arrive do not move it.
            plan.deadline = Clock::now() + std::chrono::milliseconds(100);
        } else if (request.path.rfind("/stream", 0) == 0) {
            // A prefix match, so "/stream" and "/stream-x" both come here, and the exact
            // comparison below makes only the latter fail at an X. Each request gets a fresh log.
            auto log = std::make_shared<StreamLog>();
            plan.kind = BodyPlan::Kind::Stream;
            plan.limit = 1u << 20; // above the listener's
            plan.sink = std::make_unique<RecordingSink>(log, request.path == "/stream-x");
            // The lock at the top of Admit was released with its scope, so m can be taken again
            // here.
            std::lock_guard g(m);
            stream = log;
        }
    }
    void Handle(const Request& request, ResponseInfo& response) override {
        {
            std::lock_guard g(m);
            // Stored before the throw below, so a request that fails is recorded as well. An empty
            // seen.path therefore means that Handle has not run.
            seen = request;
        }
        if (request.path == "/fail") {
            // Thrown before contentType is set, which is why the expected 409 has no Content-Type
            // line.
            throw Error("it failed");
        }
        response.contentType = "text/plain";
        response.headers.emplace_back("X-Seen", "yes");
        response.SetText(200, request.body);
    }
    // Receives failures from Handle and from a sink's Write alike. Rethrowing is how the message
    // is got out of an exception_ptr; a thrown type not derived from std::exception would leave
    // this method.
    void Failed(const std::exception_ptr& error, ResponseInfo& response) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            response.SetText(409, e.what());
        }
        response.headers.emplace_back("X-Failed", "yes");
    }
    // Marks answers the listener makes by itself, such as the 413 for a body over the limit and
    // the 503 for a connection over the cap.
    void Refused(ResponseInfo& response) override {
        response.headers.emplace_back("X-Refused", "yes");
    }
    void Close() override { ++closed; }

    // Guards head, seen and stream; closed is atomic and needs no lock.
    std::mutex m;
    Request head; // as Admit saw it
    Request seen;
    std::atomic<int> closed{0};
    std::shared_ptr<StreamLog> stream; // of the last streamed request
    // Hands out a shared copy, so the log stays alive for the caller even if a later request
    // replaces it. Null until a streamed request has been admitted.
    std::shared_ptr<StreamLog> Stream() {
        std::lock_guard g(m);
        return stream;
    }
};

ServerOptions Options() {
    ServerOptions options;
    // Port 0 lets the system choose a free port, which the tests read from Port() after Start().
    options.port = 0;
    options.address = "127.0.0.1";
    // Small enough to cross with a short literal: 16 bytes pass and 17 do not.
    options.limits.bodyLimit = 16;
    options.limits.fullRequests = true;
    options.limits.maxConnections = 2;
    return options;
}

TEST(HandlerSeam, AWholeRequestInTheHandlersAnswerOut) {
    auto handler = std::make_shared<Recording>();
    ServerOptions options = Options();
    options.limits.maxConnections = 8; // refused ones linger a little: not a test of the cap
    HttpServer server(handler, options);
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
        // The path has "%20" decoded and the query cut off, while target above keeps the text as
        // it was sent.
        EXPECT_EQ(r.path, "/a b/c");
        EXPECT_EQ(r.Field("x-TWO").value_or(""), "2"); // the first, letter case ignored
        EXPECT_EQ(r.Field("Host").value_or(""), "h");
        EXPECT_FALSE(r.Field("Cookie"));
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.peer, "127.0.0.1");
        EXPECT_EQ(r.local, "127.0.0.1");
    }
    // The last two exceed the 16-byte limit in different ways. A Content-Length of 17 is too large
    // from the head alone; the chunked body declares no total, and its first 9 bytes fit before
    // the second chunk brings it to 18.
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
    // Read after Stop(), by which time Close must have run exactly once.
    EXPECT_EQ(handler->closed.load(), 1);
}

TEST(HandlerSeam, ConnectionsBeyondTheCapAreRefusedAtOnce) {
    auto handler = std::make_shared<Recording>();
    HttpServer server(handler, Options());
    server.Start();
    Client first("127.0.0.1", server.Port());
    Client second("127.0.0.1", server.Port());
    // A client can be connected before the server has counted it, so the third must wait until
    // both places are taken, or it might get one of them.
    Eventually([&] { return server.Connections() >= 2; });
    ASSERT_EQ(server.Connections(), 2u);
    Client third("127.0.0.1", server.Port(), std::chrono::seconds(5));
    // The third client sends nothing: the refusal comes without a request. The length of 53
    // includes the final newline.
    EXPECT_EQ(third.ReadAll(), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 53\r\n"
                               "X-Refused: yes\r\n\r\n"
                               "Too many connections at once; try again in a moment.\n");
    // The ones within the cap are served as ever.
    first.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(first.ReadAll(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain"
                               "\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nok");
}

TEST(HandlerSeam, TheHandlerDecidesFromTheHeadBeforeAnyBodyByte) {
    auto handler = std::make_shared<Recording>();
    ServerOptions options = Options();
    // A server that waited for the body would hang for up to a minute here instead of answering.
    options.bodyIdleTimeout = std::chrono::seconds(60);
    options.limits.maxConnections = 8; // refused ones linger a little
    HttpServer server(handler, options);
    server.Start();
    // The head promises a body that never comes: the refusal is the answer all the same.
    Client client("127.0.0.1", server.Port());
    // The 1000 bytes promised are also above the listener's 16, yet the answer is 403 and not 413,
    // so the handler's decision comes before the check of the length.
    client.Send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n"
                                "Content-Type: text/plain\r\nContent-Length: 7\r\n\r\nnot you");
    {
        std::lock_guard g(handler->m);
        EXPECT_EQ(handler->head.path, "/refuse");
        EXPECT_EQ(handler->head.Field("Host").value_or(""), "h");
        EXPECT_EQ(handler->head.peer, "127.0.0.1");
        EXPECT_EQ(handler->seen.path, ""); // Handle never ran
    }
    // The handler's own limit for that request, below the listener's.
    const struct {
        const char* request;
        int status;
    } cases[] = {
        {"POST /small HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 200},
        {"POST /small HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 413},
        {"POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
         "2\r\nde\r\n0\r\n\r\n",
         413},
        {"POST /other HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The first 12 characters are "HTTP/1.1 " and the three digits of the status.
        const std::string answer = Exchange("127.0.0.1", server.Port(), c.request);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    }
}

TEST(HandlerSeam, ABodyStillComingAtItsDeadlineIsDropped) {
    // Each read waits a minute, but the request as a whole has its deadline: a body that keeps
    // trickling does not hold the connection past it.
    auto handler = std::make_shared<Recording>();
    ServerOptions options = Options();
    options.bodyIdleTimeout = std::chrono::seconds(60);
    HttpServer server(handler, options);
    server.Start();
    Client client("127.0.0.1", server.Port());
    // Two of the ten promised bytes, so the request stays incomplete until the 100 ms set by Admit
    // run out.
    client.Send("POST /quick HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_EQ(client.ReadAll(), ""); // closed without an answer, long before a minute
    // The same from the listener's own deadline for head and body together.
    options.requestDeadline = std::chrono::milliseconds(100);
    HttpServer second(handler, options);
    second.Start();
    Client slow("127.0.0.1", second.Port());
    slow.Send("POST /other HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_EQ(slow.ReadAll(), "");
}

TEST(HandlerSeam, OneAddressHoldsOnlyItsShareOfTheConnections) {
    auto handler = std::make_shared<Recording>();
    ServerOptions options = Options();
    options.limits.maxConnections = 4;
    options.limits.maxPerAddress = 2;
    options.deferAccept = false;
    HttpServer server(handler, options);
    server.Start();
    Client first("127.0.0.1", server.Port(), std::chrono::seconds(30), std::nullopt, "127.0.0.2");
    Client second("127.0.0.1", server.Port(), std::chrono::seconds(30), std::nullopt, "127.0.0.2");
    Eventually([&] { return server.Connections() >= 2; });
    // Two of four places are free at this point, so it is the share of 2 per address that refuses
    // this client, not the cap on all connections.
    Client third("127.0.0.1", server.Port(), std::chrono::seconds(30), std::nullopt, "127.0.0.2");
    const std::string refused = third.ReadAll();
    EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 503 ") << refused;
    // The status is 503 for both caps; the wording tells which one was reached.
    EXPECT_NE(refused.find("from this address"), std::string::npos) << refused;
    // Another address is served while the first holds its share.
    EXPECT_EQ(Exchange("127.0.0.1", server.Port(), "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    // A connection that ends gives its place back.
    first.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(first.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
    // The client may see the end of the answer before the server has given the place back. The
    // count settles at 1 because second is still open.
    Eventually([&] { return server.Connections() == 1; });
    Client fourth("127.0.0.1", server.Port(), std::chrono::seconds(30), std::nullopt, "127.0.0.2");
    fourth.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(fourth.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HandlerSeam, AnAddressThatIsNoneOrNotHereFailsToListen) {
    // A name, an IPv4 and an IPv6 address that no machine has (documentation ranges).
    for (const char* address : {"localhost", "192.0.2.77", "2001:db8::77"}) {
        SCOPED_TRACE(address);
        ServerOptions options = Options();
        options.address = address;
        HttpServer server(std::make_shared<Recording>(), options);
        // Constructing the server with such an address succeeds; the error comes from Start(). A
        // host name is not looked up but fails like the others.
        EXPECT_THROW(server.Start(), ListenError);
        EXPECT_FALSE(server.Active());
    }
}

TEST(HandlerSeam, AStreamedBodyGoesToTheSinkInPiecesAndIsNeverKept) {
    auto handler = std::make_shared<Recording>();
    HttpServer server(handler, Options()); // the listener keeps 16 bytes at most
    server.Start();
    // Far above the listener's 16 bytes but within the 1048576 that Admit allows for a stream.
    const std::string body(200000, 'b');
    Client client("127.0.0.1", server.Port());
    client.Send("PUT /stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    client.Send(body.substr(0, 1000));
    // The rest is held back until the sink has the first 1000 bytes, which proves that they are
    // passed on while the body is still incomplete. Stream() is checked first since it is null
    // until Admit has run.
    ASSERT_TRUE(
        Eventually([&] { return handler->Stream() && handler->Stream()->All().size() == 1000; }));
    client.Send(body.substr(1000));
    EXPECT_EQ(client.ReadAll(), "HTTP/1.1 201 Created\r\nConnection: close\r\n"
                                "Content-Type: text/plain\r\nContent-Length: 22\r\n\r\n"
                                "got 200000 for /stream");
    EXPECT_EQ(handler->Stream()->All(), body);
    EXPECT_GT(handler->Stream()->Pieces(), 1u); // as it came, not gathered first
    EXPECT_TRUE(handler->Stream()->Finished());
    // Checked without waiting: the sink must be gone by the time the client has read the answer to
    // its end.
    EXPECT_TRUE(handler->Stream()->Destroyed());
    {
        std::lock_guard g(handler->m);
        EXPECT_EQ(handler->seen.path, ""); // Handle never ran
    }

    // Chunked the same; a piece the sink refuses ends the request with the handler's failure.
    const struct {
        const char* request;
        const char* answer;
        bool finished;
    } cases[] = {
        {"PUT /stream HTTP/1.1\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "Content-Length: 17\r\n\r\ngot 5 for /stream",
         true},
        {"PUT /stream-x HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcXef",
         "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 16\r\n"
         "X-Failed: yes\r\n\r\nan X in the body",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Exchange("127.0.0.1", server.Port(), c.request), c.answer);
        // Admit replaces the log for each streamed request, so this is the log of the case just
        // run.
        EXPECT_EQ(handler->Stream()->Finished(), c.finished);
        EXPECT_TRUE(handler->Stream()->Destroyed());
    }

    // A client that goes before its body is whole: the sink is dropped unfinished.
    {
        Client gone("127.0.0.1", server.Port());
        gone.Send("PUT /stream HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
        // Waits for the three bytes to reach the sink, so that the client closes at the end of
        // this scope in the middle of a body, with 97 bytes outstanding.
        ASSERT_TRUE(
            Eventually([&] { return handler->Stream() && handler->Stream()->All() == "abc"; }));
    }
    // With no answer to read, nothing tells the test when the server has noticed the close, so it
    // has to poll.
    EXPECT_TRUE(Eventually([&] { return handler->Stream()->Destroyed(); }));
    EXPECT_FALSE(handler->Stream()->Finished());
}

} // namespace
