#include "core.h"

#include "blank_reason.h"
#include "error.h"
#include "local_ip.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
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

// Reads have arrived (in `arrived_`).
struct Core::ReadEvent : QEvent {
    explicit ReadEvent(uint64_t g) : QEvent(EventKind(2)), generation(g) {}
    uint64_t generation;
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
    // Watched before it is read, so that no edit falls between the two.
    watch_ = std::make_unique<SelectionWatch>(folder_, selectionFile_.filename().native());
    connect(watch_.get(), &SelectionWatch::touched, this, &Core::SelectionTouched);
    const SelectionRead read = ReadSelectionFile(selectionFile_);
    Adopt(read);
    if (read.outcome == SelectionRead::Outcome::Unreadable) {
        throw CannotOpen(selectionFileText_, read.reason);
    }
    selection_ = base_;
}

void Core::StartServer() {
    server_.Start(widgetsDirText_, widgetsDir_);
}

bool Core::Refresh() {
    if (scanning_) {
        return false;
    }
    ScanWidgets(); // the selection is held as the ticks made it: nothing to rebuild
    return true;
}

bool Core::Reload() {
    if (endRequested_) {
        return false; // the selection is written and the program on its way out
    }
    if (scanning_) {
        reloadQueued_ = true;
        emit reloadQueued();
        return false;
    }
    RunReload();
    return true;
}

void Core::RunReload() {
    reloadQueued_ = false;
    emit reloadStarted();
    const SelectionRead read = ReadSelectionFile(selectionFile_);
    editSeen_ = false;
    if (read.outcome == SelectionRead::Outcome::Read ||
        read.outcome == SelectionRead::Outcome::Missing) {
        // A file that is gone reads as an empty selection, as at start-up.
        selection_ =
            MergeSelection(base_, ParseSelectionText(read.bytes), HeldStates(selection_, base_));
        Adopt(read);
    } else {
        emit selectionUnreadable(UnreadableMessage(read));
        seen_ = read.stamp; // the selection held stays, lines for missing packages included
        seenBytes_.clear();
    }
    RowsFollowSelection();
    reloading_ = true;
    ScanWidgets();
}

void Core::RunQueuedReload() {
    if (reloadQueued_ && !scanning_ && !endRequested_) {
        RunReload();
    }
}

std::string Core::UnreadableMessage(const SelectionRead& read) const {
    return "Unable to open file \"" + selectionFileText_ + "\": " + read.reason;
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
    ApplyEditBeforeWrite();
    Write(selection_);
    endRequested_ = true;
}

void Core::Destroy() {
    tickWrite_.stop();
    watch_.reset();
    reloadQueued_ = false;
    reloading_ = false;
    editSeen_ = false;
    StopWorkers();
    scanning_ = false;
    files_.clear();
    ready_.clear();
    ClearRows();
    selection_.Clear();
}

// ---- The user's actions ----

void Core::Toggle(int row) {
    const Catalogue::Row& r = widgets_.At(row);
    if (r.problem) {
        return; // its path cannot be kept: it is never ticked
    }
    Tick(selection_, r.fileName, !r.checked);
    RowsFollowSelection();
    ChecksChanged();
}

