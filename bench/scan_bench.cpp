// The real folder scan (FolderScan::Run with ReadWidget), headless, with a probe of the event loop.
//
//   scan_bench WIDGETS_DIR [--no-view]
//
// A QApplication on the offscreen platform; the catalogue is shown in a QTableView unless
// --no-view; the host's Yield processes pending events. A 1 ms timer measures the longest time
// the event loop went without processing events while the scan ran, the folder listing included.
// Prints one RESULT line; memory figures come from the kernel (peak and current resident set).

#include "catalogue.h"
#include "folder_scan.h"
#include "selection.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    void SetCounts(int packages, int selected) override {
        packages_ = packages;
        selected_ = selected;
    }
    int packages_ = 0;
    int selected_ = 0;

private:
    GapProbe& probe_;
    bool sorting_ = false;
    long yields_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--no-view") != 0) || argc > 3) {
        std::fprintf(stderr, "usage: scan_bench WIDGETS_DIR [--no-view]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const bool withView = argc == 2;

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

    // Every seventh package is ticked in the selection file.
    tovimo::SelectionList selection;
    for (size_t i = 0; i < found.size(); i += 7) {
        selection.Append(found[i].text.substr(dirText.size()));
    }
    found.clear();
    found.shrink_to_fit();

    tovimo::Catalogue catalogue;
    QTableView view;
    if (withView) {
        view.setModel(&catalogue);
        view.resize(900, 600);
        view.show();
    }
    GapProbe probe;
    BenchHost host(probe);
    tovimo::FolderScan scan(catalogue, host);
    int32_t selectedCount = 0;
    double seconds = 0;

    QTimer::singleShot(0, [&] {
        QCoreApplication::processEvents();
        const auto start = Clock::now();
        probe.Start("clearing");
        scan.Run(dirText, dir, selection, selectedCount);
        probe.Stop();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Let deferred work (view layout, deleteLater) settle before measuring memory at rest.
        QTimer::singleShot(200, [] { QCoreApplication::quit(); });
    });
    app.exec();

    int titled = 0;
    int icons = 0;
    for (int r = 1; r < catalogue.RowCount(); ++r) {
        titled += catalogue.RowTitle(r) ? 1 : 0;
        icons += catalogue.RowIcon(r) != nullptr ? 1 : 0;
    }
    const int packages = catalogue.RowCount() - 1;
    std::printf("RESULT packages=%d seconds=%.4f titled=%d icons=%d selected=%d listing_ms=%.1f "
                "max_gap_ms=%.1f gap_phase=\"%s\" peak_rss_kb=%ld rest_rss_kb=%ld\n",
                packages, seconds, titled, icons, host.selected_, listingMs, probe.MaxGapMs(),
                probe.MaxGapPhase(), PeakRssKb(), CurrentRssKb());
    return packages == host.packages_ ? 0 : 1;
}
