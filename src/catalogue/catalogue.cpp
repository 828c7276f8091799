#include "catalogue.h"

#include "error.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace tovimo {

namespace {

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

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

void ThrowIndexOutOfRange(int col, int wireRow) {
    throw RowOutOfRange(col, wireRow);
}

const Catalogue::Row& Catalogue::At(int row) const {
    if (row < 0 || row >= Count()) {
        ThrowIndexOutOfRange(ColCheck, row + 1);
    }
    return rows_[static_cast<size_t>(row)];
}

int Catalogue::WireIndex(int wireRow) const {
    if (wireRow < 0 || wireRow > static_cast<int>(rows_.size())) {
        ThrowIndexOutOfRange(ColFileName, wireRow);
    }
    return wireRow - 1; // -1 for the header row
}

std::vector<Catalogue::ListedRow> Catalogue::CheckedRows(uint64_t* version) const {
    std::vector<ListedRow> out;
    std::lock_guard g(lock_);
    if (version != nullptr) {
        *version = Version();
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        if (r.checked) {
            out.push_back({static_cast<int>(i + 1), r.title, r.fileName, r.nativePath});
        }
    }
    return out;
}

Catalogue::PackageFile Catalogue::PackageFileOf(int wireRow) const {
    std::lock_guard g(lock_);
    const int i = WireIndex(wireRow);
    if (i < 0) {
        return {};
    }
    return {rows_[i].fileName, rows_[i].nativePath};
}

std::optional<Catalogue::PackageFile> Catalogue::CheckedPackageFileOf(int wireRow) const {
    std::lock_guard g(lock_);
    const int i = WireIndex(wireRow);
    if (i < 0 || !rows_[i].checked) {
        return std::nullopt;
    }
    return PackageFile{rows_[i].fileName, rows_[i].nativePath};
}

std::vector<Catalogue::ShownRow> Catalogue::ShownRows(uint64_t* version) const {
    std::vector<ShownRow> out;
    std::lock_guard g(lock_);
    if (version != nullptr) {
        *version = Version();
    }
    out.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        out.push_back({static_cast<int>(i + 1), r.checked, r.fileName, r.title, r.version,
                       r.description, r.icon != nullptr, r.blank});
    }
    return out;
}

SharedPicture Catalogue::IconOf(int wireRow) const {
    std::lock_guard g(lock_);
    if (wireRow < 1 || wireRow > static_cast<int>(rows_.size())) {
        return nullptr;
    }
    return rows_[static_cast<size_t>(wireRow - 1)].icon; // shared, never copied
}

SharedPicture Catalogue::IconOfFile(const std::string& fileName, bool& known) const {
    std::lock_guard g(lock_);
    const auto found = rowOfFile_.find(fileName);
    known = found != rowOfFile_.end();
    return known ? rows_[found->second].icon : nullptr;
}

int Catalogue::AddRow(std::string fileName, std::filesystem::path nativePath, bool checked) {
    Row r;
    r.checked = checked;
    r.fileName = std::move(fileName);
    r.nativePath = std::move(nativePath);
    std::lock_guard g(lock_);
    rows_.push_back(std::move(r));
    rowOfFile_.insert_or_assign(rows_.back().fileName, rows_.size() - 1);
    Bump();
    return static_cast<int>(rows_.size()) - 1;
}

void Catalogue::StoreRead(int row, std::string title, std::string version, std::string description,
                          SharedPicture icon, std::optional<BlankReason> blank) {
    std::optional<std::string> newTitle;
    if (!title.empty()) {
        newTitle = std::move(title);
    }
    std::lock_guard g(lock_);
    At(row);
    Row& r = rows_[static_cast<size_t>(row)];
    // The old title and icon go with the swapped-out values, released after the lock.
    r.title.swap(newTitle);
    r.version.swap(version);
    r.description.swap(description);
    r.icon.swap(icon);
    r.blank.swap(blank);
    Bump();
}

void Catalogue::SetChecked(int row, bool checked) {
    std::lock_guard g(lock_);
    At(row);
    rows_[static_cast<size_t>(row)].checked = checked;
    Bump();
}

void Catalogue::ClearWidgets() {
    std::vector<Row> dropped;
    {
        std::lock_guard g(lock_);
        dropped.swap(rows_);
        rowOfFile_.clear();
        Bump();
    }
    // Icons and titles are released here, outside the lock.
}

std::vector<int> Catalogue::SortByTitle() {
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    if (rows_.size() < 2) {
        return order;
    }
    static const std::string kEmpty;
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const std::string& ta = rows_[a].title ? *rows_[a].title : kEmpty;
        const std::string& tb = rows_[b].title ? *rows_[b].title : kEmpty;
        return CompareTitles(ta, tb) < 0;
    });
    std::vector<int> newPosOf(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        newPosOf[order[i]] = static_cast<int>(i);
    }
    // The index is made before the lock is taken, so that readers wait only for the moves.
    std::unordered_map<std::string, size_t> rowOfFile;
    rowOfFile.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        rowOfFile.insert_or_assign(rows_[order[i]].fileName, i);
    }
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    // The moves happen under the lock, so readers never see a moved-from row.
    std::lock_guard g(lock_);
    for (int i : order) {
        sorted.push_back(std::move(rows_[i]));
    }
    rows_.swap(sorted);
    rowOfFile_.swap(rowOfFile);
    Bump();
    return newPosOf;
}

int Catalogue::SetAllChecked(bool checked) {
    std::lock_guard g(lock_);
    for (Row& r : rows_) {
        r.checked = checked;
    }
    Bump();
    return checked ? static_cast<int>(rows_.size()) : 0;
}

} // namespace tovimo