Core::PackageEntry Core::PackageArrived(const std::string& fileName,
                                        const std::filesystem::path& nativePath, WidgetInfo info,
                                        bool publish) {
    if (scanning_) {
        throw Error("A scan is under way; it lists the package when it reaches it");
    }
    if (publish) {
        SetTicksNow({fileName}, true); // on disk before the row shows it; throws, changing nothing
    }
    PackageEntry entry;
    int row = widgets_.Find(fileName);
    entry.replaced = row >= 0;
    if (row < 0) {
        // A line of selected.txt kept for this name while it was missing ticks it now.
        const bool checked = selection_.Contains(fileName);
        row = widgets_.AddRow(fileName, nativePath, checked);
        if (checked) {
            ++selectedCount_;
            emit selectedCountChanged(selectedCount_);
        }
        emit rowAdded(row);
    }
    entry.title = info.title;
    entry.version = info.version;
    entry.description = info.description;
    if (info.blank && info.title.empty()) {
        entry.problem = DescribeBlank(*info.blank);
    }
    widgets_.StoreRead(row, std::move(info.title), std::move(info.version),
                       std::move(info.description), std::move(info.icon), std::move(info.blank));
    emit rowChanged(row);
    if (entry.problem) {
        emit packageBlank(row);
    }
    // The rows were in title order: the sort moves only this one.
    const std::vector<int> moved = widgets_.SortByTitle();
    emit rowsSorted(moved);
    row = moved[static_cast<size_t>(row)];
    entry.published = widgets_.At(row).checked;
    UpdateMissing();
    emit countsChanged(widgets_.Count(), selectedCount_);
    return entry;
}

void Core::PackageLeft(const std::string& fileName) {
    if (scanning_) {
        throw Error("A scan is under way; it drops the package's row when it ends");
    }
    // Unticked on disk first: a line left for a package that is gone would be kept as missing.
    SetTicksNow({fileName}, false);
    const int row = widgets_.Find(fileName);
    if (row < 0) {
        return;
    }
    widgets_.RemoveRow(row);
    emit rowsReset();
    UpdateMissing();
    emit countsChanged(widgets_.Count(), selectedCount_);
}

void Core::SelectAll() {
    SetAll(selection_, true);
    RowsFollowSelection();
    emit allRowsChanged();
    emit selectedCountChanged(selectedCount_); // the count shown is set again, rows or none
    ChecksChanged();
}

void Core::DeselectAll() {
    SetAll(selection_, false);
    RowsFollowSelection();
    emit allRowsChanged();
    emit selectedCountChanged(selectedCount_);
    ChecksChanged();
}

void Core::SetAll(SelectionList& list, bool ticked) const {
    for (const std::string& name : widgets_.TickableNames()) {
        Tick(list, name, ticked);
    }
}

void Core::SetTicksNow(const std::vector<std::string>& paths, bool ticked) {
    ChangeNow([&](SelectionList& list) {
        for (const std::string& path : paths) {
            Tick(list, path, ticked);
        }
    });
}

void Core::SetAllNow(bool ticked) {
    ChangeNow([&](SelectionList& list) { SetAll(list, ticked); });
}

void Core::ForgetNow(const std::vector<std::string>& lines) {
    ChangeNow([&](SelectionList& list) {
        for (const std::string& line : lines) {
            list.RemoveExact(line);
        }
    });
}

void Core::ChangeNow(const std::function<void(SelectionList&)>& change) {
    ApplyEditBeforeWrite();
    SelectionList next = selection_;
    change(next);
    Write(next);       // throws with the file's reason; then nothing has changed
    tickWrite_.stop(); // that write held every tick made so far
    RowsFollowSelection();
    emit allRowsChanged();
    emit selectionWritten(true);
}

void Core::ChecksChanged() {
    if (!tickWrite_.isActive()) {
        tickWrite_.start();
    }
}

void Core::WriteTicks() {
    ApplyEditBeforeWrite();
    bool ok = true;
    try {
        Write(selection_);
    } catch (const Error&) {
        ok = false; // nothing to show yet: the next change or the close tries again
    }
    emit selectionWritten(ok);
}

void Core::Write(const SelectionList& list) {
    std::vector<std::string> checked;
    for (int row = 0; row < widgets_.Count(); ++row) {
        const Catalogue::Row& r = widgets_.At(row);
        if (!r.problem && list.Contains(r.fileName)) {
            checked.push_back(r.fileName);
        }
    }
    SelectionList lines;
    lines.Assign(FileLines(list, checked));
    Wrote(WriteSelectionFile(selectionFile_, selectionFileText_, lines), lines);
    selection_ = std::move(lines);
}

