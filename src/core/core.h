#pragma once
// The application without its window: the selection, the catalogue, the folder scan and the
// server, and the steps of start-up and shutdown that draw nothing. A face (the window, or none)
// calls it for the user's actions and listens to its signals for what to show.
//
// Everything here runs on the thread that owns the object (the core's thread); that thread is
// the only writer of the catalogue. Rows are numbered as the catalogue numbers them: from 0.
//
// The scan never waits inside a call: ScanWidgets() starts it and returns. Folder listing and
// package reads run on worker threads whose results come back as events, and between two
// packages the thread is back in its event loop, where the user's actions run.
// Errors are exceptions with the system's own messages, thrown from the call that failed or,
// for a step of the scan, from the event that ran it (after the scan's finishing steps).

#include "catalogue.h"
#include "find_files.h"
#include "http_server.h"
#include "read_ahead.h"
#include "selection.h"
#include "selection_watch.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovimo {

class Core : public QObject {
    Q_OBJECT
public:
    // `folder` holds "widgets" and "selected.txt" (the executable's folder in the program).
    Core(std::filesystem::path folder, ServerOptions serverOptions,
         PackageReader reader = ReadWidget, QObject* parent = nullptr);
    ~Core() override;

    // ---- Lifecycle ----
    // Start-up: fixes the paths, creates the widgets folder, empties the catalogue, finds the
    // server address and loads the selection file (which may fail: the paths stand by then).
    void Create();
    // Switches the server on, or throws with nothing listening.
    void StartServer();
    // Starts a scan of the widgets folder and returns; scanFinished() tells its end.
    void ScanWidgets();
    // Refresh: a new scan. Refused (false) while one runs: a second scan would list packages
    // twice. While it runs, others read the last complete catalogue (Catalogue::BeginScan).
    bool Refresh();
    // The service's reload (SIGHUP): the selection file read again, with the ticks made since
    // this program last wrote it laid over it (MergeSelection), then a new scan. Every line of
    // the file that names a package ticks it: a row a scan left unticked is no one's choice. A file
    // that cannot be read keeps the selection held (selectionUnreadable says why) and the scan
    // still runs. Asked for while a scan runs, it is remembered and runs when that scan ends;
    // several make one. True when it started now; false when it waits (or the program is ending).
    bool Reload();
    // Close: an edit of the file by someone else applied first (as before every write), then
    // the selection file, lines for missing packages included. On success the end request is set: a
    // running scan stops before its next package. A failed write throws and leaves the end request
    // as it was.
    void Close();
    // Shutdown: a scan still under way is abandoned, the catalogue and the selection emptied.
    void Destroy();

    // The folder search's bounds (tests make them small).
    void SetFindLimits(const FindLimits& limits) { findLimits_ = limits; }

    // ---- The user's actions ----
    // Each change of a check state also writes the selection file about a second later (a
    // burst of changes makes one write), so that ticks survive a crash. A failed write is
    // tried again at the next change, and at Close.
    void Toggle(int row); // flips the row (never one with a problem) and its line
    void SelectAll();
    void DeselectAll();
    // The admin API's changes: they return once the selection file holds them, synced to disk.
    // A failed write throws with the reason and changes nothing, in memory either. Paths are in
    // the catalogue's form; a path that no row has becomes a line all the same.
    void SetTicksNow(const std::vector<std::string>& paths, bool ticked);
    void SetAllNow(bool ticked);
    // Drops lines of the file that are exactly `lines` (lines for missing packages).
    void ForgetNow(const std::vector<std::string>& lines);
    // The selection's lines that match no package, each distinct line once.
    const std::vector<std::string>& Missing() const { return missing_; }

    // ---- Packages that arrive and leave one at a time (the admin API) ----
    struct PackageEntry {
        bool replaced = false; // the catalogue had a row of that file already
        bool published = false;
        std::string title;
        std::string version;
        std::string description;
        std::optional<std::string> problem; // why it has no title, or cannot be published
    };
    // A package was put in place at `fileName` (catalogue form) and read as `info`: its row is
    // made or refreshed without a scan, in title order; a replaced row keeps its tick, a new one
    // takes it from a line kept for that name, and `publish` ticks it (synced to disk first,
    // as SetTicksNow). Throws Error while a scan runs (the scan lists the file itself), or with
    // the reason when the tick cannot be written.
    PackageEntry PackageArrived(const std::string& fileName,
                                const std::filesystem::path& nativePath, WidgetInfo info,
                                bool publish);
    // The package at `fileName` has left the widgets folder: unticked (synced to disk, so that no
    // line is kept for it as missing) and its row dropped. Throws as PackageArrived.
    void PackageLeft(const std::string& fileName);

