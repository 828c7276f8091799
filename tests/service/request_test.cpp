/*
 * Checks how a request target is turned into a path and a field, and how the list request is
 * answered, all without a socket. The first two tests are tables of inputs and results. The others
 * drive ServeConnection with a MemoryTransport that hands out a fixed request and collects the
 * answer. They do so once with a null KeptList, where the request makes its own build, and once
 * with a shared one, and expect the same bytes both times.
 */
#include "connection.h"
#include "kept_list.h"
#include "request_handler.h"
#include "support.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <gtest/gtest.h>

using namespace tovimo;

namespace {

// The search for the end marker begins behind the start marker: in "xaya" with "a" for both, the
// start is found at index 1 and the end at index 3, which leaves "y". Trimming and the maximum
// apply only when an end marker was found.
TEST(ExtractBetween, FollowsItsFourSteps) {
    const struct {
        const char* start;
        const char* end;
        // A std::string, because one case holds a zero byte; its length of 14 is given since a
        // plain literal would end at that byte.
        std::string text;
        int64_t max;
        std::string out;
    } cases[] = {
        {"/widgets/", "/", "/widgets/3/x.zip", INT_MAX, "3"},
        {"/widgets/", "/", "/widgets/3/", INT_MAX, "3"},
        {"/widgets/", "/", "/widgets/ 3 /x", INT_MAX, "3"},           // trimmed
        {"/widgets/", "/", "/widgets/\t\x01 3\x1f /x", INT_MAX, "3"}, // codes 0..32 trimmed
        {"/widgets/", "/", std::string("/widgets/\0 3/x", 14), INT_MAX, "3"},
        {"/widgets/", "/", "/widgets/3", INT_MAX, "3"},     // no end marker: the rest
        {"/widgets/", "/", "/widgets/ 3 ", INT_MAX, " 3 "}, // ... untrimmed
        {"/widgets/", "/", "/widgets/", INT_MAX, ""},
        {"/widgets/", "/", "/widgets//x", INT_MAX, ""},
        {"/widgets/", "/", "/other/3/x", INT_MAX, ""},     // no start marker
        {"", "/", "/widgets/3/x", INT_MAX, ""},            // empty start marker
        {"/widgets/", "", "/widgets/3/x", INT_MAX, "3/x"}, // empty end marker
        {"/widgets/", "/", "/widgets/12345/x", 3, "123"},  // cut to the maximum
        {"/widgets/", "/", "/widgets/12345", 3, "12345"},  // ... not without end marker
        {"/widgets/", "/", "/widgets/\xc3\xa9/x", INT_MAX, "\xc3\xa9"}, // high bytes are kept
        {"a", "a", "xaya", INT_MAX, "y"},                               // end searched after start
        {"/widgets/", "/", "x/widgets/7/", INT_MAX, "7"},               // first occurrence anywhere
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractBetween(c.start, c.end, c.text, c.max), c.out) << c.text;
    }
}

