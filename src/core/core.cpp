#include "core.h"

#include "error.h"
#include "local_ip.h"

#include <QCoreApplication>
#include <QEvent>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tovimo {

namespace {

// A path as text for messages and for the rows: on Linux the file system's bytes as they are.
std::string PathText(const fs::path& p) {
#ifdef _WIN32
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return p.native();
#endif
}

bool EndsWithSeparator(const std::string& text) {
    return !text.empty() &&
           (text.back() == '/' || (fs::path::preferred_separator == '\\' && text.back() == '\\'));
}

std::string WithSeparator(std::string text) {
    if (!EndsWithSeparator(text)) {
        text += static_cast<char>(fs::path::preferred_separator);
    }
    return text;
}

QEvent::Type EventKind(int which) {
    static const QEvent::Type kinds[] = {
        static_cast<QEvent::Type>(QEvent::registerEventType()),
        static_cast<QEvent::Type>(QEvent::registerEventType()),
        static_cast<QEvent::Type>(QEvent::registerEventType()),
    };
    return kinds[which];
}

// The scan's next step: the event that ends a yield.
struct StepEvent : QEvent {
    explicit StepEvent(uint64_t g) : QEvent(EventKind(0)), generation(g) {}
    uint64_t generation;
};

} // namespace

struct Core::ListedEvent : QEvent {
    ListedEvent(uint64_t g, std::vector<FoundFile> f, bool c, std::exception_ptr e)
        : QEvent(EventKind(1)), generation(g), files(std::move(f)), complete(c),
          error(std::move(e)) {}
    uint64_t generation;
    std::vector<FoundFile> files;
    bool complete; // false: a limit of the folder search left paths unsearched
    std::exception_ptr error;
};

struct Core::ReadEvent : QEvent {
    ReadEvent(uint64_t g, size_t i, ReadResult r)
        : QEvent(EventKind(2)), generation(g), index(i), result(std::move(r)) {}
    uint64_t generation;
    size_t index;
    ReadResult result;
};

// How long after a change of ticks the selection file is written: changes within it make one
// write.
constexpr int kTickWriteDelayMs = 1000;

Core::Core(fs::path folder, ServerOptions serverOptions, PackageReader reader, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), port_(serverOptions.port),
      reader_(std::move(reader)), server_(widgets_, serverOptions) {
    tickWrite_.setSingleShot(true);
    tickWrite_.setInterval(kTickWriteDelayMs);
    connect(&tickWrite_, &QTimer::timeout, this, &Core::WriteTicks);
}

Core::~Core() {
    StopWorkers();
}

// ---- Lifecycle ----

void Core::Create() {
    widgetsDirText_ = WithSeparator(WithSeparator(PathText(folder_)) + "widgets");
    widgetsDir_ = folder_ / "widgets";
    std::error_code ec;
    fs::create_directories(widgetsDir_, ec); // a folder that cannot be made just stays empty
    ClearRows();
    serverAddress_ = GetLocalIP();
    emit serverAddressChanged(QString::fromStdString(ServerAddressForClients()));
    selection_.Clear();
    selectionFileText_ = WithSeparator(PathText(folder_)) + "selected.txt";
    selectionFile_ = folder_ / "selected.txt";
    LoadSelectionFile(selectionFile_, selectionFileText_, selection_);
}

void Core::StartServer() {
    server_.Start(widgetsDirText_, widgetsDir_);
}

bool Core::Refresh() {
    if (scanning_) {
        return false;
    }
    SaveSelection(widgets_, selection_, unsearchedSelected_);
    ScanWidgets();
    return true;
}

bool Core::Reload() {
    if (scanning_) {
        return false;
    }
    SelectionList fresh;
    LoadSelectionFile(selectionFile_, selectionFileText_, fresh);
    selection_ = std::move(fresh);
    ScanWidgets();
    return true;
}

std::string Core::ServerAddressForClients() const {
    // Port 0 is the tests' "any free port", which no client is told.
    if (port_ == 80 || port_ == 0) {
        return serverAddress_;
    }
    return serverAddress_ + ":" + std::to_string(port_);
}

void Core::Close() {
    tickWrite_.stop(); // this write takes its place, and reports its failure
    SaveSelection(widgets_, selection_, UnreachedSelected());
    WriteSelectionFile(selectionFile_, selectionFileText_, selection_);
    endRequested_ = true;
}

