#pragma once
// The widget catalogue: one row per package found by the last scan, with one lock.
//
// Rows are numbered from 0: row 0 is the first package, Count() - 1 the last. The numbers that
// clients and the grid show start at 1 (the grid's header row is row 0 there); they appear only
// in ListedRow::row and in the lookups that take a number from the wire.
//
// The core's thread is the only writer; it reads through At() without the lock, since nothing
// else writes. Other threads (the HTTP connections, the admin page) read only through the locked
// copies below, and those show the published catalogue: while a scan builds the next one (the
// rows At() sees), they keep answering from the last complete one, which BeginScan() set aside
// and Publish() replaces in one step. Ticks reach both.

#include "blank_reason.h"
#include "picture.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovimo {

// The grid's columns.
enum Column : int {
    ColCheck = 0,
    ColTitle = 1,
    ColVersion = 2,
    ColDescription = 3,
    ColFileName = 4
};
inline constexpr int ColumnCount = 5;

// Byte-wise comparison that folds only ASCII 'a'..'z' to capitals: the difference of the first
// differing bytes (as 0..255), else the difference of the lengths.
int CompareTitles(std::string_view a, std::string_view b);

// "Index Out of range Cell[Col=%d Row=%d]", with a row number as the grid and the wire count.
[[noreturn]] void ThrowIndexOutOfRange(int col, int wireRow);

class Catalogue {
public:
    struct Row {
        bool checked = false;
        std::string fileName;             // relative path, backslashes between folders
        std::filesystem::path nativePath; // the same, as the file system knows it
        std::optional<std::string> title; // absent when unread or empty
        std::string version;
        std::string description;
        SharedPicture icon;               // null when the package has none
        std::optional<BlankReason> blank; // why the title is absent, once the package is read
        // Why the row can never be ticked: its path cannot be kept in the selection file.
        std::optional<std::string> problem;
    };

    Catalogue() = default;
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // ---- Reads on the writing thread ----
    int Count() const { return static_cast<int>(rows_.size()); }
    const Row& At(int row) const; // fails with the cell's message outside 0..Count()-1
    // The row of `fileName`, or -1.
    int Find(const std::string& fileName) const;

