/*
 * Covers the pieces of admin sign-in: the token file, the comparison of secrets, sessions with
 * their file, and the lockout after failed attempts. Token and session tests use real files in a
 * temporary folder and check modes and contents as well as return values. Idle times and lockouts
 * are tested by passing in moments counted from one start time, so nothing has to sleep.
 */
#include "sign_in.h"

#include "error.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace tovimo;
using std::chrono::seconds;

// Permission bits only, without the file type. If stat() fails, the zeroed struct gives mode 0,
// which also fails the caller's comparison.
mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AdminToken, MadeOnceWithMode0600AndKept) {
    TempDir dir;
    const auto file = dir.path() / "admin-token";
    const std::string token = LoadOrMakeToken(file);
    EXPECT_EQ(token.size(), 64u); // 256 bits as hex
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ModeOf(file), 0600u);
    // The file ends with a newline that is not part of the token; the second load below returns
    // the text without it.
    EXPECT_EQ(ReadAll(file), token + "\n");
    EXPECT_EQ(LoadOrMakeToken(file), token);
    std::filesystem::remove(file);
    EXPECT_NE(LoadOrMakeToken(file), token); // deleting it makes a new one
}

TEST(AdminToken, AFileOthersCouldReadIsMadePrivateWithAWarning) {
    TempDir dir;
    const auto file = dir.Write("admin-token", "  a-token-chosen-by-the-admin-0123456789\r\n");
    ::chmod(file.c_str(), 0644);
    std::string warning;
    // Blanks and line ends around a hand-written token are cut off. The token itself is kept in
    // spite of the open mode: the file is made private and the admin is told.
    EXPECT_EQ(LoadOrMakeToken(file, &warning), "a-token-chosen-by-the-admin-0123456789");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_NE(warning.find("could be read by other users (mode 0644)"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("Delete it"), std::string::npos) << warning;
    // Emptied first, so that text left from the first load is not mistaken for a new warning.
    warning.clear();
    LoadOrMakeToken(file, &warning); // private now: nothing to say
    EXPECT_EQ(warning, "");
}

TEST(AdminToken, WhatCannotServeAsATokenFileFails) {
    TempDir dir;
    // Each case builds its file under a name of its own, and only when its turn comes. None of
    // them may be answered by quietly making a new token: the 16 characters of the first are too
    // few, and the lone newline of the second leaves nothing after trimming.
    const struct {
        const char* what;
        std::function<std::filesystem::path()> make;
    } cases[] = {
        {"too short", [&] { return dir.Write("short/admin-token", "0123456789abcdef"); }},
        {"empty", [&] { return dir.Write("empty/admin-token", "\n"); }},
        {"a folder",
         [&] {
             std::filesystem::create_directories(dir.path() / "folder" / "admin-token");
             return dir.path() / "folder" / "admin-token";
         }},
        {"a link",
         [&] {
             // The target alone would hold a token of sufficient length, so it is the link that
             // gets refused.
             const auto target = dir.Write("link/target", std::string(40, 'a'));
             std::filesystem::create_symlink(target, dir.path() / "link" / "admin-token");
             return dir.path() / "link" / "admin-token";
         }},
        {"below a file", [&] { return dir.Write("plain", "x") / "admin-token"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(LoadOrMakeToken(c.make()), Error);
    }
}

// Length counts too: a text and its own beginning differ in both orders. The last case holds a
// NUL, where a comparison of C strings would stop early and find the two equal.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEqual("ab", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("", "a"));
    EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), "a"));
}

TEST(Sessions, EndAfterIdleTimeAndWhenClosed) {
    Sessions sessions(seconds(100), 3);
    const auto t0 = SessionClock::now();
    const auto a = sessions.Open(t0);
    EXPECT_GE(a.id.size(), 32u);
    EXPECT_NE(a.id, a.csrf);
    // Every successful Find() starts the 100 seconds anew. Found at 99, the session is still there
    // at 198, 99 seconds later; at 298 exactly 100 have passed, and that already counts as ended.
    ASSERT_TRUE(sessions.Find(a.id, t0 + seconds(99)));
    EXPECT_EQ(sessions.Find(a.id, t0 + seconds(99))->csrf, a.csrf);
    // Use restarts the idle time.
    EXPECT_TRUE(sessions.Find(a.id, t0 + seconds(198)));
    EXPECT_FALSE(sessions.Find(a.id, t0 + seconds(298)));
    EXPECT_FALSE(sessions.Find("", t0));
    const auto b = sessions.Open(t0);
    sessions.Close(b.id);
    EXPECT_FALSE(sessions.Find(b.id, t0));
}

// With room for two, opening the third drops the oldest. All lookups come within three seconds,
// far inside the idle time of 1,000, so the first session is missing because of the limit and not
// its age.
TEST(Sessions, OnlyTheNewestAreKept) {
    Sessions sessions(seconds(1000), 2);
    const auto t0 = SessionClock::now();
    const auto a = sessions.Open(t0);
    const auto b = sessions.Open(t0 + seconds(1));
    const auto c = sessions.Open(t0 + seconds(2));
    EXPECT_EQ(sessions.Count(), 2u);
    EXPECT_FALSE(sessions.Find(a.id, t0 + seconds(3)));
    EXPECT_TRUE(sessions.Find(b.id, t0 + seconds(3)));
    EXPECT_TRUE(sessions.Find(c.id, t0 + seconds(3)));
}