void Core::Destroy() {
    tickWrite_.stop();
    StopWorkers();
    scanning_ = false;
    files_.clear();
    ready_.clear();
    ClearRows();
    selection_.Clear();
}

// ---- The user's actions ----

void Core::Toggle(int row) {
    const bool now = !widgets_.At(row).checked;
    widgets_.SetChecked(row, now);
    emit rowChanged(row);
    selectedCount_ += now ? 1 : -1;
    emit selectedCountChanged(selectedCount_);
    ChecksChanged();
}

void Core::SelectAll() {
    selectedCount_ = widgets_.SetAllChecked(true);
    emit allRowsChanged();
    emit selectedCountChanged(selectedCount_);
    ChecksChanged();
}

void Core::DeselectAll() {
    selectedCount_ = widgets_.SetAllChecked(false);
    emit allRowsChanged();
    emit selectedCountChanged(selectedCount_);
    ChecksChanged();
}

void Core::ChecksChanged() {
    if (!tickWrite_.isActive()) {
        tickWrite_.start();
    }
}

void Core::WriteTicks() {
    // The same list a close would write; the scan's own lookup list stays as it is.
    SelectionList ticks;
    SaveSelection(widgets_, ticks, UnreachedSelected());
    bool ok = true;
    try {
        WriteSelectionFile(selectionFile_, selectionFileText_, ticks);
    } catch (const Error&) {
        ok = false; // nothing to show yet: the next change or the close tries again
    }
    emit selectionWritten(ok);
}

// ---- The scan ----

void Core::ClearRows() {
    widgets_.ClearWidgets();
    emit rowsReset();
}

void Core::ScanWidgets() {
    StopWorkers(); // nothing runs here unless an earlier scan was abandoned by an error
    ++generation_;
    scanning_ = true;
    listed_ = false;
    phase_ = Phase::Cleared;
    files_.clear();
    ready_.clear();
    next_ = 0;
    waiting_ = SIZE_MAX;
    emit scanStarted();
    emit statusTextChanged(QStringLiteral("Scanning..."));
    emit progressChanged(0);
    emit progressVisibleChanged(true);
    ClearRows();
    Yield();
}

void Core::Yield() {
    emit scanStepped();
    QCoreApplication::postEvent(this, new StepEvent(generation_));
}

void Core::PostAside(QEvent* e) {
    postedAside_.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, e);
}

bool Core::event(QEvent* e) {
    postedAside_.load(std::memory_order_acquire);
    const QEvent::Type type = e->type();
    if (type != EventKind(0) && type != EventKind(1) && type != EventKind(2)) {
        return QObject::event(e);
    }
    try {
        if (type == EventKind(0)) {
            if (scanning_ && static_cast<StepEvent*>(e)->generation == generation_) {
                Step();
            }
        } else if (type == EventKind(1)) {
            auto* listed = static_cast<ListedEvent*>(e);
            if (scanning_ && listed->generation == generation_) {
                Listed(std::move(listed->files), listed->complete, listed->error);
            }
        } else {
            auto* read = static_cast<ReadEvent*>(e);
            if (scanning_ && read->generation == generation_) {
                Read(read->index, std::move(read->result));
            }
        }
    } catch (...) {
        // Any other error ends the scan; the finishing steps still run, then it goes on up.
        if (scanning_) {
            Finish();
        }
        throw;
    }
    return true;
}

void Core::Step() {
    switch (phase_) {
    case Phase::Cleared:
        StartListing();
        break;
    case Phase::Packages:
        NextPackage();
        break;
    case Phase::Sorting: {
        const std::vector<int> moved = widgets_.SortByTitle();
        emit rowsSorted(moved);
        Finish();
        break;
    }
    case Phase::Listing:
        break;
    }
}

void Core::StartListing() {
    phase_ = Phase::Listing;
    // A large tree takes a while to list: it is listed aside, and the result comes back here.
    lister_ = std::thread([this, generation = generation_, text = widgetsDirText_,
                           dir = widgetsDir_, limits = findLimits_] {
        std::vector<FoundFile> files;
        bool complete = true;
        std::exception_ptr error;
        try {
            complete = FindFiles(text, dir, ".zip", files, limits);
        } catch (...) {
            error = std::current_exception();
        }
        PostAside(new ListedEvent(generation, std::move(files), complete, error));
    });
}

