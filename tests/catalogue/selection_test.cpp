/*
 * Checks the list of selected packages from plain text up to real files: parsing, matching, saving
 * from a catalogue, writing, loading and merging with an edit made elsewhere. The functions that
 * need no disk run over tables of cases, while SelectionFileTest gives the file functions a folder
 * of their own. Two ideas tie the tests together: entries match without regard to letter case but
 * keep their spelling, and a merge needs the list as it was last on file to tell whose change is
 * whose.
 */
#include "catalogue.h"
#include "error.h"
#include "selection.h"
#include "temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace tovimo;

namespace {

// CR LF, LF and a lone CR each end one line, and a last line without an end still counts. In
// "a\r\r\nb" the first CR ends "a", the CR LF after it ends an empty line, and "b" is left: three
// entries. Spaces and empty lines are kept as entries.
TEST(SelectionText, LineEndsOfEveryKind) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a.zip\r\nb.zip\r\n", {"a.zip", "b.zip"}},
        {"a.zip\nb.zip\n", {"a.zip", "b.zip"}},
        {"a.zip\rb.zip", {"a.zip", "b.zip"}},
        {"a.zip\r\nb.zip", {"a.zip", "b.zip"}},
        {"\r\n", {""}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {" games/x.zip \r\n", {" games/x.zip "}},
        {"\xEF\xBB\xBF"
         "a.zip\r\n",
         {"\xEF\xBB\xBF"
          "a.zip"}}, // no BOM handling
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseSelectionText(c.bytes), c.lines) << c.bytes;
    }
    // An empty list gives no bytes at all; a single line end would be read back as one empty
    // entry.
    EXPECT_EQ(FormatSelectionText({}), "");
    // The last line gets its CR LF too, and an entry's backslash is written unchanged.
    EXPECT_EQ(FormatSelectionText({"b.zip", "games\\a.zip"}), "b.zip\r\ngames\\a.zip\r\n");
}

TEST(SelectionList, MatchesWholeTextIgnoringLetterCaseOnly) {
    SelectionList list;
    // The fourth entry is "Été.zip" in UTF-8 and has to match "étÉ.ZIP", so folding must work on
    // whole characters and not on single bytes.
    list.Assign({"Games\\Chess.ZIP", " a.zip", "dir/b.zip", "\xC3\x89t\xC3\xA9.zip", ""});
    struct Case {
        const char* path;
        bool match;
    } cases[] = {
        {"games\\chess.zip", true},
        {"GAMES\\CHESS.ZIP", true},
        {"games/chess.zip", false}, // slash and backslash differ
        {"a.zip", false},           // spaces count
        {" A.ZIP", true},
        {"dir\\b.zip", false},
        {"\xC3\xA9t\xC3\x89.ZIP", true}, // letters outside ASCII fold too
        {"chess.zip", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.Contains(c.path), c.match) << c.path;
    }
}

// A text that is valid UTF-8 folds all its letters; in an invalid one only ASCII letters fold and
// the other bytes must be equal. The bytes E0 83 89 would decode to É (U+00C9) if overlong forms
// were accepted, and would then match E0 83 A9, the same form of é. The cases expect that they do
// not.
TEST(SelectionList, ByteOrderMarkAndInvalidUtf8AreMatchedOnTheirBytes) {
    SelectionList list;
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows: "\xBFa" would be read as one escape.
    list.Assign({"\xEF\xBB\xBF"
                 "a.zip",
                 "\xFF.zip", "\xC3\x89\xFF.zip", "\xE0\x83\x89.zip", "\xED\xA0\x80.zip",
                 "trunc\xC3", "\xF0\x9F\x98\x80.zip"});
    struct Case {
        const char* path;
        bool match;
    } cases[] = {
        {"a.zip", false}, // the mark is part of the first entry
        {"\xEF\xBB\xBF"
         "A.ZIP",
         true},
        {"\xFF.zip", true},
        {"\xFF.ZIP", true},          // ASCII letters still fold in an invalid text
        {"\xFE.zip", false},         // no replacement character makes them alike
        {"\xEF\xBF\xBD.zip", false}, // nor with a real U+FFFD
        {"\xC3\xA9\xFF.zip", false}, // non-ASCII letters of an invalid text do not fold
        {"\xC3\x89\xFF.ZIP", true},
        {"\xC3\xA9.zip", false}, // an overlong "É" is no letter: no folding
        {"\xE0\x83\xA9.zip", false},
        {"\xE0\x83\x89.ZIP", true},
        {"\xED\xA0\x80.zip", true}, // an encoded surrogate matches only itself
        {"\xED\xA0\x81.zip", false},
        {"TRUNC\xC3", true},
        {"trunc", false},
        {"\xF0\x9F\x98\x80.ZIP", true}, // four-byte sequences are valid text
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, so a failure on invalid UTF-8 can still be read in the
        // output.
        EXPECT_EQ(list.Contains(c.path), c.match) << ::testing::PrintToString(std::string(c.path));
    }
}

