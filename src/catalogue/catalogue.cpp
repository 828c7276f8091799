#include "catalogue.h"

#include "error.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <climits>
#include <numeric>

namespace tovimo {

namespace {

QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

const char* const kCaptions[ColumnCount] = {" ", "Title", "Version", "Description", "File Name"};

} // namespace

int CompareTitles(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = FoldAscii(static_cast<unsigned char>(a[i]));
        const int cb = FoldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
    }
    const auto diff = static_cast<long long>(a.size()) - static_cast<long long>(b.size());
    return static_cast<int>(std::clamp<long long>(diff, INT_MIN, INT_MAX));
}

void ThrowIndexOutOfRange(int col, int row) {
    throw Error("Index Out of range Cell[Col=" + std::to_string(col) +
                " Row=" + std::to_string(row) + "]");
}

Catalogue::Catalogue(QObject* parent) : QAbstractTableModel(parent) {}
Catalogue::~Catalogue() = default;

void Catalogue::CheckIndex(int col, int row) const {
    if (col < 0 || col >= ColumnCount || row < 0 || row > static_cast<int>(rows_.size())) {
        ThrowIndexOutOfRange(col, row);
    }
}

int Catalogue::RowCount() const {
    std::lock_guard g(lock_);
    return static_cast<int>(rows_.size()) + 1;
}

std::string Catalogue::Cell(int col, int row) const {
    std::lock_guard g(lock_);
    CheckIndex(col, row);
    if (row == 0) {
        return {};
    }
    const Row& r = rows_[row - 1];
    switch (col) {
    case ColCheck:
        return r.check;
    case ColVersion:
        return r.version;
    case ColDescription:
        return r.description;
    case ColFileName:
        return r.fileName;
    default:
        return {};
    }
}

const QImage* Catalogue::RowIcon(int row) const {
    std::lock_guard g(lock_);
    CheckIndex(ColCheck, row);
    if (row == 0 || !rows_[row - 1].icon) {
        return nullptr;
    }
    return &*rows_[row - 1].icon;
}

std::optional<std::string> Catalogue::RowTitle(int row) const {
    std::lock_guard g(lock_);
    CheckIndex(ColTitle, row);
    return row == 0 ? std::nullopt : rows_[row - 1].title;
}

std::filesystem::path Catalogue::NativePath(int row) const {
    std::lock_guard g(lock_);
    CheckIndex(ColFileName, row);
    return row == 0 ? std::filesystem::path() : rows_[row - 1].nativePath;
}

std::vector<Catalogue::ListedRow> Catalogue::CheckedRows(uint64_t* version) const {
    std::vector<ListedRow> out;
    std::lock_guard g(lock_);
    if (version != nullptr) {
        *version = Version();
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        if (r.check == "1") {
            out.push_back({static_cast<int>(i + 1), r.title, r.fileName, r.nativePath});
        }
    }
    return out;
}

Catalogue::PackageFile Catalogue::PackageFileOf(int row) const {
    std::lock_guard g(lock_);
    CheckIndex(ColFileName, row);
    if (row == 0) {
        return {};
    }
    return {rows_[row - 1].fileName, rows_[row - 1].nativePath};
}

std::optional<Catalogue::PackageFile> Catalogue::CheckedPackageFileOf(int row) const {
    std::lock_guard g(lock_);
    CheckIndex(ColFileName, row);
    if (row == 0 || rows_[row - 1].check != "1") {
        return std::nullopt;
    }
    return PackageFile{rows_[row - 1].fileName, rows_[row - 1].nativePath};
}

int Catalogue::AddRow(std::string fileName, std::filesystem::path nativePath, bool checked) {
    const int modelRow = static_cast<int>(rows_.size());
    beginInsertRows({}, modelRow, modelRow);
    {
        std::lock_guard g(lock_);
        rows_.push_back(Row{checked ? "1" : "0",
                            {},
                            {},
                            std::move(fileName),
                            std::move(nativePath),
                            std::nullopt,
                            std::nullopt});
        Bump();
    }
    endInsertRows();
    return modelRow + 1;
}

void Catalogue::NotifyRow(int row) {
    if (row >= 1) {
        emit dataChanged(index(row - 1, 0), index(row - 1, ColumnCount - 1));
    }
}

void Catalogue::StoreRead(int row, std::string title, std::string version, std::string description,
                          QImage icon) {
    {
        std::lock_guard g(lock_);
        CheckIndex(ColCheck, row);
        if (row == 0) {
            return;
        }
        Row& r = rows_[row - 1];
        r.title = title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
        r.version = std::move(version);
        r.description = std::move(description);
        r.icon = icon.isNull() ? std::nullopt : std::optional<QImage>(std::move(icon));
        Bump();
    }
    NotifyRow(row);
}

