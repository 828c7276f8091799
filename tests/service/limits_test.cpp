#include "support.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tovimo;
using namespace tovimo::test;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
const std::string k413 = "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n\r\n";

// A request whose head (request line, header lines, empty line) is exactly `size` bytes.
std::string RequestOfHeadSize(size_t size, const std::string& extra = {}) {
    const std::string start = "GET /widgetlist.xml HTTP/1.1\r\n" + extra + "X-Fill: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'f') + end;
}

class LimitsTest : public ::testing::Test {
protected:
    static ServerOptions Short() {
        ServerOptions options = ServerFixture::Options();
        options.headerDeadline = 1000ms;
        options.bodyIdleTimeout = 1000ms;
        options.sendTimeout = 1000ms;
        return options;
    }
    void SetUp() override { fx.Start(); }
    uint16_t Port() const { return fx.server->Port(); }
    // Lists the file as row 1 and asks for it on a client with a small receive buffer.
    std::unique_ptr<Client> RequestDownload(const std::string& name, int receiveBuffer) {
        fx.catalogue.AddRow(name, name, true);
        auto client = std::make_unique<Client>("127.0.0.1", Port(), 10s, receiveBuffer);
        client->Send("GET /widgets/1/" + name + " HTTP/1.1\r\n\r\n");
        return client;
    }
    void WaitForAConnection() {
        Eventually([&] { return fx.server->Connections() != 0; });
    }
    // Waits until the server has closed every connection; the time since `since`.
    Clock::duration UntilNoConnections(Clock::time_point since) {
        Eventually([&] { return fx.server->Connections() == 0; });
        return Clock::now() - since;
    }
    ServerFixture fx{Short()};
    const std::string emptyList = Answer(200, "application/xml", ListDocument(""));
};

TEST_F(LimitsTest, HeadsUpTo8KiBAreAcceptedAndLongerOnesRefused) {
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {RequestOfHeadSize(8192), emptyList},
        {RequestOfHeadSize(8193), k431},
        {RequestOfHeadSize(8192, "A: b\r\nC: d\r\nE: f\r\n"), emptyList},
        {RequestOfHeadSize(8193, "A: b\r\nC: d\r\nE: f\r\n"), k431},
        {RequestOfHeadSize(20000), k431},
        {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", k431}, // the request line alone
        {"GET /" + std::string(8161, 'a') + " HTTP/1.1\r\n\r\n", NotFound()}, // 8192 in all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Exchange("127.0.0.1", Port(), c.request), c.answer) << c.request.size();
    }
    // The refusal comes as soon as 8193 bytes are in, without waiting for the head to end.
    Client client("127.0.0.1", Port());
    client.Send("GET / HTTP/1.1\r\nX: " + std::string(8200, 'x'));
    EXPECT_EQ(client.ReadAll(), k431);
}

TEST_F(LimitsTest, BodiesUpTo1MiBAreReadAndIgnoredLargerOnesRefused) {
    const std::string mib(1 << 20, 'b');
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib, emptyList},
        {"POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + mib + "b", k413},
        {"POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", k413}, // announced
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", k413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
             "\r\n1\r\nb\r\n0\r\n\r\n",
         k413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib + "\r\n0\r\n\r\n",
         NotFound()},
        {"PUT / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", k413},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Exchange("127.0.0.1", Port(), c.request), c.answer) << c.request.substr(0, 60);
    }
}

TEST_F(LimitsTest, AConnectionThatSendsNothingIsClosedAtTheDeadline) {
    const auto start = Clock::now();
    Client client("127.0.0.1", Port());
    EXPECT_EQ(client.ReadAll(), "");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    EXPECT_LT(UntilNoConnections(start), 4s);
}