// Each test gets a new folder in which selected.txt does not exist until the test makes it, so a
// test can put a file, a folder, a link or a pipe at that name.
class SelectionFileTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir.path() / "selected.txt"; }
    // The file functions take the path to open and, apart from it, the text that error messages
    // show; this is the second.
    std::string FileText() const { return File().string(); }
    TempDir dir;
};

TEST_F(SelectionFileTest, RoundTripWritesInRowOrderWithCrLf) {
    Catalogue cat;
    cat.AddRow("b.zip", "b.zip", true);
    cat.AddRow("x.zip", "x.zip", false);
    // The first argument is the text that ends up in the file, with a backslash between folders;
    // the second is the path on disk.
    cat.AddRow("games\\A.zip", "games/A.zip", true);
    SelectionList list;
    list.Assign({"stale.zip"});
    // Saving replaces what the list held, so stale.zip goes. The checked rows come first in row
    // order, then the lines handed in as the third argument; the next call passes none, and
    // carried.zip is gone.
    SaveSelection(cat, list, {"carried.zip"});
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"b.zip", "games\\A.zip", "carried.zip"}));
    SaveSelection(cat, list);
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"b.zip", "games\\A.zip"}));
    WriteSelectionFile(File(), FileText(), list);
    EXPECT_EQ(ReadAll(File()), "b.zip\r\ngames\\A.zip\r\n");

    SelectionList loaded;
    LoadSelectionFile(File(), FileText(), loaded);
    EXPECT_EQ(loaded.Entries(), list.Entries());

    // With nothing checked the file is still written, with no bytes, so that old ticks do not come
    // back at the next load.
    cat.SetAllChecked(false);
    SaveSelection(cat, list);
    WriteSelectionFile(File(), FileText(), list);
    EXPECT_EQ(std::filesystem::file_size(File()), 0u);
}

TEST_F(SelectionFileTest, MissingFileOrFolderOfThatNameLeavesTheListEmpty) {
    SelectionList list;
    // Neither case throws, unlike the link to itself and the pipe in a later test.
    // ReadSelectionFile does tell a folder from a missing file, by its outcome.
    LoadSelectionFile(File(), FileText(), list);
    EXPECT_TRUE(list.Entries().empty());
    std::filesystem::create_directory(File());
    LoadSelectionFile(File(), FileText(), list);
    EXPECT_TRUE(list.Entries().empty());
}

TEST_F(SelectionFileTest, WriteFailsWithTheSystemsMessageAndKeepsTheOldFile) {
    SelectionList list;
    list.Assign({"a.zip"});
    // A folder where the file should be.
    std::filesystem::create_directory(File());
    try {
        WriteSelectionFile(File(), FileText(), list);
        // Reached only if the write did not throw; without it the test would pass although no
        // error was checked.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + FileText() + "\"");
        EXPECT_EQ(e.Reason(), "Is a directory");
    }
    // The failed write must leave the folder in place, neither removed nor replaced.
    EXPECT_TRUE(std::filesystem::is_directory(File()));
    // A folder that cannot hold files: the path runs through a regular file.
    const auto blocker = dir.Write("blocker", "old");
    try {
        WriteSelectionFile(blocker / "selected.txt", "x", list);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.Reason(), "Not a directory");
    }
    EXPECT_EQ(ReadAll(blocker), "old");
}

TEST_F(SelectionFileTest, ReplacingLeavesNoTemporaryFilesBehind) {
    const auto file = dir.Write("selected.txt", "old.zip\r\n");
    SelectionList list;
    list.Assign({"new.zip"});
    WriteSelectionFile(file, file.string(), list);
    EXPECT_EQ(ReadAll(file), "new.zip\r\n");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    // One entry means selected.txt alone; a leftover temporary file would make it two.
    EXPECT_EQ(entries, 1);
}