void Catalogue::SetCell(int col, int row, std::string text) {
    {
        std::lock_guard g(lock_);
        CheckIndex(col, row);
        if (row == 0) {
            return; // the header row is never written
        }
        Row& r = rows_[row - 1];
        switch (col) {
        case ColCheck:
            r.check = std::move(text);
            break;
        case ColVersion:
            r.version = std::move(text);
            break;
        case ColDescription:
            r.description = std::move(text);
            break;
        case ColFileName:
            r.fileName = std::move(text);
            break;
        default:
            break; // the title column holds no text
        }
        Bump();
    }
    NotifyRow(row);
}

void Catalogue::ClearWidgets() {
    std::vector<Row> dropped;
    beginResetModel();
    {
        std::lock_guard g(lock_);
        dropped.swap(rows_);
        Bump();
    }
    endResetModel();
    // Icons and titles are released here, outside the lock.
}

void Catalogue::SortByTitle() {
    if (rows_.size() < 2) {
        return;
    }
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    static const std::string kEmpty;
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const std::string& ta = rows_[a].title ? *rows_[a].title : kEmpty;
        const std::string& tb = rows_[b].title ? *rows_[b].title : kEmpty;
        return CompareTitles(ta, tb) < 0;
    });

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPosOf(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        newPosOf[order[i]] = static_cast<int>(i);
    }
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& idx : before) {
        after.push_back(index(newPosOf[idx.row()], idx.column()));
    }
    {
        std::vector<Row> sorted;
        sorted.reserve(rows_.size());
        std::lock_guard g(lock_);
        for (int i : order) {
            sorted.push_back(std::move(rows_[i]));
        }
        rows_.swap(sorted);
        Bump();
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int Catalogue::SetAllChecked(bool checked) {
    {
        std::lock_guard g(lock_);
        for (Row& r : rows_) {
            r.check = checked ? "1" : "0";
        }
        Bump();
    }
    if (!rows_.empty()) {
        emit dataChanged(index(0, ColCheck), index(static_cast<int>(rows_.size()) - 1, ColCheck));
    }
    return checked ? static_cast<int>(rows_.size()) : 0;
}

std::string Catalogue::ToggleCheck(int row) {
    std::string now;
    {
        std::lock_guard g(lock_);
        CheckIndex(ColCheck, row);
        if (row == 0) {
            return {};
        }
        Row& r = rows_[row - 1];
        r.check = r.check == "1" ? "0" : "1";
        now = r.check;
        Bump();
    }
    NotifyRow(row);
    return now;
}

std::string Catalogue::FlipCheckByNumber(int row) {
    std::string now;
    {
        std::lock_guard g(lock_);
        CheckIndex(ColCheck, row);
        if (row == 0) {
            return {};
        }
        Row& r = rows_[row - 1];
        long long v = 0;
        const char* first = r.check.data();
        const char* last = first + r.check.size();
        if (first != last && *first == '+') {
            ++first;
        }
        const auto [end, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || end != last || r.check.empty()) {
            v = 0;
        }
        r.check = std::to_string((v + 1) % 2);
        now = r.check;
        Bump();
    }
    NotifyRow(row);
    return now;
}

// ---- Model ----

int Catalogue::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int Catalogue::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant Catalogue::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const Row& r = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColVersion:
            return ToQ(r.version);
        case ColDescription:
            return ToQ(r.description);
        case ColFileName:
            return ToQ(r.fileName);
        default:
            return {};
        }
    case Qt::CheckStateRole:
        if (index.column() != ColCheck) {
            return {};
        }
        if (r.check == "1") {
            return Qt::Checked;
        }
        return r.check == "0" ? Qt::Unchecked : Qt::PartiallyChecked;
    case TitleRole:
        return r.title ? QVariant(ToQ(*r.title)) : QVariant();
    case IconRole:
        return r.icon ? QVariant(*r.icon) : QVariant();
    default:
        return {};
    }
}

bool Catalogue::setData(const QModelIndex& index, const QVariant&, int role) {
    // The view asks to toggle a check box; the new state is always derived from the text.
    if (!index.isValid() || index.column() != ColCheck || role != Qt::CheckStateRole) {
        return false;
    }
    const int row = index.row() + 1;
    ToggleCheck(row);
    emit checkToggled(row);
    return true;
}

QVariant Catalogue::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < ColumnCount) {
        return QString::fromLatin1(kCaptions[section]);
    }
    return {};
}

Qt::ItemFlags Catalogue::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == ColCheck) {
        f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

} // namespace tovimo
