#pragma once
// The real main window over a fresh folder that stands for the executable's folder. Packages
// are real files in its widgets folder; what the reader finds in them comes from a table.

#include "frm_main.h"
#include "local_ip.h"
#include "status_bar.h"
#include "string_grid.h"
#include "temp_dir.h"

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Errors that handlers threw, as the test application caught them (in order).
std::vector<std::string>& HandlerErrors();

// The core a window is a face of, made before the window and released after it, as the
// application does.
struct OwnedCore {
    OwnedCore(const std::filesystem::path& folder, tovimo::ServerOptions options,
              tovimo::PackageReader reader)
        : core(std::make_unique<tovimo::Core>(folder, options, std::move(reader))) {}
    std::unique_ptr<tovimo::Core> core;
};

// The window with a hook at the points between two steps of its scans.
class ObservedWindow : private OwnedCore, public TFrmMain {
public:
    ObservedWindow(const std::filesystem::path& folder, tovimo::ServerOptions options,
                   tovimo::PackageReader reader = tovimo::ReadWidget)
        : OwnedCore(folder, options, std::move(reader)), TFrmMain(*core) {
        // Queued: the hook runs in the event loop between two steps, as the user's input does.
        connect(
            &Core(), &tovimo::Core::scanStepped, this,
            [this] {
                if (onYield) {
                    onYield();
                }
            },
            Qt::QueuedConnection);
    }
    std::function<void()> onYield;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { HandlerErrors().clear(); }

    ObservedWindow& Window() {
        if (!window_) {
            window_ = std::make_unique<ObservedWindow>(
                dir.path(), tovimo::ServerOptions{0, true},
                [this](const std::filesystem::path& file, std::string_view,
                       tovimo::WidgetInfo& out) {
                    std::lock_guard g(packagesLock_);
                    const auto it = packages_.find(file.filename().string());
                    if (it == packages_.end()) {
                        const auto why = blanks_.find(file.filename().string());
                        if (why != blanks_.end()) {
                            out.blank = why->second;
                        }
                        return false;
                    }
                    out = it->second;
                    return true;
                });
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

    // Starts the window's scan and lets the event loop run until it is over.
    static void Scan(TFrmMain& w) {
        w.ScanWidgets();
        WaitForScan(w);
    }
    static void WaitForScan(TFrmMain& w) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Core().Scanning(); }, 60000));
    }

    static tovimo::SharedPicture PictureOf(const QImage& image) {
        if (image.isNull()) {
            return nullptr;
        }
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        auto picture = std::make_shared<tovimo::Picture>();
        picture->width = rgba.width();
        picture->height = rgba.height();
        for (int y = 0; y < rgba.height(); ++y) {
            const auto* line = rgba.constScanLine(y);
            picture->rgba.insert(picture->rgba.end(), line, line + rgba.width() * 4);
        }
        return picture;
    }

    // A package the window's reader reads with `title` and `icon` (an empty title: it fails to
    // read), found by a rescan. Ticked through the core when `checked`. Gives its grid row.
    int AddPackage(const std::string& file, const std::string& title = {}, bool checked = false,
                   QImage icon = {}) {
        ObservedWindow& w = Window();
        dir.Write("widgets/" + file, "x");
        if (!title.empty() || !icon.isNull()) {
            std::lock_guard g(packagesLock_);
            tovimo::WidgetInfo info;
            info.title = title;
            info.version = "1.0";
            info.description = "about " + file;
            info.icon = PictureOf(icon);
            packages_[file] = std::move(info);
        }
        EXPECT_TRUE(w.Core().Refresh());
        WaitForScan(w);
        const int row = RowOf(file);
        if (checked && !w.Core().Widgets().At(row - 1).checked) {
            w.Core().Toggle(row - 1);
        }
        Settle();
        return row;
    }
    // A package that fails to read for the reason given, found by a rescan. Gives its grid row.
    int AddBlankPackage(const std::string& file, tovimo::BlankReason why) {
        {
            std::lock_guard g(packagesLock_);
            blanks_[file] = std::move(why);
        }
        return AddPackage(file);
    }
    // The grid row (the first package is 1) that shows `file`; 0 when none does.
    int RowOf(const std::string& file) {
        const tovimo::Catalogue& rows = Window().Core().Widgets();
        for (int r = 0; r < rows.Count(); ++r) {
            if (rows.At(r).fileName == file) {
                return r + 1;
            }
        }
        return 0;
    }
    // Grid row `row`'s check state, by the row's own number.
    bool IsChecked(int row) { return Window().Core().Widgets().At(row - 1).checked; }
    // Sets grid row `row`'s check state through the core (applying the count rule).
    void SetChecked(int row, bool checked) {
        if (IsChecked(row) != checked) {
            Window().Core().Toggle(row - 1);
        }
    }
    QModelIndex IndexOf(int row, int col) { return Window().Model().index(row - 1, col); }

    static QImage Render(QWidget* widget) {
        return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    TempDir dir;

private:
    std::mutex packagesLock_;
    std::map<std::string, tovimo::WidgetInfo> packages_;
    std::map<std::string, tovimo::BlankReason> blanks_;
    std::unique_ptr<ObservedWindow> window_;
};