void Core::Listed(std::vector<FoundFile> files, bool complete, std::exception_ptr error) {
    if (lister_.joinable()) {
        lister_.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    // Where the search stopped at a limit, a ticked package may lie on a path it did not take:
    // its entry is kept until a search finds it or leaves it out for good.
    unsearchedSelected_.clear();
    if (!complete) {
        SelectionList found;
        for (const FoundFile& f : files) {
            found.Append(f.text.substr(widgetsDirText_.size()));
        }
        for (const std::string& entry : selection_.Entries()) {
            if (!found.Contains(entry)) {
                unsearchedSelected_.push_back(entry);
            }
        }
    }
    files_ = std::move(files);
    listed_ = true;
    everListed_ = true;
    selectedCount_ = 0;
    phase_ = Phase::Packages;
    if (!files_.empty()) {
        readAhead_ = std::make_unique<ReadAhead>(
            files_, widgetsDirText_.size(), reader_,
            [this, generation = generation_](size_t index, ReadResult result) {
                PostAside(new ReadEvent(generation, index, std::move(result)));
            });
    }
    NextPackage();
}

void Core::NextPackage() {
    const size_t n = files_.size();
    if (next_ == n) {
        emit statusTextChanged(QStringLiteral("Sorting..."));
        phase_ = Phase::Sorting;
        Yield();
        return;
    }
    emit progressChanged(
        static_cast<int>((static_cast<long long>(next_) * 100) / static_cast<long long>(n)));
    if (endRequested_) {
        Finish(); // this package and the ones after it get no row, and nothing is sorted
        return;
    }
    const FoundFile& f = files_[next_];
    std::string rel = f.text.substr(widgetsDirText_.size());
    const bool checked = selection_.Contains(rel);
    fs::path nativeRel = f.native.lexically_relative(widgetsDir_);
    const int row = widgets_.AddRow(std::move(rel), std::move(nativeRel), checked);
    if (checked) {
        ++selectedCount_;
    }
    emit rowAdded(row);
    waiting_ = next_++;
    readAhead_->Taken(next_);
    StoreWhenRead();
}

void Core::Read(size_t index, ReadResult result) {
    ready_.emplace(index, std::move(result));
    if (index == waiting_) {
        StoreWhenRead();
    }
}

void Core::StoreWhenRead() {
    const auto it = ready_.find(waiting_);
    if (it == ready_.end()) {
        return; // its read event comes later
    }
    ReadResult result = std::move(it->second);
    ready_.erase(it);
    waiting_ = SIZE_MAX;
    if (result.error) {
        std::rethrow_exception(result.error);
    }
    WidgetInfo& info = result.info;
    if (!result.ok && !info.blank) {
        info.blank = BlankReason{BlankKind::ReadFailed, {}, 0, {}}; // a reader that told nothing
    }
    const bool blank = info.blank.has_value();
    if (result.ok || blank) {
        const int row = widgets_.Count() - 1;
        widgets_.StoreRead(row, std::move(info.title), std::move(info.version),
                           std::move(info.description), std::move(info.icon),
                           std::move(info.blank));
        emit rowChanged(row);
        if (blank) {
            emit packageBlank(row);
        }
    }
    Yield();
}

void Core::Finish() {
    StopWorkers();
    scanning_ = false;
    files_.clear();
    files_.shrink_to_fit();
    ready_.clear();
    waiting_ = SIZE_MAX;
    emit progressVisibleChanged(false);
    emit statusTextChanged(QStringLiteral("Ready"));
    emit scanFinished(widgets_.Count() == 0);
    emit countsChanged(widgets_.Count(), selectedCount_);
}

void Core::StopWorkers() {
    readAhead_.reset();
    if (lister_.joinable()) {
        lister_.join();
    }
}

std::vector<std::string> Core::UnreachedSelected() const {
    // Before any listing nothing is known of the folder: every entry is kept.
    if (!everListed_ || (scanning_ && !listed_)) {
        return selection_.Entries();
    }
    std::vector<std::string> out = unsearchedSelected_;
    if (!scanning_) {
        return out;
    }
    for (size_t i = next_; i < files_.size(); ++i) {
        std::string rel = files_[i].text.substr(widgetsDirText_.size());
        if (selection_.Contains(rel)) {
            out.push_back(std::move(rel));
        }
    }
    return out;
}

} // namespace tovimo
