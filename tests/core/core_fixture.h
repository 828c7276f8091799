#pragma once
// The core over a fresh folder, with what it reports recorded.

#include "core.h"
#include "temp_dir.h"

#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Errors that event handlers threw, as the test application caught them (in order).
std::vector<std::string>& EventErrors();

// Titles come from a table keyed by file name; unknown names fail to read.
inline tovimo::PackageReader FakeReader(std::map<std::string, std::string> titles) {
    return [titles = std::move(titles)](const std::filesystem::path& file, std::string_view,
                                        tovimo::WidgetInfo& out) {
        const auto it = titles.find(file.filename().string());
        if (it == titles.end()) {
            return false;
        }
        out.title = it->second;
        out.version = "1.0";
        return true;
    };
}

// What a face would show, as the core's signals tell it.
struct Shown {
    std::vector<std::string> statuses;
    std::vector<int> progress;
    bool progressVisible = false;
    std::optional<bool> empty;
    std::pair<int, int> counts{-1, -1};
    int selected = -1;
    std::string address;

    void Listen(tovimo::Core& core) {
        using tovimo::Core;
        QObject::connect(&core, &Core::statusTextChanged,
                         [this](const QString& t) { statuses.push_back(t.toStdString()); });
        QObject::connect(&core, &Core::progressChanged, [this](int p) { progress.push_back(p); });
        QObject::connect(&core, &Core::progressVisibleChanged,
                         [this](bool v) { progressVisible = v; });
        QObject::connect(&core, &Core::scanFinished, [this](bool e) { empty = e; });
        QObject::connect(&core, &Core::countsChanged, [this](int packages, int checked) {
            counts = {packages, checked};
            selected = checked;
        });
        QObject::connect(&core, &Core::selectedCountChanged, [this](int s) { selected = s; });
        QObject::connect(&core, &Core::serverAddressChanged,
                         [this](const QString& a) { address = a.toStdString(); });
    }
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { EventErrors().clear(); }

    // The core for `folder` (the test's own by default), created, its signals recorded.
    tovimo::Core& MakeCore(tovimo::PackageReader reader = FakeReader(
                               {{"c.zip", "Charlie"}, {"a.zip", "alpha"}, {"b.zip", "Bravo"}}),
                           std::optional<std::filesystem::path> folder = std::nullopt) {
        core_ = std::make_unique<tovimo::Core>(folder.value_or(dir.path()),
                                               tovimo::ServerOptions{0, true}, std::move(reader));
        shown = {};
        shown.Listen(*core_);
        core_->Create();
        return *core_;
    }
    // Starts a scan and lets the event loop run until it has finished.
    void Scan(tovimo::Core& core) {
        core.ScanWidgets();
        WaitForScan(core);
    }
    static void WaitForScan(tovimo::Core& core) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !core.Scanning(); }, 60000));
    }
    // Calls `step` at every point between two steps of a scan.
    void AtEveryStep(tovimo::Core& core, std::function<void()> step) {
        QObject::connect(&core, &tovimo::Core::scanStepped, std::move(step));
    }
    std::vector<std::string> FileNames(const tovimo::Core& core) const {
        std::vector<std::string> out;
        for (int r = 0; r < core.Widgets().Count(); ++r) {
            out.push_back(core.Widgets().At(r).fileName);
        }
        return out;
    }

    TempDir dir;
    Shown shown;

private:
    std::unique_ptr<tovimo::Core> core_;
};