TEST_F(SelectionFileTest, FileThatCannotBeOpenedFailsWithTheSystemsMessage) {
    // Root reads everything: a link that loops on itself exists but cannot be opened; a pipe
    // of that name would block a reader.
    std::filesystem::create_symlink(File(), File());
    SelectionList list;
    // The entry is there to show that a failed load leaves the list as it was.
    list.Assign({"kept.zip"});
    // The body prepares the next round: the first pass meets the looping link and then puts a pipe
    // in its place. The second pass leaves a pipe as well, which the remove after the loop takes
    // away.
    for (const char* reason : {"Too many levels of symbolic links", "not a regular file"}) {
        try {
            LoadSelectionFile(File(), FileText(), list);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + FileText() + "\"");
            EXPECT_EQ(e.Reason(), reason);
        }
        std::filesystem::remove(File());
        ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
    }
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"kept.zip"});
    // A dangling link is no file: no error, nothing read.
    std::filesystem::remove(File());
    std::filesystem::create_symlink(dir.path() / "missing", File());
    LoadSelectionFile(File(), FileText(), list);
    // Loading a missing file does not clear the list either; a caller that wants an empty list
    // must start with one.
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"kept.zip"});
}

TEST_F(SelectionFileTest, AReadSaysWhatWasThereAndWhyItCouldNotBeRead) {
    using Outcome = SelectionRead::Outcome;
    struct Case {
        const char* what;
        // Puts the case's object at File(). It returns void because ASSERT_EQ, used in the pipe
        // case, leaves its function with a plain return.
        std::function<void()> make;
        Outcome outcome;
        std::string reason;
        bool stamped; // the name leads to something
    } cases[] = {
        {"nothing", [] {}, Outcome::Missing, "", false},
        {"a dangling link",
         [&] { std::filesystem::create_symlink(dir.path() / "missing", File()); }, Outcome::Missing,
         "", false},
        {"a folder", [&] { std::filesystem::create_directory(File()); }, Outcome::Folder,
         "Is a directory", true},
        {"a link to itself", [&] { std::filesystem::create_symlink(File(), File()); },
         Outcome::Unreadable, "Too many levels of symbolic links", false},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0); }, Outcome::Unreadable,
         "not a regular file", true},
        {"a file", [&] { dir.Write("selected.txt", "a.zip\nb.zip"); }, Outcome::Read, "", true},
    };
    for (const Case& c : cases) {
        // Clears the previous case's object. For a link this removes the link itself, the folder
        // is empty and can go, and a name with nothing behind it is no error.
        std::filesystem::remove(File());
        c.make();
        const SelectionRead read = ReadSelectionFile(File());
        EXPECT_EQ(read.outcome, c.outcome) << c.what;
        EXPECT_EQ(read.reason, c.reason) << c.what;
        // The bytes are filled only for Outcome::Read; every other outcome leaves them empty.
        EXPECT_EQ(read.bytes, c.outcome == Outcome::Read ? "a.zip\nb.zip" : "") << c.what;
        EXPECT_EQ(read.stamp.present, c.stamped) << c.what;
        // The stamp of a read equals one taken separately, also where nothing is present, so the
        // two sources can be compared with each other.
        EXPECT_EQ(read.stamp, StampOf(File())) << c.what;
    }
}

TEST_F(SelectionFileTest, AWriteGivesTheStampOfTheFileItLeft) {
    const auto file = dir.Write("selected.txt", "old.zip\r\n");
    const FileStamp before = StampOf(file);
    SelectionList list;
    list.Assign({"new.zip"});
    const FileStamp written = WriteSelectionFile(file, file.string(), list);
    EXPECT_TRUE(written.present);
    // The returned stamp describes the file now standing at the path, so comparing it later with
    // StampOf tells whether the file has changed since this write.
    EXPECT_EQ(written, StampOf(file));
    EXPECT_EQ(written, ReadSelectionFile(file).stamp);
    EXPECT_NE(written, before); // a new file, not the old one rewritten
    // Someone else's write in place changes the stamp even when the size stays.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "NEW.zip\r\n";
    // Both texts are 9 bytes long, 7 for the name and 2 for the line end, so the size alone could
    // not tell them apart.
    EXPECT_NE(StampOf(file), written);
    EXPECT_FALSE(StampOf(dir.path() / "nothing").present);
}

