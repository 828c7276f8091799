/*
 * Lets tests drive the real application object without a modal box or a process exit. AppTest
 * swaps the application's ShowMessage and Kill hooks for recorders before each test and restores
 * the defaults afterwards. A test sets the answer or a callback first, then reads what was shown
 * and which kills were asked for. Thrower and SendUserEvent make an error leave an event handler,
 * and EventLoopWatcher acts from inside a running loop. The global qApp must already be a
 * tovimo::TApplication, since the cast to it is unchecked.
 */
#pragma once
// The program's application object with its message boxes recorded and its kill replaced.

#include "application.h"
#include "error.h"
#include "frm_main.h"
#include "status_bar.h"
#include "temp_dir.h"

#include <QApplication>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct ShownMessage {
    QMessageBox::Icon icon;
    QString title;
    std::string text;
    QMessageBox::StandardButtons buttons;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        App().ShowMessage = [this](QMessageBox::Icon icon, const QString& title,
                                   const std::string& text, QMessageBox::StandardButtons buttons) {
            shown.push_back({icon, title, text, buttons});
            // The message is recorded before the callback runs, so a callback that checks shown
            // already finds this one in it.
            if (onMessage) {
                onMessage();
            }
            return answer;
        };
        App().Kill = [this](int status) { kills.push_back(status); };
    }
    // The recorders capture this fixture, which dies before the application does, so they must not
    // stay installed.
    void TearDown() override {
        App().ShowMessage = tovimo::TApplication::DefaultShowMessage;
        App().Kill = tovimo::TApplication::DefaultKill;
    }
    static tovimo::TApplication& App() { return *static_cast<tovimo::TApplication*>(qApp); }

    // The main window, if one exists.
    static TFrmMain* FindWindow() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* f = qobject_cast<TFrmMain*>(w)) {
                return f;
            }
        }
        return nullptr;
    }

    std::vector<ShownMessage> shown;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    std::function<void()> onMessage;
    std::vector<int> kills;
    TempDir dir;
};

// Runs `step` at each turn of the application's event loop (not at the scan's yields).
class EventLoopWatcher {
public:
    explicit EventLoopWatcher(std::function<void()> step) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this, s = std::move(step)] {
            // The level is 0 while events are merely processed outside any exec().
            if (QThread::currentThread()->loopLevel() > 0) {
                s();
            }
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

// An object whose event handler throws, as a window's handler may.
class Thrower : public QObject {
public:
    std::function<void()> raise = [] { throw tovimo::Error("Disk full"); };
    int handled = 0;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            ++handled;
            raise();
            return true;
        }
        return QObject::event(e);
    }
};

inline bool SendUserEvent(QObject* to) {
    QEvent event(QEvent::User);
    return QCoreApplication::sendEvent(to, &event);
}