    // ---- State ----
    const Catalogue& Widgets() const { return widgets_; }
    const SelectionList& Selection() const { return selection_; }
    int32_t SelectedCount() const { return selectedCount_; }
    bool Scanning() const { return scanning_; }
    // Packages the running scan has found; 0 before its listing is done.
    int ScanTotal() const { return scanning_ && listed_ ? static_cast<int>(files_.size()) : 0; }
    bool EndRequested() const { return endRequested_; }
    // False where the folder of the selection file could not be watched: someone else's edit is
    // then seen only before a write of the file, or at a reload.
    bool WatchingSelection() const { return watch_ != nullptr && watch_->Watching(); }
    const std::string& ServerAddress() const { return serverAddress_; }
    // The address as clients need it: with ":port" when the server is not on port 80.
    std::string ServerAddressForClients() const;
    // Paths as text (ending with a separator for the folder) and as the file system has them.
    const std::string& WidgetsDirText() const { return widgetsDirText_; }
    const std::filesystem::path& WidgetsDir() const { return widgetsDir_; }
    const std::string& SelectionFileText() const { return selectionFileText_; }
    const std::filesystem::path& SelectionFile() const { return selectionFile_; }
    HttpServer& Server() { return server_; }

signals:
    void statusTextChanged(const QString& text); // status panel 0
    void progressChanged(int position);
    void progressVisibleChanged(bool visible);
    void selectedCountChanged(int selected);
    void countsChanged(int packages, int selected); // the end of a scan
    void serverAddressChanged(const QString& address);
    void rowsReset();
    void rowAdded(int row);
    void rowChanged(int row);
    // A package was read and its row has no title; the row's `blank` says why. Once per package
    // and scan, right after its rowChanged.
    void packageBlank(int row);
    // A package whose path cannot be kept in the selection file was found: its row's `problem`
    // says why. It is never ticked.
    void packageProblem(int row);
    // The lines that match no package (Missing()) changed.
    void missingChanged();
    void allRowsChanged();
    void rowsSorted(const std::vector<int>& newPositionOf);
    void scanStarted();
    // A point between two steps of a scan: the thread goes back to its event loop next.
    void scanStepped();
    void scanFinished(bool empty);
    // A write of the selection file after a change of ticks is over; false when it failed.
    void selectionWritten(bool ok);
    // A reload was asked for while a scan runs: it runs when that scan ends.
    void reloadQueued();
    // A reload begins: the selection file is read again, and its scan follows.
    void reloadStarted();
    // The scan of a reload has ended (after scanFinished and countsChanged).
    void reloadFinished();
    // Someone else changed the selection file. It is applied as a reload (which waits for a
    // scan under way), and before any write of the file.
    void selectionEdited();
    // The selection file could not be read again; `message` says why. The selection held stays.
    void selectionUnreadable(const std::string& message);

protected:
    bool event(QEvent* event) override;

private:
    enum class Phase { Cleared, Listing, Packages, Sorting, Moving };
    struct ListedEvent;
    struct ReadEvent;

    void ChecksChanged();
    void WriteTicks();
    void SetAll(SelectionList& list, bool ticked) const;
    void ChangeNow(const std::function<void(SelectionList&)>& change);
    // Writes `list` (rows in row order first) and holds it as the selection; throws on failure.
    void Write(const SelectionList& list);
    std::string ReadyText() const;
    void UpdateMissing();
    void Wrote(const FileStamp& stamp, const SelectionList& list);
    void Adopt(const SelectionRead& read);
    void SelectionTouched();
    bool LookForEdit();
    void ApplyEditBeforeWrite();
    void RunReload();
    void RunQueuedReload();
    void RowsFollowSelection();
    std::string UnreadableMessage(const SelectionRead& read) const;
    void ClearRows();
    void Yield();
    void PostAside(QEvent* e); // from a thread other than the core's
    void Step();
    void StartListing();
    void Listed(std::vector<FoundFile> files, bool complete, std::exception_ptr error);
    void NextPackage();
    void Read(std::vector<std::pair<size_t, ReadResult>> arrived);
    void StoreWhenRead();
    void Finish();
    void StopWorkers();

    const std::filesystem::path folder_;
    const uint16_t port_;
    const PackageReader reader_;
    std::string widgetsDirText_;
    std::filesystem::path widgetsDir_;
    std::string selectionFileText_;
    std::filesystem::path selectionFile_;
    std::string serverAddress_;
    // The lines of the file as this program holds them: the ticks, and lines for packages that
    // are missing now. The rows follow it.
    SelectionList selection_;
    std::vector<std::string> missing_;
    int32_t selectedCount_ = 0;
    bool endRequested_ = false;
    Catalogue widgets_;
    QTimer tickWrite_; // the write that follows a change of ticks

    // The selection file as this program last read or wrote it: what tells someone else's edit
    // from the ticks made here since.
    SelectionList base_;
    // The file as last looked at: a notice of this program's own write, or of a touch that left
    // the bytes alone, is passed over.
    FileStamp seen_;
    std::string seenBytes_;
    bool editSeen_ = false;     // someone else's change, not applied yet
    bool reloadQueued_ = false; // asked for during a scan
    bool reloading_ = false;    // the scan under way belongs to a reload
    std::unique_ptr<SelectionWatch> watch_;

    // The scan under way, if any. Events of an earlier scan carry an older generation.
    bool scanning_ = false;
    bool everListed_ = false;
    uint64_t generation_ = 0;
    Phase phase_ = Phase::Cleared;
    bool listed_ = false;
    std::vector<FoundFile> files_;
    FindLimits findLimits_;
    size_t next_ = 0;                              // the next package to get a row
    size_t waiting_ = SIZE_MAX;                    // the package whose row waits for its read
    std::unordered_map<size_t, ReadResult> ready_; // reads that came ahead of their turn
    std::vector<int> order_;                       // the rows in title order, once worked out
    // Reads hand their results over in batches: one event wakes the core for all that came
    // until it runs.
    std::mutex arrivedLock_;
    std::vector<std::pair<size_t, ReadResult>> arrived_;
    bool arrivalPosted_ = false;
    std::unique_ptr<ReadAhead> readAhead_;
    std::thread lister_;
    // Counts events posted from other threads. Qt's queue lock is invisible to the thread
    // sanitizer; a release here and an acquire before an event is read make the hand-off visible.
    std::atomic<uint64_t> postedAside_{0};

    HttpServer server_; // last: switched off first, while the catalogue still exists
};

} // namespace tovimo
