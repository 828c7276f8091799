/*
 * Builds one temporary tree with a folder for each situation and compares the whole list of texts
 * that tovimo::StartUpProblems returns for the selected.txt and widgets paths inside it. An empty
 * list means there is nothing to report. The checks after the loop look at the same tree, so they
 * cover the calls already made in the loop.
 */
#include "start_checks.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// An expected text is a beginning, the system's reason and a consequence, as in "widgets folder
// cannot be read: Not a directory; no packages will be found".
const std::string kNotWritten = "selected.txt cannot be written: ";
const std::string kNotSaved = "; ticks will not be saved";
const std::string kNotRead = "widgets folder cannot be read: ";
const std::string kNotFound = "; no packages will be found";

// The failures root meets too; a folder that denies access is tested as a normal user, end to end.
TEST(StartUpProblems, SayWhatFailsAndWhyWithoutMakingAnything) {
    TempDir dir;
    dir.Write("ok/widgets/a.zip");
    dir.Write("ok/selected.txt");
    dir.Write("no selection yet/widgets/a.zip");
    fs::create_directories(dir.path() / "folder named selected.txt/selected.txt");
    fs::create_directories(dir.path() / "folder named selected.txt/widgets");
    dir.Write("file named widgets/widgets");
    // A regular file used as the folder, so both paths below it fail with the same reason. The
    // lists are compared in order: the selection's problem comes first.
    dir.Write("blocker");
    const struct {
        std::string folder;
        std::vector<std::string> problems;
    } cases[] = {
        {"ok", {}},
        {"no selection yet", {}},
        {"folder named selected.txt", {kNotWritten + "Is a directory" + kNotSaved}},
        {"file named widgets", {kNotRead + "Not a directory" + kNotFound}},
        {"blocker",
         {kNotWritten + "Not a directory" + kNotSaved, kNotRead + "Not a directory" + kNotFound}},
        {"missing/deeper",
         {kNotWritten + "No such file or directory" + kNotSaved,
          kNotRead + "No such file or directory" + kNotFound}},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / c.folder;
        EXPECT_EQ(tovimo::StartUpProblems(folder / "selected.txt", folder / "widgets"), c.problems)
            << c.folder;
    }
    // Trying out the write by creating the file would leave it behind here.
    EXPECT_FALSE(fs::exists(dir.path() / "no selection yet/selected.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

} // namespace