// Base: the file as last read or written; theirs: the file now; ours: each known package's state.
TEST(SelectionMerge, SomeoneElsesEditAndTheTicksMadeSinceBothHold) {
    // The result starts from their lines, in their order and spelling. A state of ours counts as a
    // change only where it differs from base: a new tick is added at the end, an untick removes
    // the line.
    struct Case {
        const char* what;
        std::vector<std::string> base;
        std::vector<std::string> theirs;
        // A package ticked here and also in base is no change of ours, so their removal of its
        // line stands. That is why a file that is gone yields only c.zip, the one tick that base
        // lacks.
        std::vector<std::pair<std::string, bool>> ours;
        std::vector<std::string> merged;
    } cases[] = {
        {"nothing changed", {"a.zip"}, {"a.zip"}, {{"a.zip", true}, {"b.zip", false}}, {"a.zip"}},
        {"their line added",
         {"a.zip"},
         {"a.zip", "b.zip"},
         {{"a.zip", true}, {"b.zip", false}},
         {"a.zip", "b.zip"}},
        {"their line removed",
         {"a.zip", "b.zip"},
         {"b.zip"},
         {{"a.zip", true}, {"b.zip", true}},
         {"b.zip"}},
        {"our tick and their line",
         {"a.zip"},
         {"a.zip", "b.zip"},
         {{"a.zip", true}, {"b.zip", false}, {"c.zip", true}},
         {"a.zip", "b.zip", "c.zip"}},
        {"our untick of a line they kept",
         {"a.zip", "b.zip"},
         {"b.zip", "a.zip", "d.zip"},
         {{"a.zip", false}, {"b.zip", true}},
         {"b.zip", "d.zip"}},
        {"both removed the same", {"a.zip"}, {}, {{"a.zip", false}}, {}},
        {"both added the same, in other letter case",
         {},
         {"Games\\X.ZIP"},
         {{"games\\x.zip", true}},
         {"Games\\X.ZIP"}},
        {"a line for no package this program knows stays as they have it",
         {"gone.zip"},
         {"gone.zip", "new.zip"},
         {{"a.zip", false}},
         {"gone.zip", "new.zip"}},
        {"a file that is gone: only our ticks since",
         {"a.zip", "b.zip"},
         {},
         {{"a.zip", true}, {"b.zip", true}, {"c.zip", true}},
         {"c.zip"}},
    };
    for (const Case& c : cases) {
        SelectionList base;
        base.Assign(c.base);
        // Traced for "our untick of a line they kept": base has a and b, ours says a is off and b
        // is on. Only a differs from base, so it leaves their b, a, d, and b, d remain.
        EXPECT_EQ(MergeSelection(base, c.theirs, c.ours).Entries(), c.merged) << c.what;
    }
}

