// The real folder scan (FolderScan::Run with ReadWidget), headless, with a probe of the event loop.
//
//   scan_bench WIDGETS_DIR --window|--view|--no-view
//   scan_bench --modes          (the modes this build offers)
//
// A QApplication on the offscreen platform. --window: the program's own main window (its
// ScanWidgets, its grid and its Yield) over the folder WIDGETS_DIR/.. as the executable's folder;
// --view: the catalogue in a plain QTableView, with a host whose Yield processes pending events;
// --no-view: the same host and no view at all. A 1 ms timer measures the longest time the event
// loop went without processing events while the scan ran, the folder listing included.
// Prints one RESULT line; memory figures come from the kernel (peak and current resident set).

#include "catalogue.h"
#include "folder_scan.h"
#include "selection.h"

#ifdef TOVIMO_BENCH_WINDOW
#include "frm_main.h"
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

long CurrentRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Records the longest stretch between two firings of a 1 ms timer, and what the scan was doing
// when that stretch began.
class GapProbe {
public:
    GapProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }
    void Start(const char* phase) {
        phase_ = lastPhase_ = phase;
        last_ = Clock::now();
        timer_.start();
    }
    void Stop() {
        Tick();
        timer_.stop();
    }
    void SetPhase(const char* phase) { phase_ = phase; }
    double MaxGapMs() const { return maxGap_; }
    const char* MaxGapPhase() const { return maxPhase_; }

private:
    void Tick() {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
        if (gap > maxGap_) {
            maxGap_ = gap;
            maxPhase_ = lastPhase_;
        }
        last_ = now;
        lastPhase_ = phase_;
    }
    QTimer timer_;
    Clock::time_point last_;
    const char* phase_ = "";
    const char* lastPhase_ = "";
    const char* maxPhase_ = "";
    double maxGap_ = 0;
};

class BenchHost : public tovimo::ScanHost {
public:
    explicit BenchHost(GapProbe& probe) : probe_(probe) {}
    void SetStatusText(const std::string& text) override {
        if (text == "Sorting...") {
            sorting_ = true;
        }
    }
    void SetProgress(int) override {}
    void SetProgressVisible(bool) override {}
    void Yield() override {
        ++yields_;
        // Names the work that follows this yield: a gap that starts here is charged to it.
        probe_.SetPhase(sorting_       ? "sort and finishing"
                        : yields_ == 1 ? "listing and first package"
                                       : "one_package");
        QCoreApplication::processEvents();
    }
    bool EndRequested() const override { return false; }
    void ShowCatalogue(bool) override {}
    void SetCounts(int, int) override {}

private:
    GapProbe& probe_;
    bool sorting_ = false;
    long yields_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--modes") == 0) {
#ifdef TOVIMO_BENCH_WINDOW
        std::printf("window ");
#endif
        std::printf("view no-view\n");
        return 0;
    }
    const std::string mode = argc == 3 ? argv[2] : "";
    if (argc != 3 || (mode != "--window" && mode != "--view" && mode != "--no-view")) {
        std::fprintf(stderr, "usage: scan_bench WIDGETS_DIR --window|--view|--no-view\n");
        return 2;
    }
#ifndef TOVIMO_BENCH_WINDOW
    if (mode == "--window") {
        std::fprintf(stderr, "built without the main window\n");
        return 2;
    }
#endif
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    std::string dirText = argv[1];
    if (dirText.back() != '/') {
        dirText += '/';
    }
    const std::filesystem::path dir(dirText);

    // The listing alone, for the table's explanation of a long gap; it also warms the caches the
    // same way for every run.
    QElapsedTimer listing;
    listing.start();
    std::vector<tovimo::FoundFile> found;
    tovimo::FindFiles(dirText, dir, ".zip", found);
    const double listingMs = static_cast<double>(listing.nsecsElapsed()) / 1e6;

    // Every seventh package is ticked in the selection.
    std::vector<std::string> ticked;
    for (size_t i = 0; i < found.size(); i += 7) {
        ticked.push_back(found[i].text.substr(dirText.size()));
    }
    found.clear();
    found.shrink_to_fit();

    GapProbe probe;
    BenchHost host(probe);
    const tovimo::Catalogue* catalogue = nullptr;
    std::function<void()> scan;
    std::function<int()> selected;

    tovimo::Catalogue ownCatalogue;
    tovimo::SelectionList selection;
    selection.Assign(ticked);
    tovimo::FolderScan ownScan(ownCatalogue, host);
    int32_t selectedCount = 0;
    QTableView view;
#ifdef TOVIMO_BENCH_WINDOW
    std::unique_ptr<TFrmMain> window;
    if (mode == "--window") {
        // The window scans the folder "widgets" beside the folder it is given.
        if (dir.parent_path().filename() != "widgets") {
            std::fprintf(stderr, "--window needs a folder named widgets\n");
            return 2;
        }
        tovimo::ServerOptions options; // never switched on here
        options.port = 0;
        options.loopbackOnly = true;
        window = std::make_unique<TFrmMain>(dir.parent_path().parent_path(), options);
        window->FormCreate();
        window->SelectionList.Assign(ticked);
        window->show();
        catalogue = &window->Widgets;
        scan = [&] { window->ScanWidgets(); };
        selected = [&] { return static_cast<int>(window->SelectedCount); };
    }
#endif
    if (mode != "--window") {
        if (mode == "--view") {
            view.setModel(&ownCatalogue);
            view.resize(900, 600);
            view.show();
        }
        catalogue = &ownCatalogue;
        scan = [&] { ownScan.Run(dirText, dir, selection, selectedCount); };
        selected = [&] { return static_cast<int>(selectedCount); };
    }

    double seconds = 0;
    QTimer::singleShot(0, [&] {
        QCoreApplication::processEvents();
        const auto start = Clock::now();
        probe.Start("clearing");
        scan();
        probe.Stop();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Let deferred work (view layout, deleteLater) settle before measuring memory at rest.
        QTimer::singleShot(200, [] { QCoreApplication::quit(); });
    });
    app.exec();

    int titled = 0;
    int icons = 0;
    for (int r = 1; r < catalogue->RowCount(); ++r) {
        titled += catalogue->RowTitle(r) ? 1 : 0;
        icons += catalogue->RowIcon(r) != nullptr ? 1 : 0;
    }
    std::printf("RESULT packages=%d seconds=%.4f titled=%d icons=%d selected=%d listing_ms=%.1f "
                "max_gap_ms=%.1f gap_phase=%s peak_rss_kb=%ld rest_rss_kb=%ld\n",
                catalogue->RowCount() - 1, seconds, titled, icons, selected(), listingMs,
                probe.MaxGapMs(), mode == "--window" ? "window" : probe.MaxGapPhase(), PeakRssKb(),
                CurrentRssKb());
    return 0;
}