std::string Core::ReadyText() const {
    // A scan cut short by the close has not met every package: it cannot tell what is missing.
    if (missing_.empty() || endRequested_) {
        return "Ready";
    }
    return "Ready; " + std::to_string(missing_.size()) +
           (missing_.size() == 1 ? " line" : " lines") + " of selected.txt " +
           (missing_.size() == 1 ? "matches" : "match") + " no package";
}

void Core::UpdateMissing() {
    // Lines name their package exactly as a rule; only when one does not is every name folded.
    const std::vector<std::string>& lines = selection_.Entries();
    const bool allExact = std::all_of(lines.begin(), lines.end(), [this](const std::string& line) {
        return line.empty() || widgets_.HasTickable(line);
    });
    std::vector<std::string> missing =
        allExact ? std::vector<std::string>() : Unmatched(selection_, widgets_.TickableNames());
    if (missing == missing_) {
        return;
    }
    missing_ = std::move(missing);
    if (!scanning_) {
        emit statusTextChanged(QString::fromStdString(ReadyText()));
    }
    emit missingChanged();
}

// ---- The selection file and someone else's edits ----

void Core::Wrote(const FileStamp& stamp, const SelectionList& list) {
    base_ = list;
    seen_ = stamp;
    seenBytes_ = FormatSelectionText(list.Entries());
}

void Core::Adopt(const SelectionRead& read) {
    base_.Assign(ParseSelectionText(read.bytes));
    seen_ = read.stamp;
    seenBytes_ = read.bytes;
}

void Core::SelectionTouched() {
    if (!endRequested_ && LookForEdit()) {
        Reload();
    }
}

// True when a change by someone else is noticed now. A name that leads nowhere is no new
// selection (a reload asked for reads it as an empty one); bytes as they were are no change.
bool Core::LookForEdit() {
    const FileStamp now = StampOf(selectionFile_);
    if (now == seen_) {
        return false;
    }
    SelectionRead read = ReadSelectionFile(selectionFile_);
    if (read.outcome == SelectionRead::Outcome::Missing) {
        seen_ = {};
        seenBytes_.clear();
        return false;
    }
    const bool same =
        read.outcome == SelectionRead::Outcome::Read && seen_.present && read.bytes == seenBytes_;
    seen_ = read.stamp;
    seenBytes_ = std::move(read.bytes);
    if (same) {
        return false;
    }
    editSeen_ = true;
    emit selectionEdited();
    return true;
}

// An edit waiting for a scan to end is applied to the selection and the rows at once, so that
// the write that follows keeps it; the rest of its reload (the scan) still comes.
void Core::ApplyEditBeforeWrite() {
    LookForEdit();
    if (!editSeen_) {
        return;
    }
    editSeen_ = false;
    const SelectionRead read = ReadSelectionFile(selectionFile_);
    if (read.outcome == SelectionRead::Outcome::Read) {
        selection_ =
            MergeSelection(base_, ParseSelectionText(read.bytes), HeldStates(selection_, base_));
        Adopt(read);
        RowsFollowSelection();
    } else if (read.outcome != SelectionRead::Outcome::Missing) {
        emit selectionUnreadable(UnreadableMessage(read));
    }
    if (endRequested_) {
        return;
    }
    if (!scanning_) {
        reloadQueued_ = true;
        QMetaObject::invokeMethod(this, &Core::RunQueuedReload, Qt::QueuedConnection);
    } else if (!reloadQueued_) {
        reloadQueued_ = true;
        emit reloadQueued();
    }
}

