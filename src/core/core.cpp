#include "core.h"

#include "blank_reason.h"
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
    SaveSelection(widgets_, selection_, unsearchedSelected_);
    ScanWidgets();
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
        selection_ = MergeSelection(base_, ParseSelectionText(read.bytes), KnownStates());
        Adopt(read);
    } else {
        emit selectionUnreadable(UnreadableMessage(read));
        SaveSelection(widgets_, selection_, UnreachedSelected()); // as a Refresh would
        seen_ = read.stamp;
        seenBytes_.clear();
    }
    editCarried_.clear(); // in the selection now: this reload's scan decides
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
    SaveSelection(widgets_, selection_, UnreachedSelected());
    Wrote(WriteSelectionFile(selectionFile_, selectionFileText_, selection_), selection_);
    endRequested_ = true;
}

void Core::Destroy() {
    tickWrite_.stop();
    watch_.reset();
    reloadQueued_ = false;
    reloading_ = false;
    editSeen_ = false;
    editCarried_.clear();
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

Core::PackageEntry Core::PackageArrived(const std::string& fileName,
                                        const std::filesystem::path& nativePath, WidgetInfo info,
                                        bool publish) {
    if (scanning_) {
        throw Error("A scan is under way; it lists the package when it reaches it");
    }
    PackageEntry entry;
    int row = widgets_.Find(fileName);
    entry.replaced = row >= 0;
    if (row < 0) {
        row = widgets_.AddRow(fileName, nativePath, false);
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
    if (publish && !widgets_.At(row).checked) {
        Toggle(row);
    }
    entry.published = widgets_.At(row).checked;
    return entry;
}

void Core::PackageLeft(const std::string& fileName) {
    const int row = widgets_.Find(fileName);
    if (row < 0) {
        return;
    }
    if (widgets_.At(row).checked) {
        Toggle(row);
    }
    widgets_.RemoveRow(row);
    emit rowsReset();
    emit countsChanged(widgets_.Count(), selectedCount_);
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
    ApplyEditBeforeWrite();
    // The same list a close would write; the scan's own lookup list stays as it is.
    SelectionList ticks;
    SaveSelection(widgets_, ticks, UnreachedSelected());
    bool ok = true;
    try {
        Wrote(WriteSelectionFile(selectionFile_, selectionFileText_, ticks), ticks);
    } catch (const Error&) {
        ok = false; // nothing to show yet: the next change or the close tries again
    }
    emit selectionWritten(ok);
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
        const auto known = KnownStates();
        selection_ = MergeSelection(base_, ParseSelectionText(read.bytes), known);
        Adopt(read);
        RowsFollowSelection();
        // A line for a package the last listing did not meet (one put there with the edit, say)
        // is not the catalogue's to drop before the edit's own scan has looked.
        SelectionList passOver;
        passOver.Assign(editCarried_);
        for (const auto& [path, checked] : known) {
            passOver.Append(path);
        }
        for (const std::string& entry : selection_.Entries()) {
            if (!passOver.Contains(entry)) {
                passOver.Append(entry);
                editCarried_.push_back(entry);
            }
        }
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

// What this program holds for each package it knows of: the rows, and the paths a scan under
// way has listed but not reached, or a bounded search left out. Before any listing it knows only
// its selection, which then says every entry's state.
std::vector<std::pair<std::string, bool>> Core::KnownStates() const {
    std::vector<std::pair<std::string, bool>> out;
    if (!everListed_ || (scanning_ && !listed_)) {
        for (const std::string& entry : selection_.Entries()) {
            out.emplace_back(entry, true);
        }
        for (const std::string& entry : base_.Entries()) {
            if (!selection_.Contains(entry)) {
                out.emplace_back(entry, false);
            }
        }
        return out;
    }
    for (int row = 0; row < widgets_.Count(); ++row) {
        const Catalogue::Row& r = widgets_.At(row);
        out.emplace_back(r.fileName, r.checked);
    }
    if (scanning_) {
        for (size_t i = next_; i < files_.size(); ++i) {
            std::string rel = files_[i].text.substr(widgetsDirText_.size());
            const bool checked = selection_.Contains(rel);
            out.emplace_back(std::move(rel), checked);
        }
    }
    for (const std::string& entry : unsearchedSelected_) {
        out.emplace_back(entry, true);
    }
    return out;
}

void Core::RowsFollowSelection() {
    bool changed = false;
    int32_t checked = 0;
    for (int row = 0; row < widgets_.Count(); ++row) {
        const bool want = selection_.Contains(widgets_.At(row).fileName);
        if (want != widgets_.At(row).checked) {
            widgets_.SetChecked(row, want);
            changed = true;
        }
        checked += want ? 1 : 0;
    }
    unsearchedSelected_ = Unsearched(selection_);
    if (changed) {
        emit allRowsChanged();
    }
    if (checked != selectedCount_) {
        selectedCount_ = checked;
        emit selectedCountChanged(selectedCount_);
    }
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
    searchIncomplete_ = !complete;
    searched_.Clear();
    if (!complete) {
        for (const FoundFile& f : files) {
            searched_.Append(f.text.substr(widgetsDirText_.size()));
        }
    }
    unsearchedSelected_ = Unsearched(selection_);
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
}

std::vector<std::string> Core::Unsearched(const SelectionList& list) const {
    std::vector<std::string> out;
    if (searchIncomplete_) {
        for (const std::string& entry : list.Entries()) {
            if (!searched_.Contains(entry)) {
                out.push_back(entry);
            }
        }
    }
    return out;
}

std::vector<std::string> Core::UnreachedSelected() const {
    // Before any listing nothing is known of the folder: every entry is kept.
    if (!everListed_ || (scanning_ && !listed_)) {
        return selection_.Entries();
    }
    std::vector<std::string> out = unsearchedSelected_;
    out.insert(out.end(), editCarried_.begin(), editCarried_.end());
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
