/*
 * Checks the request log at two levels: the entries a running server passes to its callback, and
 * the lines made from entries and other texts. The first test sends one request at a time and
 * compares the entry with the answer the client received. The callback and the test share the list
 * of entries under a mutex. The other two tests compare exact output.
 */
#include "request_log.h"
#include "support.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace tovimo;
using namespace tovimo::test;

namespace {

TEST(RequestLog, EachRequestIsToldOnceWithWhatBecameOfIt) {
    // The mutex and the list are declared before the fixture, so they outlive the server whose
    // callback refers to them.
    std::mutex m;
    std::vector<RequestLogEntry> told;
    ServerOptions options = ServerFixture::Options();
    options.requestLog = [&](const RequestLogEntry& entry) {
        std::lock_guard lock(m);
        told.push_back(entry);
    };
    ServerFixture fx(options);
    // The order of adding gives the rows used in the targets: a.zip is 1 and gone.zip is 2. The
    // latter gets no content, so its download ends in a 500.
    fx.AddPackage("a.zip", true, "package a", "A");
    fx.AddPackage("gone.zip", true, std::nullopt, "Gone");
    fx.Start();

    // Method and target are expected just as sent: "get" stays in lower case and the query stays
    // on the target.
    const struct {
        const char* request;
        const char* method;
        const char* target;
        int status; // 0: no answer
    } cases[] = {
        {"GET /widgetlist.xml?x=1 HTTP/1.1\r\n\r\n", "GET", "/widgetlist.xml?x=1", 200},
        {"get /widgets/1/a.zip HTTP/1.0\r\n\r\n", "get", "/widgets/1/a.zip", 200},
        {"HEAD /widgets/1/a.zip HTTP/1.1\r\n\r\n", "HEAD", "/widgets/1/a.zip", 200},
        {"GET /nothing HTTP/1.1\r\n\r\n", "GET", "/nothing", 404},
        {"GET /widgets/2/gone.zip HTTP/1.1\r\n\r\n", "GET", "/widgets/2/gone.zip", 500},
        {"PUT /widgetlist.xml HTTP/1.1\r\n\r\n", "PUT", "/widgetlist.xml", 200},
        {"NOSPACES\r\n\r\n", "", "", 0},
    };
    for (const auto& c : cases) {
        const std::string answer = Exchange("127.0.0.1", fx.server->Port(), c.request);
        std::lock_guard lock(m);
        // An assertion rather than an expectation, since front() needs an entry.
        ASSERT_EQ(told.size(), 1u) << c.request; // told before the connection closes
        const RequestLogEntry& e = told.front();
        EXPECT_EQ(e.client, "127.0.0.1") << c.request;
        EXPECT_EQ(e.answered, c.status != 0) << c.request;
        EXPECT_EQ(e.status, c.status) << c.request;
        // Counts head and body together: for HEAD that is the head alone, for the malformed
        // request 0.
        EXPECT_EQ(e.bytesSent, answer.size()) << c.request;
        if (c.status != 0) {
            EXPECT_EQ(e.method, c.method) << c.request;
            EXPECT_EQ(e.target, c.target) << c.request;
        }
        EXPECT_GE(e.milliseconds, 0.0) << c.request;
        EXPECT_LT(e.milliseconds, 10000.0) << c.request;
        // Emptied under the same lock, so that the next case again finds exactly one entry.
        told.clear();
    }
    // A connection that sends nothing is no request.
    { Client silent("127.0.0.1", fx.server->Port()); }
    // Stopped first, because the list is then read without the lock.
    fx.server->Stop();
    EXPECT_TRUE(told.empty());
}

// Times are rounded to one decimal, so 0.42 gives 0.4ms. Without an answer, fixed words replace
// method, target, status and byte count. A space inside a target becomes \x20, because plain
// spaces separate the fields.
TEST(RequestLog, OneLineForEveryFace) {
    const struct {
        RequestLogEntry entry;
        const char* line;
    } cases[] = {
        {{"127.0.0.1", "GET", "/widgetlist.xml", true, 200, 51234, 0.42},
         "127.0.0.1 GET /widgetlist.xml 200 51234 0.4ms"},
        {{"::1", "GET", "/widgets/1/a.zip", true, 500, 80, 12.0},
         "::1 GET /widgets/1/a.zip 500 80 12.0ms"},
        {{"10.0.0.2", "", "", false, 0, 0, 20000.04},
         "10.0.0.2 malformed request, no answer 20000.0ms"},
        // The client's own bytes cannot break the line or pass for something else.
        {{"10.0.0.2", "GET", "/a b\r\n\\\xff\x7f", true, 404, 9, 1.0},
         "10.0.0.2 GET /a\\x20b\\x0d\\x0a\\x5c\\xff\\x7f 404 9 1.0ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRequestLog(c.entry), c.line);
    }
}

// Spaces, control codes, 0x7f and bytes above it become \x and two lower-case hex digits. A
// backslash becomes \x5c too, unless `keepBackslash` is set, which leaves "widgets\a.zip"
// readable.
TEST(RequestLog, OtherLinesEscapeTheirTextsTheSameWay) {
    const struct {
        std::string text;
        bool keepBackslash;
        const char* shown;
    } cases[] = {
        {"/srv/tw", false, "/srv/tw"},
        {"/srv/new\nline/caf\xc3\xa9 \\x", false, "/srv/new\\x0aline/caf\\xc3\\xa9\\x20\\x5cx"},
        {std::string("a\0b", 3), false, "a\\x00b"},
        {"widgets\\a.zip", true, "widgets\\a.zip"},
        {"sub\\c.zip \t\x7f", true, "sub\\c.zip\\x20\\x09\\x7f"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeForLog(c.text, c.keepBackslash), c.shown) << c.text;
    }
}

} // namespace
