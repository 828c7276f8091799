#include "request_handler.h"

#include <climits>
#include <gtest/gtest.h>

using namespace tovimo;

namespace {

TEST(ExtractBetween, FollowsItsFourSteps) {
    const struct {
        const char* start;
        const char* end;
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

} // namespace
