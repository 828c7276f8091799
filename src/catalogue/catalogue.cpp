/*
 * Keeps the table of widget packages through scans, ticks and sorting. BeginScan sets a complete
 * earlier table aside in published_, AddRow and StoreRead fill rows_ anew, and Publish drops the
 * old table. Readers take lock_ and go through Shown() and ShownIndex(); changes are made under
 * the same lock and followed by a version bump. Some methods, such as Find, TitleOrder and
 * Tickable, read without the lock, and several changing ones look at the rows before taking it, so
 * none of these may overlap with a change made on another thread.
 */
#include "catalogue.h"

#include "error.h"
#include "read_widget.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace tovimo {

namespace {

// Folds to upper case, so '_' (95) sorts after every letter: 'z' becomes 90. Bytes outside a to z,
// those of UTF-8 sequences included, stay as they are.
unsigned char FoldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// A lookup by file name finds the row that can be ticked: a row with a problem shares its name
// with another package only by accident of the file system, and must not stand in for it.
void Index(std::unordered_map<std::string, size_t>& index, const std::vector<Catalogue::Row>& rows,
           size_t row) {
    // emplace keeps the entry already there. With row 0 broken and row 1 good under one name, the
    // index moves to 1; with the good row first it stays at 0. Of two good rows the later one
    // wins.
    const auto [it, added] = index.emplace(rows[row].fileName, row);
    if (!added && !rows[row].problem) {
        it->second = row;
    }
}

} // namespace

// Gives a negative number, zero or a positive one. When one title begins with the other, the
// shorter comes first: "ab" against "ABC" gives -1. TitleOrder relies on this being the same byte
// order as its packed keys.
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
    // A difference of two sizes may not fit an int, and a plain cast could turn its sign round.
    return static_cast<int>(std::clamp<long long>(diff, INT_MIN, INT_MAX));
}

void ThrowIndexOutOfRange(int col, int wireRow) {
    throw RowOutOfRange(col, wireRow);
}

// Takes a row of rows_ counted from 0, but reports a bad one counted from 1, as the wire does. The
// reference holds only until rows_ is changed next.
const Catalogue::Row& Catalogue::At(int row) const {
    if (row < 0 || row >= Count()) {
        ThrowIndexOutOfRange(ColCheck, row + 1);
    }
    return rows_[static_cast<size_t>(row)];
}

// Wire rows count from 1 and 0 is the header, so with three rows shown 0 to 3 are accepted and 3
// gives index 2. Callers must test for -1 before they index, and must hold the lock from here
// until they have used the result.
int Catalogue::WireIndex(int wireRow) const {
    if (wireRow < 0 || wireRow > static_cast<int>(Shown().size())) {
        ThrowIndexOutOfRange(ColFileName, wireRow);
    }
    return wireRow - 1; // -1 for the header row
}

std::vector<Catalogue::ListedRow> Catalogue::CheckedRows(uint64_t* version) const {
    std::vector<ListedRow> out;
    std::lock_guard g(lock_);
    // Read under the same lock as the rows, so the number belongs to exactly the rows returned.
    if (version != nullptr) {
        *version = Version();
    }
    const std::vector<Row>& rows = Shown();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.checked) {
            out.push_back({static_cast<int>(i + 1), r.title, r.fileName, r.nativePath});
        }
    }
    return out;
}

// The header row gives an empty PackageFile, while a row outside the table throws.
Catalogue::PackageFile Catalogue::PackageFileOf(int wireRow) const {
    std::lock_guard g(lock_);
    const int i = WireIndex(wireRow);
    if (i < 0) {
        return {};
    }
    return {Shown()[i].fileName, Shown()[i].nativePath};
}

// An unticked row and the header both give nothing, but a row outside the table still throws. Tick
// and path are read under one lock, so the answer cannot mix two states of the row.
std::optional<Catalogue::PackageFile> Catalogue::CheckedPackageFileOf(int wireRow) const {
    std::lock_guard g(lock_);
    const int i = WireIndex(wireRow);
    if (i < 0 || !Shown()[i].checked) {
        return std::nullopt;
    }
    return PackageFile{Shown()[i].fileName, Shown()[i].nativePath};
}

std::vector<Catalogue::ShownRow> Catalogue::ShownRows(uint64_t* version) const {
    std::vector<ShownRow> out;
    std::lock_guard g(lock_);
    if (version != nullptr) {
        *version = Version();
    }
    const std::vector<Row>& rows = Shown();
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The row number counts from 1, as WireIndex expects it back. Of the icon only its
        // presence, serial and shape go out; a row without one gets serial 0 and an empty size.
        out.push_back({static_cast<int>(i + 1), r.checked, r.fileName, r.title, r.version,
                       r.description, r.icon != nullptr, r.blank, r.icon ? r.icon->serial : 0,
                       r.icon ? IconShape(*r.icon) : PictureSize{}, r.problem});
    }
    return out;
}

SharedPicture Catalogue::IconOf(int wireRow) const {
    std::lock_guard g(lock_);
    // Unlike WireIndex, this answers the header and rows outside the table with null instead of
    // throwing.
    if (wireRow < 1 || wireRow > static_cast<int>(Shown().size())) {
        return nullptr;
    }
    return Shown()[static_cast<size_t>(wireRow - 1)].icon; // shared, never copied
}