// A person's actions and someone else's edit over the lines of the file: what is ticked and what
// the next write keeps. "+x"/"-x" tick and untick x, "drop x" removes the line x.
TEST(SelectionRules, TheFileKeepsWhatAPersonChose) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* trace;
        Lines file;
        Lines rows; // the packages found, in row order
        Lines actions;
        // Empty braces mean that no reload takes place; a reload of an empty file would have to be
        // given as Lines{}.
        std::optional<Lines> reload; // the file as a reload reads it, after the actions
        Lines ticked;
        // The written lines can be more than the ticked ones, since a line that matches no row is
        // kept until it is dropped.
        Lines written;
    } cases[] = {
        {"a line for a package not there yet stays",
         {"a.zip", "late.zip"},
         {"a.zip"},
         {},
         {},
         {"a.zip"},
         {"a.zip", "late.zip"}},
        {"the package arrives: the reload ticks it",
         {"a.zip", "late.zip"},
         {"a.zip", "late.zip"},
         {},
         Lines{"a.zip", "late.zip"},
         {"a.zip", "late.zip"},
         {"a.zip", "late.zip"}},
        {"an empty folder drops nothing",
         {"a.zip", "sub\\b.zip"},
         {},
         {},
         {},
         {},
         {"a.zip", "sub\\b.zip"}},
        {"an untick drops the line",
         {"a.zip", "b.zip"},
         {"a.zip", "b.zip"},
         {"-b.zip"},
         {},
         {"a.zip"},
         {"a.zip"}},
        {"a tick adds the row's path",
         {},
         {"a.zip", "b.zip"},
         {"+b.zip", "+b.zip"},
         {},
         {"b.zip"},
         {"b.zip"}},
        {"other letter case: written as the package has it",
         {"gone.zip", "A.ZIP"},
         {"a.zip"},
         {},
         {},
         {"a.zip"},
         {"a.zip", "gone.zip"}},
        {"an untick drops every line that matches",
         {"a.zip", "A.zip", "x.zip"},
         {"a.zip"},
         {"-a.zip"},
         {},
         {},
         {"x.zip"}},
        {"blank lines name nothing", {"", "a.zip", ""}, {"a.zip"}, {}, {}, {"a.zip"}, {"a.zip"}},
        {"a dropped line is gone",
         {"a.zip", "gone.zip"},
         {"a.zip"},
         {"drop gone.zip"},
         {},
         {"a.zip"},
         {"a.zip"}},
        {"an edit and a tick since both hold",
         {"a.zip"},
         {"a.zip", "b.zip", "c.zip"},
         {"+b.zip"},
         Lines{"a.zip", "c.zip"},
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip", "b.zip", "c.zip"}},
        {"an edit that removes a line and an untick since",
         {"a.zip", "b.zip"},
         {"a.zip", "b.zip"},
         {"-b.zip"},
         Lines{"b.zip"},
         {},
         {}},
        {"a reload keeps lines for missing packages the file has",
         {"a.zip", "late.zip"},
         {"a.zip"},
         {"-a.zip"},
         Lines{"a.zip", "late.zip"},
         {},
         {"late.zip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        SelectionList base;
        base.Assign(c.file);
        // base stays as the file was read while held takes the actions; the difference between the
        // two is what the person did, and the merge depends on it.
        SelectionList held = base;
        for (const std::string& action : c.actions) {
            // Searching backwards from position 0 can only match at the start, so this tests for
            // the prefix; the five characters of "drop " are then cut off.
            if (action.rfind("drop ", 0) == 0) {
                held.RemoveExact(action.substr(5));
            } else {
                // The first character gives the state and the rest the path: "-b.zip" unticks
                // b.zip. Ticking b.zip twice must still leave a single line.
                Tick(held, action.substr(1), action[0] == '+');
            }
        }
        if (c.reload) {
            // In "an edit and a tick since both hold" base is a and held is a, b, so b is our
            // tick. Their file has a, c, and the merge must hold a, b and c.
            held = MergeSelection(base, *c.reload, HeldStates(held, base));
        }
        Lines ticked;
        // Walking the rows, not the held list, puts the ticked names in row order and in the
        // package's own spelling.
        for (const std::string& row : c.rows) {
            if (held.Contains(row)) {
                ticked.push_back(row);
            }
        }
        EXPECT_EQ(ticked, c.ticked);
        // The ticked rows come first, then the lines that match no row. With the file lines
        // gone.zip and A.ZIP and the row a.zip, the result is a.zip, gone.zip: the matched line
        // takes the row's spelling and place.
        EXPECT_EQ(FileLines(held, ticked), c.written);
    }
}

TEST(SelectionRules, PathsThatCannotBeKeptInTheFile) {
    // A path with a line break cannot be kept because it would come back as two entries:
    // "inj\r\na.zip" parses into "inj" and "a.zip". A backslash inside a native name would read as
    // a folder separator.
    struct Case {
        std::string fileName;
        // The native path decides where the text cannot: "sub\b.zip" is fine for b.zip in the
        // folder sub, but not for a single file of that very name.
        std::filesystem::path native;
        const char* problem; // a word of the reason, or none
    } cases[] = {
        {"a.zip", "a.zip", nullptr},
        {"sub\\b.zip", std::filesystem::path("sub") / "b.zip", nullptr},
        {"inj\r\na.zip", "inj\r\na.zip", "line break"},
        {"x\ry.zip", "x\ry.zip", "line break"},
        {"sub\\n\nb.zip", std::filesystem::path("sub") / "n\nb.zip", "line break"},
#ifndef _WIN32
        {"sub\\b.zip", "sub\\b.zip", "backslash"},
        {"d\\e\\f.zip", std::filesystem::path("d\\e") / "f.zip", "backslash"},
#endif
    };
    for (const Case& c : cases) {
        const auto problem = StorageProblem(c.fileName, c.native);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << c.native << ": " << problem.value_or("");
        } else {
            // This has to be an ASSERT, as the next line dereferences the optional.
            ASSERT_TRUE(problem) << c.native;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(SelectionRules, UnmatchedLinesAreEachDistinctLineOnce) {
    SelectionList list;
    // Against a.zip alone, a.zip and A.ZIP both match and the blank line is left out. The second
    // gone.zip is a repeat, while GONE.zip has another spelling and counts as a line of its own.
    list.Assign({"a.zip", "gone.zip", "", "GONE.zip", "gone.zip", "A.ZIP", "sub\\x.zip"});
    EXPECT_EQ(Unmatched(list, {"a.zip"}),
              (std::vector<std::string>{"gone.zip", "GONE.zip", "sub\\x.zip"}));
    // Matching ignores letter case even though the listing keeps spellings apart, so the one path
    // gone.zip covers both gone.zip and GONE.zip.
    EXPECT_TRUE(Unmatched(list, {"a.zip", "gone.zip", "sub\\X.ZIP"}).empty());
}

} // namespace