TEST_F(LimitsTest, TheHeadDeadlineIsTotalNotPerByte) {
    // A byte every 200 ms keeps the connection busy but does not extend the one-second deadline;
    // the bytes would take six seconds in all.
    const auto start = Clock::now();
    Client client("127.0.0.1", Port());
    std::atomic<bool> closed{false};
    std::thread trickle([&] {
        const std::string request = "GET /widgetlist.xml HTTP/1.1\r\n\r\n";
        for (const char c : request) {
            if (closed) {
                return;
            }
            try {
                client.Send(std::string_view(&c, 1));
            } catch (const std::exception&) {
                return; // the server has closed
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_EQ(client.ReadAll(), "");
    const auto took = Clock::now() - start;
    closed = true;
    trickle.join();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
}

TEST_F(LimitsTest, AClientThatTakesNoBytesIsDroppedAfterTheSendTimeout) {
    constexpr uint64_t kSize = 256ull << 20;
    WriteSparseFile(fx.File("big.zip"), kSize);
    const auto start = Clock::now();
    const auto client = RequestDownload("big.zip", 4096);
    WaitForAConnection();
    const auto took = UntilNoConnections(start);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // What was sent before the drop is all there is: the answer ends short.
    uint64_t total = 0;
    char buf[65536];
    for (long n; (n = client->Read(buf, sizeof buf)) > 0;) {
        total += static_cast<uint64_t>(n);
    }
    EXPECT_LT(total, kSize);
}

TEST_F(LimitsTest, TheSendTimeoutCountsFromTheLastProgress) {
    // A client that reads in bursts with pauses shorter than the timeout gets everything, though
    // the whole takes longer than the timeout.
    constexpr uint64_t kSize = 8ull << 20;
    WritePatternFile(fx.File("mid.zip"), kSize);
    const auto start = Clock::now();
    const auto client = RequestDownload("mid.zip", 65536);
    std::string answer;
    char buf[65536];
    for (;;) {
        size_t burst = 0;
        long n = 0;
        while (burst < (2u << 20) && (n = client->Read(buf, sizeof buf)) > 0) {
            answer.append(buf, static_cast<size_t>(n));
            burst += static_cast<size_t>(n);
        }
        if (n <= 0) {
            break;
        }
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_GT(Clock::now() - start, 1100ms); // pauses add up past the timeout
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(answer.substr(0, head + 4),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/zip\r\n"
              "Content-Length: 8388608\r\n\r\n");
    ASSERT_EQ(answer.size() - head - 4, kSize);
    EXPECT_TRUE(MatchesPattern(answer.data() + head + 4, 0, kSize));
}

TEST(Pattern, MisplacedBytesShow) {
    // The download checks rest on this: a shifted or altered piece must not match.
    std::string piece(1000, '\0');
    FillPattern(piece.data(), 13, piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(piece[i]), PatternByte(13 + i)) << i;
    }
    EXPECT_TRUE(MatchesPattern(piece.data(), 13, piece.size()));
    EXPECT_FALSE(MatchesPattern(piece.data(), 14, piece.size()));
    EXPECT_FALSE(MatchesPattern(piece.data(), 21, piece.size()));
    piece[500] ^= 1;
    EXPECT_FALSE(MatchesPattern(piece.data(), 13, piece.size()));
}

} // namespace

TEST_F(LimitsTest, ABodyHasItsOwnIdleTimeoutInsteadOfTheHeadDeadline) {
    // The head arrives at once, then body bytes 300 ms apart, past the one-second head deadline.
    // A body that keeps coming is read whole and answered; one that stops is dropped once a read
    // has waited the one-second idle timeout.
    const struct {
        int bytes;
        std::string answer;
    } cases[] = {{10, emptyList}, {5, ""}};
    for (const auto& c : cases) {
        Client client("127.0.0.1", Port());
        client.Send("POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
        for (int i = 0; i < c.bytes; ++i) {
            std::this_thread::sleep_for(300ms);
            client.Send("b");
        }
        const auto last = Clock::now();
        EXPECT_EQ(client.ReadAll(), c.answer) << c.bytes << " bytes";
        if (c.answer.empty()) {
            const auto took = Clock::now() - last;
            EXPECT_GE(took, 900ms);
            EXPECT_LT(took, 4s);
        }
    }
}
