// The finished and recycle-bin pages: the client's own records in the history database, read when the
// page is shown (newest first), and opening a listed file or its folder.
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTreeWidget>
#include <QUrl>
#include <functional>
#include <optional>

#include "client/DataModulefrm.h"
#include "client/MainFormViews.h"
#include "client/TaskListModel.h"
#include "common/FileUnit.h"
#include "common/StrEnCoding.h"

namespace sorrel {
namespace {

QString utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The MIME type is matched by extension only, so the file need not exist. The lookup tries the
// theme's own icon, then the generic one, then the style's plain file icon.
QIcon fileIcon(const QString& path, const QStyle* style) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return QIcon::fromTheme(
        type.iconName(), QIcon::fromTheme(type.genericIconName(), style->standardIcon(QStyle::SP_FileIcon)));
}

// Reads a leading decimal number, so "1234abc" gives 1234. A missing field or text with no leading
// number ("abc") gives 0.
int64_t wholeNumber(const std::optional<std::string>& text) {
    if (!text) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    return end == text->c_str() ? 0 : value;
}

// Fills a list's rows: icon, name part, size, path, time, last column; the row's record ID as data.
void fillRows(QTableView* list, const TSQLiteTable* table, const char* pathField, const char* timeField,
              const std::function<QString(int row)>& lastColumn, const std::function<bool(int row)>& wanted) {
    // The list's model must be a QStandardItemModel. Old rows go first, so a null table leaves the
    // list empty rather than stale.
    auto* model = static_cast<QStandardItemModel*>(list->model());
    model->removeRows(0, model->rowCount());
    if (table == nullptr) return;
    for (int r = 0; r < table->Count(); ++r) {
        if (!wanted(r)) continue;
        const QString path = utf8(table->Field(r, pathField).value_or(""));
        QList<QStandardItem*> items;
        auto* icon = new QStandardItem(fileIcon(path, list->style()), QString());
        // The record ID rides on the icon cell under the task-id role. A non-numeric ID becomes 0.
        icon->setData(qlonglong(wholeNumber(table->Field(r, "ID"))), TTaskListModel::TaskIdRole);
        icon->setData(path, Qt::ToolTipRole);
        // Column 3 holds the full path, which selectedRecordPath reads back. The time text is cut
        // to 19 characters.
        items << icon << new QStandardItem(utf8(FileNamePartOf(path.toStdString())))
              << new QStandardItem(utf8(FormatFileSizeText(wholeNumber(table->Field(r, "FileSize")), 1)))
              << new QStandardItem(path)
              << new QStandardItem(utf8(table->Field(r, timeField).value_or("")).left(19))
              << new QStandardItem(lastColumn(r));
        // Only the size column is right-aligned.
        items[2]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        model->appendRow(items);
    }
}

}  // namespace

void TMainFormViews::LoadDownHistory(QTreeWidgetItem* node) {
    TDBManager* db = dm_.HistoryDB();
    // Without a history database the table stays null, and fillRows only clears the list.
    const std::unique_ptr<TSQLiteTable> table =
        db == nullptr ? nullptr
                      : db->OpenQuery(
                            "SELECT ID, ResType, FileName, FileSize, FinishTime, AvgSpeed FROM DownFileHis "
                            "ORDER BY FinishTime DESC");
    // A kind node shows its resource type: the children of "下载完成" in order are types 1 to 4, the
    // fifth ("其它") type 0.
    int resType = -1;
    // The finished node is the second child of the first top-level page. Any node outside it, null
    // included, shows every row.
    QTreeWidgetItem* finished = tvPages_->topLevelItem(0)->child(1);
    if (node != nullptr && node->parent() == finished) {
        const int at = finished->indexOfChild(node);
        // For example, the third child (index 2) gives type 3 and the fifth (index 4) gives type
        // 0.
        resType = at == 4 ? 0 : at + 1;
    }
    // The last column shows the record's average speed as text.
    fillRows(
        lvFinished_, table.get(), "FileName", "FinishTime",
        [&](int r) { return utf8(SpeedToText(wholeNumber(table->Field(r, "AvgSpeed")))); },
        [&](int r) { return resType < 0 || wholeNumber(table->Field(r, "ResType")) == resType; });
}

void TMainFormViews::LoadRecycleBin() {
    TDBManager* db = dm_.HistoryDB();
    const std::unique_ptr<TSQLiteTable> table =
        db == nullptr ? nullptr
                      : db->OpenQuery(
                            "SELECT ID, DestFileName, FileSize, DelTime, SrcFileState, IndexFileName "
                            "FROM DelFileList ORDER BY DelTime DESC");
    // Every recycle-bin row is shown. The last column says whether the deleted task had finished
    // (SrcFileState 1) or not.
    fillRows(
        lvRecycle_, table.get(), "DestFileName", "DelTime",
        [&](int r) {
            return wholeNumber(table->Field(r, "SrcFileState")) == 1 ? QStringLiteral("已完成的任务")
                                                                     : QStringLiteral("未完成的任务");
        },
        [](int) { return true; });
}

QString TMainFormViews::selectedRecordPath() const {
    // Only the finished and recycle pages carry record paths; any other page gives an empty path.
    const QTableView* list = page_ == pgFinished ? lvFinished_ : page_ == pgRecycle ? lvRecycle_ : nullptr;
    if (list == nullptr) return {};
    const std::vector<int> rows = selectedRows();
    if (rows.empty()) return {};
    // With several rows selected, the first entry of selectedRows() is used; column 3 is the path
    // column.
    return list->model()->index(rows.front(), 3).data().toString();
}

void TMainFormViews::openFile() {
    const QString path = selectedRecordPath();
    // A path whose file is gone is ignored without notice. An existing file opens with the
    // desktop's default handler.
    if (!path.isEmpty() && QFileInfo::exists(path)) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace sorrel