    // ---- Locked copies for other threads ----
    struct ListedRow {
        int row; // as the wire numbers it: the first package is 1
        std::optional<std::string> title;
        std::string fileName;             // relative path as text
        std::filesystem::path nativePath; // relative, native
    };
    // Every checked row, in row order, copied in one pass under the lock; `version`, when given,
    // receives the version of the catalogue the copy was taken from.
    std::vector<ListedRow> CheckedRows(uint64_t* version = nullptr) const;
    // Changes with every change that the widget list or a download can see. It is raised under
    // the lock before the change returns, so a reader that loads it afterwards sees the new one.
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }
    struct PackageFile {
        std::string fileName;             // "" for the header row
        std::filesystem::path nativePath; // "" for the header row
    };
    // `wireRow` 0 (the header row) .. Count(); anything else fails with Col=4 and that number.
    PackageFile PackageFileOf(int wireRow) const;
    // The same lookup and the row's check state in one locked pass: nothing when the row is not
    // checked (the header row included), so a download never serves what the user left unticked.
    std::optional<PackageFile> CheckedPackageFileOf(int wireRow) const;

    // Every row as a page shows it, in row order, copied in one pass under the lock.
    struct ShownRow {
        int row; // as the wire numbers it
        bool checked;
        std::string fileName;
        std::optional<std::string> title;
        std::string version;
        std::string description;
        bool hasIcon;
        std::optional<BlankReason> blank;
        uint64_t iconKey;      // the icon's serial: changes when the icon does; 0: none
        PictureSize iconShape; // the icon's size in the package (see IconShape); 0 x 0: none
        std::optional<std::string> problem; // why it can never be published
    };
    std::vector<ShownRow> ShownRows(uint64_t* version = nullptr) const;
    // A copy of the icon of `wireRow` (1..Count()); nothing when there is none or no such row.
    SharedPicture IconOf(int wireRow) const;
    // The same for the row of `fileName` (as ShownRow has it), found without a pass over the
    // rows since a page asks once per row; `known` tells whether there is that row.
    SharedPicture IconOfFile(const std::string& fileName, bool& known) const;
    // The package file of the row of `fileName`, found the same way; nothing when there is none.
    std::optional<PackageFile> PackageFileOfName(const std::string& fileName) const;

    // ---- Writes: one thread only ----
    // Takes one row out; the rows after it move up by one.
    void RemoveRow(int row);
    // Appends a package row with its file name and check state; returns its row. A row with a
    // problem is never checked, and a lookup by file name finds a row without one first.
    int AddRow(std::string fileName, std::filesystem::path nativePath, bool checked,
               std::optional<std::string> problem = std::nullopt);
    // Stores one package's read results (the title is not stored when empty).
    void StoreRead(int row, std::string title, std::string version, std::string description,
                   SharedPicture icon, std::optional<BlankReason> blank = std::nullopt);
    void SetChecked(int row, bool checked);
    // Empties the rows and the published catalogue.
    void ClearWidgets();
    // A scan starts: the rows become the published catalogue that others read until Publish(),
    // and the rows start empty. Before the first Publish() there is nothing complete to keep,
    // and others read the rows as they come.
    void BeginScan();
    // The scan is over: its rows are what others read from now on.
    void Publish();
    // The rows others read (ShownRows): the published ones while a scan builds the next.
    int ShownCount() const { return static_cast<int>(Shown().size()); }
    // Sets each row's check state, the published catalogue's too, to whether `wanted` says so
    // (never for a row with a problem). Returns the rows (not the published ones) that changed.
    std::vector<int> Follow(const std::function<bool(const std::string&)>& wanted);
    // The file names of the rows and of the published catalogue, rows with a problem left out.
    std::vector<std::string> TickableNames() const;
    // Whether a row or a published one has `fileName`: with no problem (true), only with one
    // (false, `problem` says why), or none at all (nothing).
    std::optional<bool> Tickable(const std::string& fileName, std::string* problem) const;
    // Whether a row or a published one without a problem has exactly `fileName`.
    bool HasTickable(const std::string& fileName) const {
        return Tickable(fileName, nullptr) == std::optional<bool>(true);
    }
    // Ascending title order, untitled rows first. Returns where each row went: the old row r is
    // now at result[r].
    std::vector<int> SortByTitle() { return Reorder(TitleOrder()); }
    // The same in two steps: the order, which changes nothing, then the moves (`order` lists the
    // rows in their new order; the rows must not have changed in between).
    std::vector<int> TitleOrder() const;
    std::vector<int> Reorder(const std::vector<int>& order);
    // Select All (true) / Deselect All (false): sets every row without a problem, and the
    // published catalogue's; returns the checked count.
    int SetAllChecked(bool checked);

private:
    // Under lock_. The version is that of what others read: changes to the rows of a scan that
    // has a published catalogue beside it do not move it.
    void Bump() {
        if (!held_) {
            version_.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    void BumpPublished() { version_.fetch_add(1, std::memory_order_acq_rel); }
    // What others read: the published rows while a scan builds the next, else the rows.
    const std::vector<Row>& Shown() const { return held_ ? published_ : rows_; }
    const std::unordered_map<std::string, size_t>& ShownIndex() const {
        return held_ ? publishedOfFile_ : rowOfFile_;
    }
    int WireIndex(int wireRow) const; // under lock_

    mutable std::mutex lock_;
    std::atomic<uint64_t> version_{0};
    std::vector<Row> rows_;
    std::unordered_map<std::string, size_t> rowOfFile_; // the row of each file name
    bool everPublished_ = false;
    bool held_ = false; // a scan runs and published_ is what others read
    std::vector<Row> published_;
    std::unordered_map<std::string, size_t> publishedOfFile_;
};

} // namespace tovimo
