/*
 * Checks what happens to an exception that escapes an event handler: the application catches it,
 * words it for the user and shows a box where OK goes on and Cancel ends the program. The text
 * functions are tested directly first. The fixture tests then throw through real event delivery
 * and read the recorded boxes and kills. The last test uses the real kill, so it runs in a child
 * process and judges the result by the exit status and the file left behind.
 */
#include "app_fixture.h"

#include <QTest>

#include "selection.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace {

const std::string kChoices =
    "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Cancel to kill the program.";

TEST(ServerFailedText, NamesThePortUnlessItIs80) {
    // Port 0 is named as 80 in the message. The ports 8 and 800 resemble 80 but must appear as
    // themselves.
    const std::pair<uint16_t, std::string> cases[] = {
        {80, "80"}, {0, "80"}, {18082, "18082"}, {8, "8"}, {800, "800"}};
    for (const auto& [port, named] : cases) {
        EXPECT_EQ(tovimo::ServerFailedText(port),
                  "HTTP server has failed to start. Check if another app is using port " + named +
                      " already and stop it (for example Skype)")
            << port;
    }
}

TEST(ErrorBoxText, AddsAFullStopAndTheChoices) {
    // A full stop is added unless the message is empty or already ends in one. Nothing is trimmed,
    // so a trailing space ends up before the added stop.
    struct Case {
        std::string message;
        std::string firstPart;
    } cases[] = {
        {"Disk full", "Disk full."},
        {"Disk full.", "Disk full."},
        {"", ""},
        {"Wait...", "Wait..."},
        {"Ends with a space ", "Ends with a space ."},
        {"Two\nlines", "Two\nlines."},
        {"Unable to create file \"/x/selected.txt\"", "Unable to create file \"/x/selected.txt\"."},
        {"Stra\xc3\x9f"
         "e",
         "Stra\xc3\x9f"
         "e."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovimo::ErrorBoxText(c.message), c.firstPart + kChoices) << c.message;
    }
    EXPECT_EQ(tovimo::ErrorBoxText("Disk full"),
              "Disk full.\r\n\r\nPress OK to ignore and risk data corruption.\r\n"
              "Press Cancel to kill the program.");
}

using ErrorBoxTest = AppTest;

TEST_F(ErrorBoxTest, AHandlerErrorShowsTheBoxAndOkGoesOn) {
    Thrower thrower;
    // The handler threw before it could return true, so the event is reported as not handled.
    EXPECT_FALSE(SendUserEvent(&thrower));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].title, "Tovimo Widgets");
    EXPECT_EQ(shown[0].text, "Disk full." + kChoices);
    EXPECT_EQ(shown[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_TRUE(kills.empty());
    // The program goes on: the next event is handled, and the next error shown again.
    EXPECT_FALSE(SendUserEvent(&thrower));
    EXPECT_EQ(thrower.handled, 2);
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ErrorBoxTest, CancelEndsTheProgramWithStatusZero) {
    answer = QMessageBox::Cancel;
    Thrower thrower;
    SendUserEvent(&thrower);
    // The recording kill returns, so the test goes on after Cancel; the real one would not.
    EXPECT_EQ(kills, std::vector<int>{0});
}

TEST_F(ErrorBoxTest, ErrorsOfEveryKindReachTheBox) {
    struct Case {
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {[] { throw tovimo::Error("Index Out of range Cell[Col=4 Row=9]"); },
         "Index Out of range Cell[Col=4 Row=9]." + kChoices},
        {[] { throw std::runtime_error("plain"); }, "plain." + kChoices},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc." + kChoices},
        {[] { throw 42; }, "Unknown error." + kChoices},
    };
    for (const auto& c : cases) {
        // All cases share one fixture, so the previous case's box has to be dropped before
        // counting.
        shown.clear();
        Thrower thrower;
        thrower.raise = c.raise;
        SendUserEvent(&thrower);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.text);
    }
}

TEST_F(ErrorBoxTest, ErrorsWhileTheBoxIsUpAreNotShownAgain) {
    Thrower inner;
    onMessage = [&] {
        // The size check limits the callback to the first box. If nested errors did open boxes, an
        // unconditional send would recurse without end instead of failing the test.
        if (shown.size() == 1) {
            SendUserEvent(&inner); // e.g. a repaint behind the box fails again
        }
    };
    Thrower outer;
    SendUserEvent(&outer);
    // The inner handler did run and throw; it is the second box that is held back, not the event.
    EXPECT_EQ(inner.handled, 1);
    EXPECT_EQ(shown.size(), 1u);
    // Once the box is gone, errors are shown again.
    onMessage = nullptr;
    SendUserEvent(&inner);
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ErrorBoxTest, ACloseThatCannotWriteShowsTheBoxAndTheWindowStays) {
    // A directory with the file's name makes creating the file fail, whatever the user's
    // permissions.
    std::filesystem::create_directory(dir.path() / "selected.txt");
    TFrmMain window(dir.path(), tovimo::ServerOptions{0, true});
    window.show();
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              "Unable to create file \"" + dir.path().string() + "/selected.txt\"." + kChoices);
    EXPECT_TRUE(kills.empty());
}

// The real kill: the process ends at once with status 0, and the window's close never runs.
TEST(ErrorBoxDeathTest, CancelEndsTheProcessWithStatusZeroWithoutSaving) {
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which matters once threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again from the start and finds the parent's folder by
    // the variable it inherits.
    const char* kFolderVariable = "TOVIMO_DEATH_TEST_DIR";
    // Stays empty in the child, so the parent alone creates the folder and removes it.
    std::optional<TempDir> parentDir;
    if (std::getenv(kFolderVariable) == nullptr) {
        parentDir.emplace();
        parentDir->Write("widgets/a.zip", "x");
        parentDir->Write("widgets/b.zip", "x");
        // The file lists a.zip alone, so a save with both widgets ticked would visibly change it.
        parentDir->Write("selected.txt", "a.zip\r\n");
        ::setenv(kFolderVariable, parentDir->path().c_str(), 1);
    }
    EXPECT_EXIT(
        {
            auto& app = *static_cast<tovimo::TApplication*>(qApp);
            app.ShowMessage = [](QMessageBox::Icon, const QString&, const std::string&,
                                 QMessageBox::StandardButtons) { return QMessageBox::Cancel; };
            TFrmMain window(std::getenv(kFolderVariable), tovimo::ServerOptions{0, true});
            window.show();
            window.ScanWidgets();
            if (!QTest::qWaitFor([&] { return !window.Core().Scanning(); }, 30000)) {
                // Statuses 3 and 4 differ from the expected 0, so a scan that never ends or a kill
                // that returns fails the test.
                std::exit(4);
            }
            window.Button1()->click(); // both ticked: a save now would write b.zip too
            Thrower thrower;
            SendUserEvent(&thrower);
            std::exit(3); // not reached
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(kFolderVariable);
    ASSERT_TRUE(parentDir);
    // An unchanged file shows that the child ended without saving its new selection.
    EXPECT_EQ(ReadAll(parentDir->path() / "selected.txt"), "a.zip\r\n");
}

} // namespace
