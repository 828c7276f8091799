/*
 * Tables of inputs and expected results for three text helpers of the admin pages: writing a JSON
 * string, reading an array of strings from a JSON body, and taking the host out of an authority.
 * Each loop names its input in the trace, so a failure shows which row broke.
 */
#include "admin_handler.h"
#include "json.h"

#include <gtest/gtest.h>

namespace {

using namespace tovimo;

TEST(AppendJsonString, TextsOfPackagesNeverReadAsMarkupOrBreakTheDocument) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<img src=x onerror=alert(1)>", "\"\\u003cimg src=x onerror=alert(1)\\u003e\""},
        {"a & b", "\"a \\u0026 b\""},
        {"quote \" back \\ slash", "\"quote \\\" back \\\\ slash\""},
        {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"bad \xff byte", "\"bad \\ufffd byte\""},
        {"cut \xc3", "\"cut \\ufffd\""},
        {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        AppendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// An empty array is a valid answer and differs from nullopt, which means the body is refused. One
// element that is not a string refuses the whole array, while unknown keys beside it are ignored.
TEST(JsonStringArray, TakesOnlyAnObjectWithAnArrayOfStrings) {
    const struct {
        const char* body;
        std::optional<std::vector<std::string>> paths;
    } cases[] = {
        {R"({"paths": ["a.zip", "sub/b.zip"]})", std::vector<std::string>{"a.zip", "sub/b.zip"}},
        {R"({"paths": []})", std::vector<std::string>{}},
        {R"({"paths": ["caf\u00e9.zip"], "other": 1})",
         std::vector<std::string>{"caf\xc3\xa9.zip"}},
        {R"({"paths": "a.zip"})", std::nullopt},
        {R"({"paths": ["a.zip", 3]})", std::nullopt},
        {R"({"path": ["a.zip"]})", std::nullopt},
        {R"(["a.zip"])", std::nullopt},
        {R"({"paths": ["a.zip")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(JsonStringArray(c.body, "paths"), c.paths);
    }
}

// The result is lower-case, without port or brackets. A bare "::1" is kept whole instead of being
// cut at a colon as if a port followed, and a bracket left open gives an empty host.
TEST(HostOf, TheHostOfHostHeadersAndOrigins) {
    const struct {
        const char* authority;
        const char* host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:8079", "127.0.0.1"},
        {"LocalHost:1", "localhost"},
        {"[::1]:8079", "::1"},
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"admin.example.test", "admin.example.test"},
        {"[::1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        EXPECT_EQ(HostOf(c.authority), c.host);
    }
}

} // namespace
