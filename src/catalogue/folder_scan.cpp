#include "folder_scan.h"

#include "catalogue.h"
#include "selection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tovimo {

namespace {

// Waits for `done` (checked under `l`), letting the user interface run meanwhile.
template <typename Pred>
void YieldUntil(ScanHost& host, std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                Pred done) {
    while (!done()) {
        l.unlock();
        host.Yield();
        l.lock();
        cv.wait_for(l, std::chrono::milliseconds(5), done);
    }
}

// Reads packages on worker threads ahead of the UI thread, which takes the results in list
// order. At most `window` results wait at any time, so memory stays bounded however large the
// folder is. Destroying it stops the workers and waits for them.
class ReadAhead {
public:
    ReadAhead(const std::vector<FoundFile>& files, size_t cut, const PackageReader& reader)
        : files_(files), cut_(cut), reader_(reader) {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>(cores, files.size());
        slots_.resize(files.size());
        for (size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
    }
    ~ReadAhead() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) {
            t.join();
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Waits for package i, letting the user interface run meanwhile. Rethrows a reader's error.
    bool Take(size_t i, ScanHost& host, WidgetInfo& out) {
        std::unique_lock l(m_);
        YieldUntil(host, l, done_, [&] { return slots_[i].done; });
        Slot& slot = slots_[i];
        taken_ = i + 1;
        wake_.notify_all();
        if (slot.error) {
            std::rethrow_exception(std::exchange(slot.error, nullptr));
        }
        out = std::move(slot.info);
        slot.info = {};
        return slot.ok;
    }

private:
    struct Slot {
        bool done = false;
        bool ok = false;
        WidgetInfo info;
        std::exception_ptr error;
    };
    static constexpr size_t kWindow = 64;

    void Work() {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock l(m_);
                wake_.wait(l, [&] {
                    return stop_ || (next_ < files_.size() && next_ < taken_ + kWindow);
                });
                if (stop_) {
                    return;
                }
                i = next_++;
            }
            Slot result;
            try {
                const FoundFile& f = files_[i];
                result.ok = reader_(f.native, std::string_view(f.text).substr(cut_), result.info);
                if (!result.ok) {
                    result.info = {};
                }
            } catch (...) {
                result.error = std::current_exception();
            }
            result.done = true;
            {
                std::lock_guard g(m_);
                slots_[i] = std::move(result);
            }
            done_.notify_all();
        }
    }

    const std::vector<FoundFile>& files_;
    const size_t cut_;
    const PackageReader& reader_;
    std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Slot> slots_;
    size_t next_ = 0;
    size_t taken_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Runs `work` on another thread while the user interface keeps processing its events.
template <typename F> void RunAside(ScanHost& host, F&& work) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::exception_ptr error;
    std::thread t([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard g(m);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    YieldUntil(host, l, cv, [&] { return finished; });
    l.unlock();
    t.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace

FolderScan::FolderScan(Catalogue& catalogue, ScanHost& host, PackageReader reader)
    : catalogue_(catalogue), host_(host), reader_(std::move(reader)) {}

std::vector<std::string> FolderScan::UnreachedSelected(const SelectionList& selection) const {
    if (!running_) {
        return {};
    }
    if (!listed_) {
        return selection.Entries();
    }
    std::vector<std::string> out;
    for (size_t i = next_; i < files_.size(); ++i) {
        std::string rel = files_[i].text.substr(cut_);
        if (selection.Contains(rel)) {
            out.push_back(std::move(rel));
        }
    }
    return out;
}

void FolderScan::Run(const std::string& widgetsDirText, const std::filesystem::path& widgetsDir,
                     const SelectionList& selection, int32_t& selectedCount) {
    struct Finish {
        FolderScan& s;
        int32_t& selected;
        ~Finish() {
            s.host_.SetProgressVisible(false);
            s.host_.SetStatusText("Ready");
            const int count = s.catalogue_.RowCount();
            s.host_.ShowCatalogue(count == 1);
            s.host_.SetCounts(count - 1, selected);
            s.files_.clear();
            s.files_.shrink_to_fit();
            s.running_ = false;
            s.listed_ = false;
        }
    };

    files_.clear();
    next_ = 0;
    listed_ = false;
    cut_ = widgetsDirText.size();
    running_ = true;
    Finish finish{*this, selectedCount};

    host_.SetStatusText("Scanning...");
    host_.SetProgress(0);
    host_.SetProgressVisible(true);
    catalogue_.ClearWidgets();
    host_.Yield();
    // The listing of a large tree runs aside so that the window keeps responding.
    RunAside(host_, [&] { FindFiles(widgetsDirText, widgetsDir, ".zip", files_); });
    listed_ = true;
    selectedCount = 0;

    const size_t n = files_.size();
    std::optional<ReadAhead> readAhead;
    if (n > 0) {
        readAhead.emplace(files_, cut_, reader_);
    }
    for (size_t i = 0; i < n; ++i) {
        next_ = i;
        host_.SetProgress(
            static_cast<int>((static_cast<long long>(i) * 100) / static_cast<long long>(n)));
        if (host_.EndRequested()) {
            return;
        }
        const FoundFile& f = files_[i];
        std::string rel = f.text.substr(cut_);
        const bool checked = selection.Contains(rel);
        std::filesystem::path nativeRel = f.native.lexically_relative(widgetsDir);
        const int row = catalogue_.AddRow(std::move(rel), std::move(nativeRel), checked);
        if (checked) {
            ++selectedCount;
        }
        next_ = i + 1;
        WidgetInfo info;
        if (readAhead->Take(i, host_, info)) {
            catalogue_.StoreRead(row, std::move(info.title), std::move(info.version),
                                 std::move(info.description), std::move(info.icon));
        }
        host_.Yield();
    }
    next_ = n;
    host_.SetStatusText("Sorting...");
    host_.Yield();
    catalogue_.SortByTitle();
}

} // namespace tovimo