// `known` tells two kinds of null apart: true means the row exists but has no icon, false that no
// shown row has this name.
SharedPicture Catalogue::IconOfFile(const std::string& fileName, bool& known) const {
    std::lock_guard g(lock_);
    const auto found = ShownIndex().find(fileName);
    known = found != ShownIndex().end();
    return known ? Shown()[found->second].icon : nullptr;
}

std::optional<Catalogue::PackageFile>
Catalogue::PackageFileOfName(const std::string& fileName) const {
    std::lock_guard g(lock_);
    const auto found = ShownIndex().find(fileName);
    if (found == ShownIndex().end()) {
        return std::nullopt;
    }
    const Row& row = Shown()[found->second];
    return PackageFile{row.fileName, row.nativePath};
}

int Catalogue::AddRow(std::string fileName, std::filesystem::path nativePath, bool checked,
                      std::optional<std::string> problem) {
    Row r;
    // A row with a problem is never ticked, whatever the caller asks. SetChecked and Follow keep
    // the same rule.
    r.checked = checked && !problem;
    r.fileName = std::move(fileName);
    r.nativePath = std::move(nativePath);
    r.problem = std::move(problem);
    std::lock_guard g(lock_);
    rows_.push_back(std::move(r));
    // Index looks at the row's problem, so the row has to be in rows_ first.
    Index(rowOfFile_, rows_, rows_.size() - 1);
    Bump();
    return static_cast<int>(rows_.size()) - 1;
}

void Catalogue::StoreRead(int row, std::string title, std::string version, std::string description,
                          SharedPicture icon, std::optional<BlankReason> blank) {
    // An empty title is stored as no title. The value is built before the lock is taken, to keep
    // the time under it short.
    std::optional<std::string> newTitle;
    if (!title.empty()) {
        newTitle = std::move(title);
    }
    std::lock_guard g(lock_);
    // Called for its range check: it throws before anything is swapped, so a bad row changes
    // nothing.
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

int Catalogue::Find(const std::string& fileName) const {
    const auto it = rowOfFile_.find(fileName);
    return it == rowOfFile_.end() ? -1 : static_cast<int>(it->second);
}

// Every row behind the removed one moves up by one, so row numbers held by callers are out of date
// afterwards.
void Catalogue::RemoveRow(int row) {
    At(row);
    Row dropped; // its title and icon are released after the lock
    std::lock_guard g(lock_);
    const auto at = static_cast<size_t>(row);
    dropped = std::move(rows_[at]);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at));
    // Made again: another row may share the name (one with a problem).
    rowOfFile_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) {
        Index(rowOfFile_, rows_, i);
    }
    Bump();
}

void Catalogue::SetChecked(int row, bool checked) {
    std::lock_guard g(lock_);
    At(row);
    Row& r = rows_[static_cast<size_t>(row)];
    r.checked = checked && !r.problem;
    Bump();
    // The published catalogue's row of the same package follows at once.
    const auto old = publishedOfFile_.find(r.fileName);
    // The name may lead to a published row with a problem even when the new row has none; that one
    // must stay unticked.
    if (old != publishedOfFile_.end() && !published_[old->second].problem) {
        published_[old->second].checked = r.checked;
        BumpPublished();
    }
}

// Forgets that anything was ever published, so the next BeginScan has no complete table to set
// aside and takes its other branch.
void Catalogue::ClearWidgets() {
    std::vector<Row> dropped;
    std::vector<Row> droppedPublished;
    {
        std::lock_guard g(lock_);
        dropped.swap(rows_);
        droppedPublished.swap(published_);
        rowOfFile_.clear();
        publishedOfFile_.clear();
        held_ = false;
        everPublished_ = false;
        BumpPublished();
    }
    // Icons and titles are released here, outside the lock.
}

// After a Publish, the finished rows and their index move to published_ together, since the index
// holds positions in exactly those rows. Before the first Publish there is nothing complete to
// keep, and the rows are simply dropped. Either way rows_ and rowOfFile_ end up empty for AddRow.
void Catalogue::BeginScan() {
    std::vector<Row> dropped;
    std::lock_guard g(lock_);
    if (everPublished_) {
        // The rows are the complete catalogue: they are what others keep reading.
        dropped.swap(published_);
        published_.swap(rows_);
        publishedOfFile_.swap(rowOfFile_);
        held_ = true;
    } else {
        dropped.swap(rows_);
        BumpPublished();
    }
    rowOfFile_.clear();
}

// Ends the scan: the set-aside rows go, and from now on BeginScan will keep the table. `dropped`
// is declared before the guard, so the old rows are freed after the lock is released.
void Catalogue::Publish() {
    std::vector<Row> dropped;
    std::lock_guard g(lock_);
    dropped.swap(published_);
    publishedOfFile_.clear();
    held_ = false;
    everPublished_ = true;
    BumpPublished();
}

