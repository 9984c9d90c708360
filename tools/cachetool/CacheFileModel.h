// The rows of the result list: one found file each, with its tick. Rows are appended in batches as
// a search hands them over; the count of ticked rows is kept so large lists stay cheap. GUI thread.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "CacheWalk.h"

namespace wendle {

class TCacheFileModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Clear();
    void Append(std::vector<TCacheFile>&& files);
    void RemoveRow(int row);
    void SetAllChecked(bool checked);
    void InvertChecks();
    bool Checked(int row) const { return rows_[static_cast<size_t>(row)].checked; }
    int TickedCount() const { return ticked_; }
    const TCacheFile& File(int row) const { return rows_[static_cast<size_t>(row)].file; }

signals:
    void TicksChanged();

private:
    struct Row {
        TCacheFile file;
        QString name, ext, size, time;
        bool checked = false;
    };
    std::vector<Row> rows_;
    int ticked_ = 0;
};

}  // namespace wendle
