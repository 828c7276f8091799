#include "app_fixture.h"

#include "main_sequence.h"
#include "socket_file.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const tovimo::ServerOptions kTestServer{0, true};

// A listening socket on 127.0.0.1 that keeps its port taken.
class TakenPort {
public:
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// What the running program looked like once its event loop ran.
struct Running {
    bool seen = false;
    bool visible = false;
    QString caption;
    int rows = 0;
    bool serverActive = false;
    uint16_t port = 0;
    QString status;
};

class MainSequenceTest : public AppTest {
protected:
    // Runs the main sequence; once its event loop runs, notes what it shows and then `finish`es.
    int RunAndThen(const std::function<void(TFrmMain&)>& finish,
                   tovimo::CloseOnSignals* closer = nullptr) {
        bool finished = false;
        QElapsedTimer sinceFinish;
        EventLoopWatcher watcher([&] {
            TFrmMain* w = FindWindow();
            if (finished) {
                // The loop should end by itself once the window closes, which may wait for a
                // scan on a busy machine. If it runs on, end it so that the test fails instead
                // of hanging.
                if (sinceFinish.hasExpired(20000)) {
                    loopOutlivedWindow = true;
                    QCoreApplication::exit(0);
                }
                return;
            }
            if (w == nullptr || !w->isVisible() || w->Core().Scanning()) {
                return;
            }
            running = {true,
                       w->isVisible(),
                       w->windowTitle(),
                       w->Core().Widgets().Count(),
                       w->Core().Server().Active(),
                       w->Core().Server().Port(),
                       w->StatusBar1()->PanelText(PanelStatus)};
            finished = true;
            sinceFinish.start();
            finish(*w);
        });
        return tovimo::MainSequence(App(), dir.path(), kTestServer, closer);
    }

    Running running;
    bool loopOutlivedWindow = false;
};

TEST_F(MainSequenceTest, RunsUntilTheWindowIsClosedAndSavesTheSelection) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("widgets/b.zip", "x");
    dir.Write("selected.txt", "A.ZIP\r\n");
    EXPECT_EQ(RunAndThen([](TFrmMain& w) { w.close(); }), 0);
    EXPECT_TRUE(running.seen);
    EXPECT_TRUE(running.visible);
    EXPECT_EQ(running.caption, "Tovimo Widgets v1.1");
    EXPECT_EQ(running.rows, 2); // the first scan ran in the loop
    EXPECT_EQ(running.status, "Ready");
    EXPECT_TRUE(running.serverActive);
    EXPECT_NE(running.port, 0);
    EXPECT_FALSE(loopOutlivedWindow);
    EXPECT_EQ(FindWindow(), nullptr); // destroyed on the way out
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\n");
    EXPECT_TRUE(shown.empty());
}

TEST_F(MainSequenceTest, ServerFailureShowsTheErrorDialogAndNeverTheWindow) {
    TakenPort taken;
    dir.Write("selected.txt", "kept as it is\r\n");
    bool windowVisible = true;
    onMessage = [&] {
        const TFrmMain* w = FindWindow();
        windowVisible = w != nullptr && w->isVisible();
    };
    // A failed start is a failure: status 1 once the dialog has been dismissed.
    EXPECT_EQ(tovimo::MainSequence(App(), dir.path(), tovimo::ServerOptions{taken.port(), true}),
              1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].text,
              "HTTP server has failed to start. Check if another app is using port " +
                  std::to_string(taken.port()) +
                  " already and stop it (for example Skype)\r\n"
                  "address already in use");
    EXPECT_EQ(shown[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(windowVisible);
    EXPECT_TRUE(fs::is_directory(dir.path() / "widgets"));                // FormCreate ran
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "kept as it is\r\n"); // FormClose did not
    EXPECT_EQ(FindWindow(), nullptr);
    EXPECT_TRUE(kills.empty());
}

TEST_F(MainSequenceTest, SignalsCloseTheWindowAsItsCloseBoxDoes) {
    for (int signal : {SIGINT, SIGTERM}) {
        dir.Write("widgets/a.zip", "x");
        dir.Write("selected.txt", "a.zip\r\n");
        tovimo::CloseOnSignals closer;
        bool closedBySignal = false;
        const int status = RunAndThen(
            [&](TFrmMain& w) {
                w.Button2()->click(); // untick: the save must show it
                ::raise(signal);
                closedBySignal = true;
            },
            &closer);
        EXPECT_EQ(status, 0) << signal;
        EXPECT_TRUE(closedBySignal);
        EXPECT_FALSE(loopOutlivedWindow) << signal;
        EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "") << signal;
    }
}