// Makes the ticks of both tables agree with `wanted`, which is called outside the lock. The result
// lists only rows of rows_; changes in published_ show in the version alone. When no tick differs,
// no version changes either.
std::vector<int> Catalogue::Follow(const std::function<bool(const std::string&)>& wanted) {
    // Worked out before the lock is taken, so that readers wait only for the flags.
    std::vector<int> changed;
    std::vector<size_t> changedPublished;
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].checked != (!rows_[i].problem && wanted(rows_[i].fileName))) {
            changed.push_back(static_cast<int>(i));
        }
    }
    for (size_t i = 0; i < published_.size(); ++i) {
        const Row& r = published_[i];
        if (r.checked != (!r.problem && wanted(r.fileName))) {
            changedPublished.push_back(i);
        }
    }
    if (changed.empty() && changedPublished.empty()) {
        return changed;
    }
    std::lock_guard g(lock_);
    for (const int i : changed) {
        // Only rows whose tick was wrong are listed, so flipping sets the right value. That holds
        // only if no one else changed the ticks since the comparison.
        rows_[static_cast<size_t>(i)].checked = !rows_[static_cast<size_t>(i)].checked;
    }
    for (const size_t i : changedPublished) {
        published_[i].checked = !published_[i].checked;
    }
    if (!changedPublished.empty()) {
        BumpPublished();
    } else {
        Bump();
    }
    return changed;
}

// A package that is in both tables during a rescan is listed twice.
std::vector<std::string> Catalogue::TickableNames() const {
    std::vector<std::string> out;
    for (const auto* rows : {&rows_, &published_}) {
        for (const Row& r : *rows) {
            if (!r.problem) {
                out.push_back(r.fileName);
            }
        }
    }
    return out;
}

// The file lookup leads to the row without a problem when there is one.
std::optional<bool> Catalogue::Tickable(const std::string& fileName, std::string* problem) const {
    // Stays without a value when neither table knows the name, and becomes false when only rows
    // with a problem were found. A good row in either table wins. `problem` may have been filled
    // from rows_ before published_ gives true, so it means something only when the result is
    // false.
    std::optional<bool> out;
    const auto look = [&](const std::unordered_map<std::string, size_t>& index,
                          const std::vector<Row>& rows) {
        const auto it = index.find(fileName);
        if (it == index.end() || it->second >= rows.size()) {
            return false;
        }
        const Row& r = rows[it->second];
        if (!r.problem) {
            return true;
        }
        out = false;
        if (problem != nullptr) {
            *problem = *r.problem;
        }
        return false;
    };
    if (look(rowOfFile_, rows_) || look(publishedOfFile_, published_)) {
        return true;
    }
    return out;
}

std::vector<int> Catalogue::TitleOrder() const {
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    if (rows_.size() < 2) {
        return order;
    }
    // The titles' first eight letters, folded, as one number, side by side: most comparisons
    // end there, without reaching into rows strewn over memory.
    struct Key {
        std::uint64_t head;
        std::string_view title;
    };
    std::vector<Key> keys(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
        const std::string_view t = rows_[i].title ? std::string_view(*rows_[i].title) : "";
        std::uint64_t head = 0;
        for (size_t k = 0; k < 8; ++k) {
            // The first letter lands in the highest byte and short titles are filled with zeros,
            // so comparing numbers compares letters: "Ab" and "AB" both give 0x4142000000000000.
            // Equal heads still need CompareTitles for the rest and the length.
            head = (head << 8) | (k < t.size() ? FoldAscii(static_cast<unsigned char>(t[k])) : 0);
        }
        keys[i] = {head, t};
    }
    // Stable, so rows with equal titles keep their present order; rows without a title count as
    // empty and come first.
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
        const Key& ka = keys[size_t(a)];
        const Key& kb = keys[size_t(b)];
        if (ka.head != kb.head) {
            return ka.head < kb.head;
        }
        return CompareTitles(ka.title, kb.title) < 0;
    });
    return order;
}

// `order` lists old rows in their new sequence and must name each row once; only its length is
// checked. The result is the reverse map: {2, 0, 1} gives {1, 2, 0}, so old row 0 is now row 1.
std::vector<int> Catalogue::Reorder(const std::vector<int>& order) {
    if (order.size() != rows_.size()) {
        return Reorder(TitleOrder()); // rows came or went since: an order of other rows
    }
    std::vector<int> newPosOf(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        newPosOf[size_t(order[i])] = static_cast<int>(i);
    }
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    // The moves happen under the lock, so readers never see a moved-from row.
    std::lock_guard g(lock_);
    for (int i : order) {
        sorted.push_back(std::move(rows_[size_t(i)]));
    }
    rows_.swap(sorted);
    // Positions are translated rather than indexed afresh, so each name still leads to the same
    // package where several rows share it.
    for (auto& [name, row] : rowOfFile_) {
        row = static_cast<size_t>(newPosOf[row]);
    }
    Bump();
    return newPosOf;
}

int Catalogue::SetAllChecked(bool checked) {
    Follow([checked](const std::string&) { return checked; });
    // Counts the ticks really set in rows_, which can be fewer than the rows, as those with a
    // problem stay unticked.
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.checked; }));
}

} // namespace tovimo
