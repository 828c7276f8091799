#pragma once
// The real main window over a fresh folder that stands for the executable's folder.

#include "frm_main.h"
#include "local_ip.h"
#include "temp_dir.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Errors that handlers threw, as the test application caught them (in order).
std::vector<std::string>& HandlerErrors();

// The window with a hook at the scan's yield points.
class ObservedWindow : public TFrmMain {
public:
    using TFrmMain::TFrmMain;
    std::function<void()> onYield;
    void Yield() override {
        TFrmMain::Yield();
        if (onYield) {
            onYield();
        }
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { HandlerErrors().clear(); }

    ObservedWindow& Window() {
        if (!window_) {
            window_ = std::make_unique<ObservedWindow>(dir.path(), tovimo::ServerOptions{0, true});
        }
        return *window_;
    }
    ObservedWindow& ShownWindow() {
        ObservedWindow& w = Window();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        Settle();
        return w;
    }
    void DestroyWindow() { window_.reset(); }

    // Lets pending layout and paint requests run.
    static void Settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    }

    // A package row as a scan would leave it; its tick counts in SelectedCount.
    int AddPackage(const std::string& file, const std::string& title = {}, bool checked = false,
                   QImage icon = {}) {
        ObservedWindow& w = Window();
        const int row = w.Widgets.AddRow(file, file, checked);
        w.Widgets.StoreRead(row, title, "1.0", "about " + file, std::move(icon));
        if (checked) {
            ++w.SelectedCount;
        }
        return row;
    }

    static QImage Render(QWidget* widget) {
        return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    TempDir dir;

private:
    std::unique_ptr<ObservedWindow> window_;
};