// SIGHUP in the window reloads as in the service: the file read again and a new scan.
TEST_F(MainSequenceTest, HangupReloadsTheWindowInsteadOfEndingIt) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\n");
    tovimo::CloseOnSignals closer(true);
    int rowsAfterReload = -1;
    int checkedAfterReload = -1;
    const int status = RunAndThen(
        [&](TFrmMain& w) {
            QObject::connect(&w.Core(), &tovimo::Core::reloadFinished, &w, [&] {
                rowsAfterReload = w.Core().Widgets().Count();
                checkedAfterReload = w.Core().SelectedCount();
                w.close();
            });
            dir.Write("widgets/b.zip", "x"); // only a new scan finds it
            ::raise(SIGHUP);
        },
        &closer);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(running.rows, 1);
    EXPECT_EQ(rowsAfterReload, 2);
    EXPECT_EQ(checkedAfterReload, 2);
    EXPECT_FALSE(loopOutlivedWindow);
    auto lines = tovimo::ParseSelectionText(ReadAll(dir.path() / "selected.txt"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a.zip", "b.zip"}));
}

// A SIGHUP that comes before anyone listens for it is kept for the reload's callback, even
// when start-up takes a close that came with it.
TEST(CloseOnSignals, AHangupWaitsForItsCallback) {
    tovimo::CloseOnSignals closer(true);
    ::raise(SIGHUP);
    EXPECT_FALSE(closer.TakePending());
    ::raise(SIGTERM);
    EXPECT_TRUE(closer.TakePending());
    int reloads = 0;
    closer.WatchReload([&] { ++reloads; });
    EXPECT_EQ(reloads, 0); // never inside the caller's set-up
    EXPECT_TRUE(QTest::qWaitFor([&] { return reloads == 1; }, 5000));
    ::raise(SIGHUP);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reloads == 2; }, 5000));
    QTest::qWait(50);
    closer.WatchReload(nullptr);
    EXPECT_EQ(reloads, 2);
}

TEST_F(MainSequenceTest, ASignalBeforeTheServerStartsClosesAtOnce) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("selected.txt", "A.zip\nB.zip"); // rewritten in the file's own form
    tovimo::CloseOnSignals closer;
    ::raise(SIGTERM);
    bool loopRan = false;
    EventLoopWatcher watcher([&] {
        loopRan = true;
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(tovimo::MainSequence(App(), dir.path(), kTestServer, &closer), 0);
    EXPECT_FALSE(loopRan); // never shown, never scanned
    // Closed before the folder was listed: every entry is kept.
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "A.zip\r\nB.zip\r\n");
    EXPECT_TRUE(shown.empty());
}

// The real boxes, taken down by a signal while they wait for a click that never comes.
TEST_F(MainSequenceTest, ASignalTakesDownAModalBoxFirst) {
    App().ShowMessage = tovimo::TApplication::DefaultShowMessage;
    const auto raiseWhenABoxIsUp = [] {
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll] {
            if (QApplication::activeModalWidget() != nullptr) {
                poll->deleteLater();
                ::raise(SIGTERM);
            }
        });
        poll->start(10);
    };
    {
        // The general error box at start-up: it goes as after OK, and the close then happens
        // before the server starts.
        SocketFile unreadable(dir.path() / "selected.txt");
        tovimo::CloseOnSignals closer;
        raiseWhenABoxIsUp();
        EXPECT_EQ(tovimo::MainSequence(App(), dir.path(), kTestServer, &closer), 0);
        EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), ""); // the close box's save ran
        EXPECT_TRUE(kills.empty());
    }
    {
        // The server's "Error" dialog: the program ends at once, the selection untouched.
        TakenPort taken;
        dir.Write("selected.txt", "kept as it is\r\n");
        tovimo::CloseOnSignals closer;
        raiseWhenABoxIsUp();
        EXPECT_EQ(tovimo::MainSequence(App(), dir.path(), tovimo::ServerOptions{taken.port(), true},
                                       &closer),
                  1);
        EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "kept as it is\r\n");
        EXPECT_EQ(FindWindow(), nullptr);
    }
    {
        // A box over the running window: it goes first, then the window closes and saves.
        dir.Write("widgets/a.zip", "x");
        dir.Write("selected.txt", "a.zip\r\n");
        tovimo::CloseOnSignals closer;
        EXPECT_EQ(RunAndThen(
                      [&](TFrmMain& w) {
                          w.Button2()->click(); // untick: the save must show it
                          raiseWhenABoxIsUp();
                          Thrower thrower;
                          SendUserEvent(&thrower); // the general error box, until the signal
                      },
                      &closer),
                  0);
        EXPECT_FALSE(loopOutlivedWindow);
        EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "");
        EXPECT_TRUE(kills.empty());
    }
}

TEST_F(MainSequenceTest, AnErrorInFormCreateShowsTheBoxAndStartUpGoesOn) {
    SocketFile unreadable(dir.path() / "selected.txt");
    dir.Write("widgets/a.zip", "x");
    EXPECT_EQ(RunAndThen([](TFrmMain& w) { w.close(); }), 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Tovimo Widgets");
    EXPECT_EQ(shown[0].text, tovimo::ErrorBoxText("Unable to open file \"" +
                                                  (dir.path() / "selected.txt").string() + "\""));
    EXPECT_TRUE(kills.empty());
    EXPECT_TRUE(running.visible);
    EXPECT_EQ(running.rows, 1);
    EXPECT_TRUE(running.serverActive);
}

TEST_F(MainSequenceTest, CancelInFormCreateKillsAtOnce) {
    answer = QMessageBox::Cancel;
    SocketFile unreadable(dir.path() / "selected.txt");
    tovimo::Core core(dir.path(), kTestServer);
    TFrmMain window(core);
    EXPECT_EQ(kills, std::vector<int>{0});
    EXPECT_EQ(shown.size(), 1u);
}

} // namespace
