// The real folder scan (the core's, with ReadWidget), headless, with a probe of the event loop.
//
//   scan_bench WIDGETS_DIR --window|--view|--no-view
//   scan_bench --modes          (the modes this build offers)
//
// A QApplication on the offscreen platform. --window: the program's own main window (its
// ScanWidgets and its grid) over the folder WIDGETS_DIR/.. as the executable's folder; --view:
// the core with the grid's model in a plain QTableView; --no-view: the core alone. A 1 ms timer
// measures the longest time the event loop went without processing events while the scan ran, the
// folder listing included. Prints one RESULT line; memory figures come from the kernel (peak and
// current resident set).

#include "core.h"
#include "find_files.h"
#include "read_widget.h"
#include "write_file.h"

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

double CpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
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

// Names the work that follows each point between two steps of the scan: a gap that starts
// there is charged to it.
void NamePhases(tovimo::Core& core, GapProbe& probe) {
    auto steps = std::make_shared<long>(0);
    auto sorting = std::make_shared<bool>(false);
    QObject::connect(&core, &tovimo::Core::statusTextChanged, [sorting](const QString& text) {
        if (text == QLatin1String("Sorting...")) {
            *sorting = true;
        }
    });
    QObject::connect(&core, &tovimo::Core::scanStepped, [&probe, steps, sorting] {
        ++*steps;
        probe.SetPhase(*sorting      ? "sort and finishing"
                       : *steps == 1 ? "listing and first package"
                                     : "one_package");
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--modes") == 0) {
#ifdef TOVIMO_BENCH_WINDOW
        std::printf("window view ");
#endif
        std::printf("no-view\n");
        return 0;
    }
    const std::string mode = argc == 3 ? argv[2] : "";
    if (argc != 3 || (mode != "--window" && mode != "--view" && mode != "--no-view")) {
        std::fprintf(stderr, "usage: scan_bench WIDGETS_DIR --window|--view|--no-view\n");
        return 2;
    }
#ifndef TOVIMO_BENCH_WINDOW
    if (mode == "--window" || mode == "--view") {
        std::fprintf(stderr, "built without the main window\n");
        return 2;
    }
#endif
    tovimo::PrepareArchiveReading(); // as the program does at its start
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    std::string dirText = argv[1];
    if (dirText.back() != '/') {
        dirText += '/';
    }
    const std::filesystem::path dir(dirText);
    // The core scans the folder "widgets" beside the folder it is given.
    if (dir.parent_path().filename() != "widgets") {
        std::fprintf(stderr, "WIDGETS_DIR must be a folder named widgets\n");
        return 2;
    }
    const std::filesystem::path folder = dir.parent_path().parent_path();

    // The listing alone, for the table's explanation of a long gap; it also warms the caches the
    // same way for every run.
    QElapsedTimer listing;
    listing.start();
    std::vector<tovimo::FoundFile> found;
    tovimo::FindFiles(dirText, dir, ".zip", found);
    const double listingMs = static_cast<double>(listing.nsecsElapsed()) / 1e6;

    // Every seventh package is ticked in the selection.
    std::string ticked;
    for (size_t i = 0; i < found.size(); i += 7) {
        ticked += found[i].text.substr(dirText.size()) + "\r\n";
    }
    found.clear();
    found.shrink_to_fit();
    if (!tovimo::WriteFileAtomically(folder / "selected.txt", ticked)) {
        std::fprintf(stderr, "cannot write %s/selected.txt\n", folder.c_str());
        return 2;
    }

    GapProbe probe;
    tovimo::ServerOptions options; // never switched on here
    options.port = 0;
    options.loopbackOnly = true;
    std::unique_ptr<tovimo::Core> ownCore;
    tovimo::Core* core = nullptr;
    QTableView view;
#ifdef TOVIMO_BENCH_WINDOW
    std::unique_ptr<TFrmMain> window;
    std::unique_ptr<GridModel> model;
    if (mode == "--window") {
        ownCore = std::make_unique<tovimo::Core>(folder, options);
        window = std::make_unique<TFrmMain>(*ownCore); // FormCreate runs the core's Create
        window->show();
        core = ownCore.get();
    }
#endif
    if (mode != "--window") {
        ownCore = std::make_unique<tovimo::Core>(folder, options);
        ownCore->Create();
        core = ownCore.get();
#ifdef TOVIMO_BENCH_WINDOW
        if (mode == "--view") {
            model = std::make_unique<GridModel>(*core);
            view.setModel(model.get());
            view.resize(900, 600);
            view.show();
        }
#endif
    }
    NamePhases(*core, probe);

    // Processor time, which a busy machine changes less than the clock: all threads', and the
    // user interface thread's alone.
    double seconds = 0;
    Clock::time_point start;
    double cpuMs = 0;
    double uiCpuMs = 0;
    QObject::connect(core, &tovimo::Core::scanFinished, [&] {
        probe.Stop();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpuMs += CpuMs(RUSAGE_SELF);
        uiCpuMs += CpuMs(RUSAGE_THREAD);
        // Let deferred work (view layout, deleteLater) settle before measuring memory at rest.
        QTimer::singleShot(200, [] { QCoreApplication::quit(); });
    });
    QTimer::singleShot(0, [&] {
        start = Clock::now();
        cpuMs = -CpuMs(RUSAGE_SELF);
        uiCpuMs = -CpuMs(RUSAGE_THREAD);
        probe.Start("clearing");
        core->ScanWidgets();
    });
    app.exec();

    const tovimo::Catalogue& catalogue = core->Widgets();
    int titled = 0;
    int icons = 0;
    for (int r = 0; r < catalogue.Count(); ++r) {
        titled += catalogue.At(r).title ? 1 : 0;
        icons += catalogue.At(r).icon ? 1 : 0;
    }
    std::printf("RESULT packages=%d seconds=%.4f titled=%d icons=%d selected=%d listing_ms=%.1f "
                "max_gap_ms=%.1f gap_phase=%s peak_rss_kb=%ld rest_rss_kb=%ld cpu_ms=%.0f "
                "ui_cpu_ms=%.0f\n",
                catalogue.Count(), seconds, titled, icons, static_cast<int>(core->SelectedCount()),
                listingMs, probe.MaxGapMs(), probe.MaxGapPhase(), PeakRssKb(), CurrentRssKb(),
                cpuMs, uiCpuMs);
    return 0;
}
