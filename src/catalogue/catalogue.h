#pragma once
// The widget catalogue: one row per package found by the last scan, with one lock.
//
// Row 0 is the header row and never a package; rows 1..RowCount()-1 are package rows.
// The UI thread is the only writer. Other threads (the HTTP connections) read only through the
// locked copies below. The UI thread reads without the lock: nothing else writes.
// The catalogue is also the Qt model the grid displays: model row i is catalogue row i + 1.

#include <QAbstractTableModel>
#include <QImage>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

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

// "Index Out of range Cell[Col=%d Row=%d]"
[[noreturn]] void ThrowIndexOutOfRange(int col, int row);

class Catalogue : public QAbstractTableModel {
    Q_OBJECT
public:
    // Model roles beyond Qt's: the row's title (RowTitle, a QString; invalid when absent) and
    // icon (RowIcon, a QImage; invalid when absent).
    enum Role { TitleRole = Qt::UserRole + 1, IconRole };

    explicit Catalogue(QObject* parent = nullptr);
    ~Catalogue() override;

    // ---- Reads on the UI thread (and, being const and locked, safe anywhere) ----
    int RowCount() const;
    std::string Cell(int col, int row) const;
    const QImage* RowIcon(int row) const; // nullptr when absent
    std::optional<std::string> RowTitle(int row) const;
    std::filesystem::path NativePath(int row) const; // relative, native separators
    bool IsChecked(int row) const { return Cell(ColCheck, row) == "1"; }

    // ---- Locked copies for other threads ----
    struct ListedRow {
        int row;
        std::optional<std::string> title;
        std::string fileName;             // ColFileName text
        std::filesystem::path nativePath; // relative, native
    };
    // Every checked row, in row order, copied in one pass under the lock; `version`, when given,
    // receives the version of the catalogue the copy was taken from.
    std::vector<ListedRow> CheckedRows(uint64_t* version = nullptr) const;
    // Changes with every change that the widget list or a download can see. It is raised under
    // the lock before the change returns, so a reader that loads it afterwards sees the new one.
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }
    struct PackageFile {
        std::string fileName;             // ColFileName text ("" for the header row)
        std::filesystem::path nativePath; // relative, native ("" for the header row)
    };
    // Row 0..RowCount()-1; anything else fails with Col=4 and the row asked for.
    PackageFile PackageFileOf(int row) const;
    // The same lookup and the row's check state in one locked pass: nothing when the row is not
    // checked (the header row included), so a download never serves what the user left unticked.
    std::optional<PackageFile> CheckedPackageFileOf(int row) const;

    // ---- Writes: UI thread only ----
    // Appends a package row with its file name and check state; returns its row number.
    int AddRow(std::string fileName, std::filesystem::path nativePath, bool checked);
    // Stores one package's read results (the title is not stored when empty; the icon when null).
    void StoreRead(int row, std::string title, std::string version, std::string description,
                   QImage icon);
    void SetCell(int col, int row, std::string text);
    void ClearWidgets();
    void SortByTitle();
    // Select All (true) / Deselect All (false): sets every package row; returns RowCount()-1 or 0.
    int SetAllChecked(bool checked);
    // The grid's own toggle of a check box: "1" becomes "0", anything else "1". Returns the new
    // text.
    std::string ToggleCheck(int row);
    // Space on another column: (v + 1) mod 2 of the whole number the text spells (0 if none).
    std::string FlipCheckByNumber(int row);

    // ---- QAbstractTableModel ----
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // A check box was toggled through the model (click or space in column 0): the count rule.
    void checkToggled(int row);

private:
    struct Row {
        std::string check;
        std::string version;
        std::string description;
        std::string fileName;
        std::filesystem::path nativePath;
        std::optional<std::string> title;
        std::optional<QImage> icon;
    };
    void CheckIndex(int col, int row) const;
    void NotifyRow(int row);

    void Bump() { version_.fetch_add(1, std::memory_order_acq_rel); } // under lock_

    mutable std::mutex lock_;
    std::atomic<uint64_t> version_{0};
    std::vector<Row> rows_; // package rows only: catalogue row r is rows_[r - 1]
};

} // namespace tovimo
