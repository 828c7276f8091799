/*
 * Turns the core's signals into the notices a view needs and answers the view's queries straight
 * from the catalogue. The one piece of state is shown_, the number of rows announced to the view:
 * the slots move it between the begin and end calls, and rowCount reports it instead of the
 * catalogue's own count. Ticks go the other way: setData only emits checkBoxToggled, and the view
 * repaints a box when Changed or AllChanged runs.
 */
#include "grid_model.h"

#include "core.h"
#include "icon_image.h"

namespace {

const char* const kCaptions[tovimo::ColumnCount] = {" ", "Title", "Version", "Description",
                                                    "File Name"};

QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

GridModel::GridModel(const tovimo::Core& core, QObject* parent)
    : QAbstractTableModel(parent), core_(core) {
    connect(&core, &tovimo::Core::rowsReset, this, &GridModel::Reset);
    connect(&core, &tovimo::Core::rowAdded, this, &GridModel::Added);
    connect(&core, &tovimo::Core::rowChanged, this, &GridModel::Changed);
    connect(&core, &tovimo::Core::allRowsChanged, this, &GridModel::AllChanged);
    connect(&core, &tovimo::Core::rowsSorted, this, &GridModel::Sorted);
    shown_ = core.Widgets().Count();
}

void GridModel::Reset() {
    beginResetModel();
    shown_ = core_.Widgets().Count();
    endResetModel();
}

// A row below shown_ has been announced already, for instance by a reset, and must not be inserted
// twice. A gap is closed in one step: with shown_ at 3, row 5 inserts rows 3 to 5 and leaves
// shown_ at 6.
void GridModel::Added(int row) {
    if (row < shown_) {
        return;
    }
    beginInsertRows({}, shown_, row);
    shown_ = row + 1;
    endInsertRows();
}

// A row not yet announced needs no notice: the view reads its current data once it is inserted.
void GridModel::Changed(int row) {
    if (row < shown_) {
        emit dataChanged(index(row, 0), index(row, tovimo::ColumnCount - 1));
    }
}

void GridModel::AllChanged() {
    if (shown_ > 0) {
        // Only the check box column is reported, so the other cells need no repaint. With no rows
        // the last index would be row -1, hence the guard.
        emit dataChanged(index(0, tovimo::ColCheck), index(shown_ - 1, tovimo::ColCheck));
    }
}

void GridModel::Sorted(const std::vector<int>& newPositionOf) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Taken after layoutAboutToBeChanged, because views and selection models may create persistent
    // indexes in answer to that signal, and those must be moved too.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& idx : before) {
        const auto old = static_cast<size_t>(idx.row());
        // The vector is indexed by old row: with {2, 0, 1}, an index on row 0 moves to row 2. A
        // row beyond its end becomes invalid, which drops it from the selection.
        after.push_back(old < newPositionOf.size() ? index(newPositionOf[old], idx.column())
                                                   : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}

int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : tovimo::ColumnCount;
}

QVariant GridModel::data(const QModelIndex& index, int role) const {
    // Checked against the catalogue, not shown_, as the two can differ until a signal has been
    // handled.
    if (!index.isValid() || index.row() >= core_.Widgets().Count()) {
        return {};
    }
    const tovimo::Catalogue::Row& r = core_.Widgets().At(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case tovimo::ColVersion:
            return ToQ(r.version);
        case tovimo::ColDescription:
            return ToQ(r.description);
        case tovimo::ColFileName:
            return ToQ(r.fileName);
        // The title and check box columns have no display text; they are served by TitleRole and
        // CheckStateRole.
        default:
            return {};
        }
    case Qt::CheckStateRole:
        if (index.column() != tovimo::ColCheck) {
            return {};
        }
        return r.checked ? Qt::Checked : Qt::Unchecked;
    case Qt::ToolTipRole:
        // A row that can never be ticked, or a blank row, says why wherever the pointer rests.
        if (r.problem) {
            return ToQ("Cannot be published: " + *r.problem);
        }
        // A problem takes precedence over a blank reason, and a blank row that still has a title
        // gets no tooltip.
        return r.blank && !r.title ? QVariant(ToQ(tovimo::DescribeBlank(*r.blank))) : QVariant();
    case TitleRole:
        return r.title ? QVariant(ToQ(*r.title)) : QVariant();
    case IconRole:
        return r.icon ? QVariant(tovimo::IconImage(r.icon)) : QVariant();
    default:
        return {};
    }
}

bool GridModel::setData(const QModelIndex& index, const QVariant&, int role) {
    if (!index.isValid() || index.column() != tovimo::ColCheck || role != Qt::CheckStateRole) {
        return false;
    }
    // The requested value is ignored and no dataChanged is emitted here: true means that the
    // request was passed on, not that the tick has changed.
    emit checkBoxToggled(index.row());
    return true;
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < tovimo::ColumnCount) {
        return QString::fromLatin1(kCaptions[section]);
    }
    return {};
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // TStringGrid tests this flag both to draw a check box instead of text and to allow a toggle.
    if (index.column() == tovimo::ColCheck) {
        f |= Qt::ItemIsUserCheckable;
    }
    return f;
}
