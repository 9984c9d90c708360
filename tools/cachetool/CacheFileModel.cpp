/*
 * Backs the result table. Each row holds a found file, its four column strings formatted once when
 * its batch is appended, and a tick in column 0. ticked_ always equals the number of ticked rows:
 * every method that changes ticks adjusts it and emits TicksChanged, so the dialog can enable
 * saving without scanning the rows. Rows come in only through Append and leave through RemoveRow
 * or Clear.
 */
#include "CacheFileModel.h"

namespace wendle {

// The table is flat: only the invisible root has children.
int TCacheFileModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TCacheFileModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

QVariant TCacheFileModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case 0:
                return row.name;
            case 1:
                return row.ext;
            case 2:
                return row.size;
            case 3:
                return row.time;
        }
    }
    // The tick lives in column 0 only, matching flags and setData.
    if (role == Qt::CheckStateRole && index.column() == 0) return row.checked ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::TextAlignmentRole && index.column() == 2)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    if (role == Qt::ToolTipRole) return QString::fromStdString(row.file.path);
    return {};
}

bool TCacheFileModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != 0) return false;
    Row& row = rows_[static_cast<size_t>(index.row())];
    // Anything but Qt::Checked, including a partial check, counts as unchecked.
    bool checked = value.toInt() == Qt::Checked;
    // An unchanged tick returns early, so the count is not adjusted twice and no signal is sent.
    if (row.checked == checked) return true;
    row.checked = checked;
    ticked_ += checked ? 1 : -1;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit TicksChanged();
    return true;
}

Qt::ItemFlags TCacheFileModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant TCacheFileModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) {
        static const char* names[] = {"文件名", "文件类型", "文件大小", "访问时间"};
        return section >= 0 && section < 4 ? QString(names[section]) : QVariant();
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(
            Qt::Alignment((section == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    return {};
}

void TCacheFileModel::Clear() {
    beginResetModel();
    rows_.clear();
    ticked_ = 0;
    endResetModel();
    // Sent after the reset, so listeners read a count of 0.
    emit TicksChanged();
}

void TCacheFileModel::Append(std::vector<TCacheFile>&& files) {
    if (files.empty()) return;
    int first = rowCount();
    // The inserted range is inclusive: with 3 rows present and 2 files, rows 3 to 4 are announced.
    beginInsertRows({}, first, first + static_cast<int>(files.size()) - 1);
    for (TCacheFile& f : files) {
        Row row;
        row.name = QString::fromStdString(f.name);
        row.ext = QString::fromStdString(f.ext);
        row.size = QString::fromStdString(SizeText(f.size));
        row.time = QString::fromStdString(AccessTimeText(f.accessTime));
        // The strings are read from f before it is moved into the row.
        row.file = std::move(f);
        rows_.push_back(std::move(row));
    }
    endInsertRows();
}

void TCacheFileModel::RemoveRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows({}, row, row);
    // The count is corrected before erase, while the row can still be read.
    if (rows_[static_cast<size_t>(row)].checked) --ticked_;
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
    emit TicksChanged();
}

void TCacheFileModel::SetAllChecked(bool checked) {
    for (Row& row : rows_)
        row.checked = checked;
    ticked_ = checked ? rowCount() : 0;
    // Only column 0 holds a tick, so the changed range spans that column of every row.
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    emit TicksChanged();
}

void TCacheFileModel::InvertChecks() {
    for (Row& row : rows_)
        row.checked = !row.checked;
    // Inverting swaps the ticked and unticked counts: 10 rows with 3 ticked leave 7 ticked.
    ticked_ = rowCount() - ticked_;
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    emit TicksChanged();
}

}  // namespace wendle