TEST(RequestPath, DropsQueryDecodesAndTakesThePathOfAbsoluteTargets) {
    const struct {
        const char* target;
        std::string path;
    } cases[] = {
        {"/widgetlist.xml", "/widgetlist.xml"},
        {"/widgetlist.xml?all=1", "/widgetlist.xml"},
        {"/a?b?c", "/a"},
        {"/widgets/%203%20/x.zip", "/widgets/ 3 /x.zip"},
        {"/%2fx%2F", "//x/"},
        {"/%41%4a%4A%6a", "/AJJj"},
        {"/%00", std::string("/\0", 2)},
        {"/%ff%FE", "/\xff\xfe"},
        {"/%", "/%"}, // not followed by two hex digits: kept
        {"/%4", "/%4"},
        {"/%zz", "/%zz"},
        {"/%%41", "/%A"},
        {"/a%3Fb?c", "/a?b"}, // an encoded '?' is not the query
        {"http://example.org/widgetlist.xml", "/widgetlist.xml"},
        {"HTTP://example.org:8080/widgets/3/x?q", "/widgets/3/x"},
        {"http://[::1]:80/widgets/%33", "/widgets/3"},
        {"http://example.org", ""},
        {"http://example.org?x=/y", ""},
        {"svn+ssh://host/p", "/p"},
        {"/path://x", "/path://x"}, // no scheme: a plain path
        {"1http://host/p", "1http://host/p"},
        {"*", "*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
    }
}

// One request from memory; the answer's bytes are kept.
class MemoryTransport final : public Transport {
public:
    explicit MemoryTransport(std::string request) : request_(std::move(request)) {}
    // Hands out the next piece, at most `size` bytes, and returns 0 once the request is used up.
    // It never waits, so the deadline plays no part.
    long Receive(char* buf, size_t size, Clock::time_point) override {
        const size_t n = std::min(size, request_.size() - at_);
        request_.copy(buf, n, at_);
        at_ += n;
        return static_cast<long>(n);
    }
    // Keeps head and body in the order sent and always reports success, so these tests meet no
    // send failure.
    bool Send(std::string_view head, std::string_view body, bool) override {
        sent.append(head).append(body);
        return true;
    }
    // Always fails; the tests here ask only for the list, not for a file.
    bool SendFile(int, uint64_t) override { return false; }
    // This address reappears in the expected list entry below.
    std::string LocalHost() override { return "192.0.2.10"; }
    std::string sent;

private:
    std::string request_;
    // Position of the next byte to hand out. It never passes the request's size, which keeps the
    // unsigned subtraction in Receive from wrapping.
    size_t at_ = 0;
};

// The failure's message becomes the body, and its 26 characters give the Content-Length.
TEST(IdHTTPServer1CommandGet, AListThatCannotBeBuiltIsA500WithoutContentType) {
    Catalogue catalogue;
    CatalogueAccess access(catalogue);
    access.Close(); // as once the server is switched off: the build fails
    KeptList shared(access, "/w", 80, true);
    // The cast gives both elements of the list the same type, which the loop needs.
    for (KeptList* builds : {static_cast<KeptList*>(nullptr), &shared}) {
        const ServiceContext context{access, "/w/", "/w", builds};
        MemoryTransport transport("GET /widgetlist.xml HTTP/1.1\r\n\r\n");
        ServeConnection(
            transport, context,
            Deadlines{Clock::now() + std::chrono::seconds(10), std::chrono::seconds(10)});
        EXPECT_EQ(transport.sent, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                                  "Content-Length: 26\r\n\r\nThe server is switched off")
            << (builds ? "shared" : "own");
    }
}

// Each of the two answers holds the GET reply followed by the HEAD reply, made with the same
// context.
TEST(IdHTTPServer1CommandGet, SharedAndOwnBuildsAnswerTheSameBytes) {
    test::TempDir temp;
    test::WriteFile(temp.Path() / "a.zip", "12345");
    Catalogue catalogue;
    catalogue.AddRow("a.zip", "a.zip", true);
    CatalogueAccess access(catalogue);
    KeptList shared(access, temp.Path(), 80, true);
    std::string answers[2];
    int n = 0;
    for (KeptList* builds : {static_cast<KeptList*>(nullptr), &shared}) {
        const ServiceContext context{access, temp.Path().string() + "/", temp.Path(), builds};
        for (const char* method : {"GET", "HEAD"}) {
            MemoryTransport transport(std::string(method) + " /widgetlist.xml HTTP/1.1\r\n\r\n");
            ServeConnection(
                transport, context,
                Deadlines{Clock::now() + std::chrono::seconds(10), std::chrono::seconds(10)});
            answers[n] += transport.sent;
        }
        ++n;
    }
    // The entry follows from the setup: "a.zip" appears without its ending, its five bytes give
    // "5", and it is row 1.
    const std::string body = test::ListDocument(test::ListEntry("a", "a", "5", "192.0.2.10", 1));
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/xml"
                             "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    // HEAD repeats the head of GET, with the Content-Length of the body it leaves out.
    EXPECT_EQ(answers[0], head + body + head);
    EXPECT_EQ(answers[1], answers[0]);
}

} // namespace
