#pragma once
// The grid's model: a thin adapter over the core's catalogue. It holds no rows of its own; it
// passes the core's row signals on to the view. Model row i is catalogue row i (the grid shows
// it as row i + 1, below its header row).

#include <QAbstractTableModel>
#include <vector>

namespace tovimo {
class Core;
}

class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Roles beyond Qt's: the row's title (a QString; invalid when absent) and icon (a QImage;
    // invalid when absent).
    enum Role { TitleRole = Qt::UserRole + 1, IconRole };

    explicit GridModel(const tovimo::Core& core, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The view asks to toggle a check box: passed on as checkBoxToggled; the core decides.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void checkBoxToggled(int row);

private:
    void Reset();
    void Added(int row);
    void Changed(int row);
    void AllChanged();
    void Sorted(const std::vector<int>& newPositionOf);

    const tovimo::Core& core_;
    int shown_ = 0; // rows the view knows of
};