TEST(Sessions, OutliveTheProcessInAPrivateFileOfHashesOnly) {
    TempDir dir;
    const auto file = dir.path() / "admin-sessions";
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& w) { warnings.push_back(w); };
    Sessions::Session a;
    Sessions::Session b;
    {
        Sessions first;
        first.KeepIn(file, "key-1", warn);
        a = first.Open();
        b = first.Open();
        first.Close(b.id);
    }
    EXPECT_EQ(ModeOf(file), 0600u);
    const std::string text = ReadAll(file);
    // The file can confirm an id that is presented but does not give one away: it holds the
    // SHA-256 of the id, not the id.
    EXPECT_EQ(text.find(a.id), std::string::npos) << "a session id is in the file";
    EXPECT_NE(text.find(Sha256Hex(a.id)), std::string::npos);
    // No file with the ".new" ending may be left beside the real one after saving.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "admin-sessions.new"));
    // The next process: the open session goes on with its CSRF token, the closed one stays shut.
    Sessions second;
    second.KeepIn(file, "key-1", warn);
    ASSERT_TRUE(second.Find(a.id));
    EXPECT_EQ(second.Find(a.id)->csrf, a.csrf);
    EXPECT_FALSE(second.Find(b.id));
    // A new token ends every session, in the file too.
    Sessions third;
    // Loading under another key must empty the file as well. The fourth object shows this: it has
    // the first key again and still finds nothing.
    third.KeepIn(file, "key-2", warn);
    EXPECT_FALSE(third.Find(a.id));
    Sessions fourth;
    fourth.KeepIn(file, "key-1", warn);
    EXPECT_FALSE(fourth.Find(a.id));
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST(Sessions, AFileThatCannotBeKeptIsToldAndTheSessionsStillWork) {
    TempDir dir;
    // A path below a regular file cannot be created whatever the user's rights, so this fails for
    // root too.
    const auto where = dir.Write("plain", "x") / "admin-sessions"; // below a regular file
    std::vector<std::string> warnings;
    Sessions sessions;
    sessions.KeepIn(where, "key", [&](const std::string& w) { warnings.push_back(w); });
    const auto a = sessions.Open();
    // The session lives in memory, so a failed write costs only its survival across a restart.
    EXPECT_TRUE(sessions.Find(a.id));
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.back().find("Cannot write the admin sessions file"), std::string::npos)
        << warnings.back();
    EXPECT_NE(warnings.back().find("Not a directory"), std::string::npos) << warnings.back();
}

TEST(Sessions, ExpiredOrMalformedLinesOfTheFileAreDropped) {
    TempDir dir;
    // Both texts have the length of real values, which leaves the time as the only reason to drop
    // the first line.
    const std::string hash(64, 'a');
    const std::string csrf(64, 'b');
    const long long now =
        std::chrono::duration_cast<seconds>(SessionClock::now().time_since_epoch()).count();
    // The key line matches the one given to KeepIn(), so the entries are judged one by one and not
    // thrown out with a changed key. The first is 200 seconds old against a limit of 100, the
    // second has no fields to read, and the third has a CSRF token that is too short.
    const auto file = dir.Write("admin-sessions", "tovimo-admin-sessions 1\nkey k\n" + hash + " " +
                                                      csrf + " " + std::to_string(now - 200) +
                                                      "\nnot a line\n" + hash + " short 1\n");
    Sessions sessions(seconds(100));
    sessions.KeepIn(file, "k");
    EXPECT_EQ(sessions.Count(), 0u);
    // Nothing was opened since, so loading by itself has rewritten the file without the dropped
    // lines.
    EXPECT_EQ(ReadAll(file), "tovimo-admin-sessions 1\nkey k\n");
}

TEST(Lockout, TenFailuresWithinAMinuteLockForAMinuteToldOnce) {
    Lockout lockout;
    const auto t0 = AdminClock::now();
    // Nine failures, at 0, 6 and so on up to 48 seconds: one short of the limit.
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(lockout.Failed("10.0.0.1", t0 + seconds(i * 6)));
    }
    EXPECT_FALSE(lockout.Locked("10.0.0.1", t0 + seconds(54)));
    // Failed() returns true just for the failure that starts the lock, so a caller can report it
    // once.
    EXPECT_TRUE(lockout.Failed("10.0.0.1", t0 + seconds(59))); // ten within the minute
    EXPECT_TRUE(lockout.Locked("10.0.0.1", t0 + seconds(60)));
    // The lock runs from the tenth failure: 59 + 60 = 119, which leaves 59 seconds at second 60.
    // Another address is not affected.
    EXPECT_EQ(lockout.Left("10.0.0.1", t0 + seconds(60)), seconds(59));
    EXPECT_EQ(lockout.Left("10.0.0.2", t0 + seconds(60)), seconds(0));
    EXPECT_FALSE(lockout.Locked("10.0.0.2", t0 + seconds(60)));
    // A failure during the lock does not extend it; the end stays at second 119.
    EXPECT_FALSE(lockout.Failed("10.0.0.1", t0 + seconds(61))); // told once
    EXPECT_TRUE(lockout.Locked("10.0.0.1", t0 + seconds(118)));
    EXPECT_FALSE(lockout.Locked("10.0.0.1", t0 + seconds(119)));
}

TEST(Lockout, FailuresSpreadOverMoreThanAMinuteDoNotLock) {
    Lockout lockout;
    const auto t0 = AdminClock::now();
    for (int i = 0; i < 30; ++i) {
        // Ten failures 7 seconds apart span 9 * 7 = 63 seconds, so no minute ever holds ten,
        // however long this goes on. At 6 seconds apart they would span 54 and lock.
        EXPECT_FALSE(lockout.Failed("10.0.0.1", t0 + seconds(i * 7))) << i;
    }
}

} // namespace
