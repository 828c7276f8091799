/*
 * Runs a started server over real sockets on the loopback addresses and compares its raw answers
 * with expected text. One parameterised suite fills a catalogue with packages, starts the server
 * and sends requests over IPv4 and IPv6, covering routing, methods, malformed input, split
 * requests and a catalogue that changes between requests. Separate tests start and stop servers to
 * check port conflicts, restarts and the addresses listened on. Expected answers are put together
 * with the shared support helpers, so a change in a header, a length or a list entry shows up as a
 * failed comparison.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tovimo;
using namespace tovimo::test;

namespace {

// Rows of the routing fixture, in row order.
const std::string kAlpha = "alpha-package";
// Eleven bytes, the size the list states for row 3; kAlpha's thirteen bytes give row 1 its size in
// the same way.
const std::string kGamma = "gamma bytes";

// The parameter is the loopback address to connect to. GoogleTest builds a new object for each
// test, so a test may clear, sort or untick the catalogue without affecting another.
class WireTest : public ::testing::TestWithParam<const char*> {
protected:
    // The order of the calls fixes the row numbers that the expected answers rely on, so a new
    // package belongs at the end. Row 2 does have a file, which means its 404 can only come from
    // the missing tick.
    void SetUp() override {
        fx.AddPackage("alpha.zip", true, kAlpha, "Alpha");                  // 1
        fx.AddPackage("sub\\beta.ZIP", false, std::string("beta"), "Beta"); // 2, not checked
        fx.AddPackage("sub\\gamma.zip", true, kGamma);                      // 3, untitled
        fx.AddPackage("gone.zip", true, std::nullopt, "Gone");              // 4, no file
        fx.AddPackage("empty.zip", true, std::string());                    // 5, empty file
        // A directory with a package's name: the path exists, yet it must be listed with size -1
        // and fail to open just like a missing file.
        std::filesystem::create_directories(fx.File("folder.zip"));
        fx.AddPackage("folder.zip", true, std::nullopt, "Folder"); // 6, a folder
        fx.Start();
        // Asked only after Start, since the listening sockets are opened there. Skipping in SetUp
        // also keeps the test body from running.
        if (Address() == std::string("::1") && !fx.server->ListensOnIPv6()) {
            GTEST_SKIP() << "no IPv6 here";
        }
    }
    std::string Address() const { return GetParam(); }
    std::string HostInList() const {
        return Address().find(':') != std::string::npos ? "[" + Address() + "]" : Address();
    }
    // The Host header is a fixed x, while the expected lists carry the address connected to. A
    // server that copied the header into its download links would fail here.
    std::string Get(const std::string& target) {
        return Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::string Send(const std::string& request) {
        return Exchange(Address(), fx.server->Port(), request);
    }
    // Row 2 is left out because it is not ticked, but the rows after it keep their numbers, so the
    // list runs 1, 3, 4, 5, 6. Untitled packages show their id as the title, and the size is -1
    // where there is no regular file.
    std::string List() const {
        const std::string h = HostInList();
        return ListDocument(
            ListEntry("alpha", "Alpha", "13", h, 1) + ListEntry("gamma", "gamma", "11", h, 3) +
            ListEntry("gone", "Gone", "-1", h, 4) + ListEntry("empty", "empty", "0", h, 5) +
            ListEntry("folder", "Folder", "-1", h, 6));
    }
    // Failures keep the download's content type although the body is a plain message.
    std::string Failure(const std::string& message) const {
        return Answer(500, "application/zip", message);
    }
    ServerFixture fx;
};

// Pins down how a target is read. Escapes are decoded before the path is split, so 3%2Fx.zip means
// row 3, and the query is dropped. The number is trimmed only when a slash ends it, and must fit
// 32 signed bits: 2147483647 is merely out of range, 2147483648 is no integer. Rows 0 to 6 exist,
// so 7 is the first index past the end.
TEST_P(WireTest, RoutingAndFailuresAnswerByteForByte) {
    const std::string dir = fx.DirText();
    const struct {
        std::string target;
        std::string answer;
    } cases[] = {
        {"/widgetlist.xml", Answer(200, "application/xml", List())},
        {"/widgetlist.xml?all=1", Answer(200, "application/xml", List())},
        {"/%77idgetlist.xml", Answer(200, "application/xml", List())},
        {"/WidgetList.xml", NotFound()},
        {"/widgetlist.xml/", NotFound()},
        {"/widgetlist", NotFound()},
        {"/widgets", NotFound()},
        {"/", NotFound()},
        {"/favicon.ico", NotFound()},
        {"/Widgets/3/x.zip", NotFound()},
        {"/widgets/", Failure("\"\" is an invalid integer")},
        {"/widgets/3/anything.zip", Answer(200, "application/zip", kGamma)},
        {"/widgets/3/", Answer(200, "application/zip", kGamma)},
        {"/widgets/3", Answer(200, "application/zip", kGamma)},
        {"/widgets/%203%20/x.zip", Answer(200, "application/zip", kGamma)},
        {"/widgets/3%2Fx.zip", Answer(200, "application/zip", kGamma)},
        {"/widgets/+3/x.zip", Answer(200, "application/zip", kGamma)},
        {"/widgets/003/x.zip", Answer(200, "application/zip", kGamma)},
        {"/widgets/1/alpha.zip?x=1", Answer(200, "application/zip", kAlpha)},
        {"/widgets/%203%20", Failure("\" 3 \" is an invalid integer")}, // no end marker: untrimmed
        {"/widgets/abc/x.zip", Failure("\"abc\" is an invalid integer")},
        {"/widgets/0x3/x.zip", Failure("\"0x3\" is an invalid integer")},
        {"/widgets/3.0/x.zip", Failure("\"3.0\" is an invalid integer")},
        {"/widgets/2147483648/x.zip", Failure("\"2147483648\" is an invalid integer")},
        {"/widgets/-/x.zip", Failure("\"-\" is an invalid integer")},
        {"/widgets/%0D%0AX:%20y/x.zip", Failure("\"X: y\" is an invalid integer")}, // trimmed
        {"/widgets/a%0D%0Ab/x.zip", Failure("\"a\r\nb\" is an invalid integer")},
        {"/widgets/-1/x.zip", Failure("Index Out of range Cell[Col=4 Row=-1]")},
        {"/widgets/7/x.zip", Failure("Index Out of range Cell[Col=4 Row=7]")},
        {"/widgets/2147483647/x.zip", Failure("Index Out of range Cell[Col=4 Row=2147483647]")},
        {"/widgets/-2147483648/x", Failure("Index Out of range Cell[Col=4 Row=-2147483648]")},
        {"/widgets/0/x.zip", NotFound()}, // the header row is not a package
        {"/widgets/-0/x.zip", NotFound()},
        {"/widgets/2/beta.zip", NotFound()}, // not checked: not offered
        {"/widgets/4/gone.zip", Failure("Unable to open file \"" + dir + "gone.zip\"")},
        {"/widgets/6/folder.zip", Failure("Unable to open file \"" + dir + "folder.zip\"")},
        {"/widgets/5/empty.zip", Answer(200, "application/zip", "")},
        {"http://example.org:8080/widgets/1/a.zip?q=1", Answer(200, "application/zip", kAlpha)},
        {"http://example.org/widgetlist.xml", Answer(200, "application/xml", List())},
        {"http://example.org", NotFound()},
    };
    for (const auto& c : cases) {
        // The target is printed on failure, as all cases share this one line.
        EXPECT_EQ(Get(c.target), c.answer) << c.target;
    }
}

// Method names are matched without regard to case, and POST is answered like GET whether its body
// has a length, is chunked or is absent.
TEST_P(WireTest, MethodsVersionsAndMalformedLines) {
    const std::string list = Answer(200, "application/xml", List());
    // The 4 keeps the blank line that ends the head. A HEAD answer must still state the length of
    // the body it leaves out.
    const std::string listHead = list.substr(0, list.find("\r\n\r\n") + 4);
    const std::string file = Answer(200, "application/zip", kGamma);
    const std::string fileHead = file.substr(0, file.find("\r\n\r\n") + 4);
    // The answer to methods other than GET, HEAD and POST: status 200 with neither content type
    // nor length, whatever the target.
    const std::string bare = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // The 27 in the HEAD failure is the length of the message "abc" is an invalid integer: 5
    // characters for the quoted text and 22 for the rest. An empty answer means the connection
    // ends without a single byte.
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"HEAD /widgetlist.xml HTTP/1.1\r\n\r\n", listHead},
        {"HEAD /widgets/3/x.zip HTTP/1.1\r\n\r\n", fileHead},
        {"HEAD /nothing HTTP/1.1\r\n\r\n", NotFound().substr(0, NotFound().size() - 9)},
        {"HEAD /widgets/abc HTTP/1.1\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
         "Content-Type: application/zip\r\nContent-Length: 27\r\n\r\n"},
        {"get /widgetlist.xml HTTP/1.0\r\n\r\n", list},
        {"GeT /widgetlist.xml HTTP/1.1\r\n\r\n", list},
        {"hEaD /widgetlist.xml HTTP/1.0\r\n\r\n", listHead},
        {"POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", list},
        {"post /widgets/3/x.zip HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         file},
        {"POST /widgets/3/x.zip HTTP/1.1\r\n\r\n", file}, // no length: no body
        {"PUT /widgetlist.xml HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", bare},
        {"DELETE /widgets/3/x.zip HTTP/1.1\r\n\r\n", bare},
        {"OPTIONS * HTTP/1.1\r\n\r\n", bare},
        {"TRACE / HTTP/1.1\r\n\r\n", bare},
        {"GETS /widgetlist.xml HTTP/1.1\r\n\r\n", bare},
        {"GET\r\n\r\n", ""}, // no space in the request line: no answer
        {"GET/widgetlist.xml\r\n\r\n", ""},
        {"\r\n\r\n", ""},
        {"GET /widgetlist.xml HTTP/2.0\r\n\r\n", ""}, // other malformed requests: no answer
        {"GET /widgetlist.xml\r\n\r\n", ""},
        {"GET  /widgetlist.xml HTTP/1.1\r\n\r\n", ""},
        {"GET /widgetlist.xml HTTP/1.1\r\nbad header\r\n\r\n", ""},
        {"GET /widgetlist.xml HTTP/1.1\r\nContent-Length: x\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Send(c.request), c.answer) << c.request;
    }
}

TEST_P(WireTest, ARequestInPiecesAndExtraBytesAfterIt) {
    Client client(Address(), fx.server->Port());
    // The cuts fall inside the method, inside the path and between a CR and its LF, so a parser
    // that expects any of these whole in one read would fail.
    for (const char* piece : {"G", "ET /widg", "ets/3/x HTTP/1.1\r", "\nHost: a\r\n", "\r\n"}) {
        // The pause after each send gives the piece time to arrive by itself instead of being
        // merged with the next one.
        client.Send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client.ReadAll(), Answer(200, "application/zip", kGamma));

    // A second request on the same connection is not served, and does not cost the first one
    // its answer.
    EXPECT_EQ(Send("GET /widgets/1 HTTP/1.1\r\n\r\nGET /widgets/3 HTTP/1.1\r\n\r\n"),
              Answer(200, "application/zip", kAlpha));
}

TEST_P(WireTest, DownloadsFollowTheCatalogueOfTheMoment) {
    EXPECT_EQ(Get("/widgets/3/gamma.zip"), Answer(200, "application/zip", kGamma));
    // A rescan puts other packages at these numbers; the number is all a download carries.
    fx.catalogue.ClearWidgets();
    // Only zeta gets new contents; the other two rows find the files SetUp wrote. Sorting by title
    // then turns zeta, gamma, alpha into alpha 1, gamma 2, zeta 3.
    fx.AddPackage("zeta.zip", true, std::string("zeta"), "Zeta");
    fx.AddPackage("sub\\gamma.zip", true, std::nullopt, "Gamma");
    fx.AddPackage("alpha.zip", true, std::nullopt, "Alpha");
    fx.catalogue.SortByTitle();
    // The same number 3 returned gamma before the rescan.
    EXPECT_EQ(Get("/widgets/3/x.zip"), Answer(200, "application/zip", "zeta"));
    EXPECT_EQ(Get("/widgets/2/x.zip"), Answer(200, "application/zip", kGamma));
    // The file is deleted after the scan: listed with -1, its download fails.
    std::filesystem::remove(fx.File("sub\\gamma.zip"));
    // No rescan happens in between, so the server has to look at the disk when the request comes.
    EXPECT_EQ(Get("/widgets/2/x.zip"),
              Failure("Unable to open file \"" + fx.DirText() + "sub\\gamma.zip\""));
    const std::string h = HostInList();
    EXPECT_EQ(Get("/widgetlist.xml"), Answer(200, "application/xml",
                                             ListDocument(ListEntry("alpha", "Alpha", "13", h, 1) +
                                                          ListEntry("gamma", "Gamma", "-1", h, 2) +
                                                          ListEntry("zeta", "Zeta", "4", h, 3))));
    // Unticking a row takes it off the network at once.
    fx.catalogue.SetChecked(2, false);
    EXPECT_EQ(Get("/widgets/3/x.zip"), NotFound());
    // An empty catalogue: an empty list, and row 1 is out of range.
    fx.catalogue.ClearWidgets();
    EXPECT_EQ(Get("/widgetlist.xml"), Answer(200, "application/xml", ListDocument("")));
    // Only the header row 0 is left after clearing.
    EXPECT_EQ(Get("/widgets/1/x.zip"), Failure("Index Out of range Cell[Col=4 Row=1]"));
}

// Test names may not contain dots or colons, so the address itself cannot be the suffix. A leading
// colon is enough to tell ::1 from 127.0.0.1.
std::string FamilyName(const ::testing::TestParamInfo<const char*>& param) {
    return param.param[0] == ':' ? "IPv6" : "IPv4";
}

INSTANTIATE_TEST_SUITE_P(Loopback, WireTest, ::testing::Values("127.0.0.1", "::1"), FamilyName);

TEST(ServerStart, FailsAsAWholeWhenAnySocketCannotOpen) {
    ServerFixture first;
    first.Start();
    ASSERT_TRUE(first.server->Active());

    ServerOptions same = ServerFixture::Options();
    // The port the first server really holds, which makes the second one collide with it.
    same.port = first.server->Port();
    ServerFixture second(same);
    EXPECT_THROW(second.Start(), std::exception);
    EXPECT_FALSE(second.server->Active());
    // The first server is untouched.
    EXPECT_EQ(Exchange("127.0.0.1", first.server->Port(), "GET / HTTP/1.1\r\n\r\n"), NotFound());
}

TEST(ServerStart, AnIPv6PortInUseLeavesNoIPv4SocketBehind) {
    // Hold a port on ::1 only, then ask for that port: the IPv4 socket opens, the IPv6 one
    // cannot, and Start must take the IPv4 one down again.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) {
        GTEST_SKIP() << "no IPv6 here";
    }
    const int one = 1;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The zeroed port lets the kernel choose a free one; getsockname reads it back below.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(holder, 1) != 0) {
        ::close(holder);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket address holds the port in network byte order.
    const uint16_t port = ntohs(addr.sin6_port);

    ServerOptions options = ServerFixture::Options();
    options.port = port;
    ServerFixture fx(options);
    EXPECT_THROW(fx.Start(), std::exception);
    EXPECT_FALSE(fx.server->Active());
    // Connecting over IPv4 is the real proof, since Active() alone could be false while a socket
    // was still open.
    EXPECT_THROW(Client("127.0.0.1", port), std::runtime_error); // refused: nothing listens
    ::close(holder);

    // The same server object is started again, so the failed attempt must leave it in a usable
    // state.
    fx.Start(); // and the server can be switched on once the port is free
    EXPECT_TRUE(fx.server->Active());
    EXPECT_EQ(Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n"), NotFound());
}

TEST(ServerStart, StopIsIdempotentAndEndsListening) {
    ServerFixture fx;
    fx.Start();
    const uint16_t port = fx.server->Port();
    EXPECT_EQ(Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n"), NotFound());
    fx.server->Stop();
    EXPECT_FALSE(fx.server->Active());
    fx.server->Stop();
    EXPECT_THROW(Client("127.0.0.1", port), std::runtime_error);
    // Switched on again, it serves again.
    fx.Start();
    // The port is asked for again because a restart need not get the earlier one.
    EXPECT_EQ(Exchange("127.0.0.1", fx.server->Port(), "GET / HTTP/1.1\r\n\r\n"), NotFound());
}

TEST(ServerStart, ListensOnEveryAddressOfBothFamilies) {
    ServerOptions options = ServerFixture::Options();
    options.loopbackOnly = false;
    ServerFixture fx(options);
    fx.AddPackage("a.zip", true, std::string("a"), "A");
    fx.Start();
    const uint16_t port = fx.server->Port();
    const std::string get = "GET /widgetlist.xml HTTP/1.1\r\n\r\n";
    // The host text is the address each client reached.
    EXPECT_EQ(
        Exchange("127.0.0.1", port, get),
        Answer(200, "application/xml", ListDocument(ListEntry("a", "A", "1", "127.0.0.1", 1))));
    EXPECT_EQ(
        Exchange("127.0.0.2", port, get),
        Answer(200, "application/xml", ListDocument(ListEntry("a", "A", "1", "127.0.0.2", 1))));
    if (fx.server->ListensOnIPv6()) {
        EXPECT_EQ(
            Exchange("::1", port, get),
            Answer(200, "application/xml", ListDocument(ListEntry("a", "A", "1", "[::1]", 1))));
    }
}

} // namespace