// The rows show the selection: a row is ticked exactly when a line names it.
void Core::RowsFollowSelection() {
    const std::vector<int> changed =
        widgets_.Follow([this](const std::string& name) { return selection_.Contains(name); });
    for (const int row : changed) {
        emit rowChanged(row);
    }
    int32_t checked = 0;
    for (int row = 0; row < widgets_.Count(); ++row) {
        checked += widgets_.At(row).checked ? 1 : 0;
    }
    if (checked != selectedCount_) {
        selectedCount_ = checked;
        emit selectedCountChanged(selectedCount_);
    }
    UpdateMissing();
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
    widgets_.BeginScan(); // others keep the last complete catalogue until this one is
    emit rowsReset();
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
            if (scanning_ && static_cast<ReadEvent*>(e)->generation == generation_) {
                std::vector<std::pair<size_t, ReadResult>> arrived;
                {
                    std::lock_guard g(arrivedLock_);
                    arrived.swap(arrived_);
                    arrivalPosted_ = false;
                }
                Read(std::move(arrived));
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
    case Phase::Sorting:
        // The order is worked out at one turn and the rows move at the next: with thousands of
        // packages each takes a few milliseconds, both together too long for one turn.
        order_ = widgets_.TitleOrder();
        phase_ = Phase::Moving;
        Yield();
        break;
    case Phase::Moving: {
        const std::vector<int> moved = widgets_.Reorder(std::exchange(order_, {}));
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

// A search that a limit stopped needs nothing special: lines for packages it did not reach are
// kept like any other line that matches no package.
void Core::Listed(std::vector<FoundFile> files, bool /*complete*/, std::exception_ptr error) {
    if (lister_.joinable()) {
        lister_.join();
    }
    if (error) {
        std::rethrow_exception(error);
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
                bool post = false;
                {
                    std::lock_guard g(arrivedLock_);
                    arrived_.emplace_back(index, std::move(result));
                    post = !std::exchange(arrivalPosted_, true);
                }
                if (post) {
                    PostAside(new ReadEvent(generation));
                }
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
    fs::path nativeRel = f.native.lexically_relative(widgetsDir_);
    std::optional<std::string> problem = StorageProblem(rel, nativeRel);
    const bool checked = !problem && selection_.Contains(rel);
    const bool unstorable = problem.has_value();
    const int row =
        widgets_.AddRow(std::move(rel), std::move(nativeRel), checked, std::move(problem));
    if (checked) {
        ++selectedCount_;
    }
    emit rowAdded(row);
    if (unstorable) {
        emit packageProblem(row);
    }
    waiting_ = next_++;
    readAhead_->Taken(next_);
    StoreWhenRead();
}

void Core::Read(std::vector<std::pair<size_t, ReadResult>> arrived) {
    for (auto& [index, result] : arrived) {
        ready_.emplace(index, std::move(result));
    }
    if (waiting_ != SIZE_MAX) {
        StoreWhenRead();
    }
}

void Core::StoreWhenRead() {
    const auto it = ready_.find(waiting_);
    if (it == ready_.end()) {
        return; // its read comes with a later event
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
    widgets_.Publish(); // the new catalogue takes over in one step
    UpdateMissing();
    files_.clear();
    files_.shrink_to_fit();
    ready_.clear();
    order_.clear();
    waiting_ = SIZE_MAX;
    emit progressVisibleChanged(false);
    emit statusTextChanged(QString::fromStdString(ReadyText()));
    emit scanFinished(widgets_.Count() == 0);
    emit countsChanged(widgets_.Count(), selectedCount_);
    if (reloading_) {
        reloading_ = false;
        emit reloadFinished();
    }
    if (reloadQueued_) {
        // At the loop's next turn: this may be the unwinding of a failed step.
        QMetaObject::invokeMethod(this, &Core::RunQueuedReload, Qt::QueuedConnection);
    }
}

void Core::StopWorkers() {
    readAhead_.reset();
    if (lister_.joinable()) {
        lister_.join();
    }
    std::lock_guard g(arrivedLock_); // no worker is left to add to it
    arrived_.clear();
    arrivalPosted_ = false;
}

} // namespace tovimo
