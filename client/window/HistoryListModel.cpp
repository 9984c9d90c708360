/*
 * Reads history rows from the database into a compact form, shows them in a table and loads them
 * off the window thread. readRows walks a table through a visitor callback, packing each path into
 * one shared text and filtering by resource type. ReadFinished and ReadRecycle choose the table
 * and its column names. The model takes a whole THistoryRows through SetRows and answers data()
 * from it alone. THistoryLoader keeps at most one waiting job and runs it on its own thread; only
 * the newest generation's rows come back through the context object's queue.
 */
#include "client/window/HistoryListModel.h"

#include <malloc.h>
#include <QApplication>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

#include <algorithm>
#include <cstring>

#include "client/ui/QtText.h"
#include "client/window/TaskListModel.h"
#include "common/DBManagerUnit.h"
#include "common/FileUnit.h"
#include "common/StrEnCoding.h"

namespace sorrel {
namespace {

// Zero-fills first, then copies at most 19 bytes, so the last byte always stays a terminator. A
// missing text leaves the buffer all zero. Example: a 25-byte time text keeps its first 19 bytes.
void copyTime(std::array<char, 20>& to, std::optional<std::string_view> text) {
    to.fill(0);
    if (text) std::memcpy(to.data(), text->data(), std::min(text->size(), to.size() - 1));
}

struct TColumns {
    int Id, Size, Path, Time, Last, ResType;
};

// Column indexes are looked up by name once, on the first row, and reused for every later row. The
// recycle table uses other names for the path, time and last columns.
THistoryRows readRows(const std::function<bool(const TRowVisitor&)>& open, bool recycle, int resType,
                      const std::atomic<bool>& cancel) {
    THistoryRows rows;
    std::optional<TColumns> at;
    const bool ok = open([&](const TSQLiteRow& row) {
        // Returning false stops the walk. Cancel is checked on every row, so a superseded load
        // ends within one row.
        if (cancel.load(std::memory_order_relaxed)) return false;
        if (!at) {
            at = TColumns{row.Column("ID"),
                          row.Column("FileSize"),
                          row.Column(recycle ? "DestFileName" : "FileName"),
                          row.Column(recycle ? "DelTime" : "FinishTime"),
                          row.Column(recycle ? "SrcFileState" : "AvgSpeed"),
                          row.Column("ResType")};
        }
        const auto type = static_cast<int32_t>(row.Integer(at->ResType));
        // A resType below zero keeps every type. Otherwise a row of another type is skipped, but
        // the walk goes on (true).
        if (resType >= 0 && type != resType) return true;
        THistoryRow& r = rows.Rows.emplace_back();
        r.Id = row.Integer(at->Id);
        r.FileSize = row.Integer(at->Size);
        const std::string_view path = row.Text(at->Path).value_or("");
        // PathAt is read before the append, so it is the offset where this path starts in the
        // shared text. Example: after the paths "ab" and "cde", the second row has PathAt 2 and
        // PathSize 3.
        r.PathAt = static_cast<uint32_t>(rows.Text.size());
        r.PathSize = static_cast<uint32_t>(path.size());
        rows.Text.append(path);
        copyTime(r.Time, row.Text(at->Time));
        r.Last = static_cast<int32_t>(row.Integer(at->Last));
        r.ResType = type;
        return true;
    });
    // A walk that failed or was cancelled shows nothing rather than part of the table.
    if (!ok || cancel.load()) rows = {};
    // Drops the spare capacity left by growth, since the rows are kept for as long as the page
    // shows them.
    rows.Rows.shrink_to_fit();
    rows.Text.shrink_to_fit();
    return rows;
}

}  // namespace

THistoryListModel::THistoryListModel(TKind kind, QObject* parent)
    : QAbstractTableModel(parent), kind_(kind) {}

THistoryRows THistoryListModel::ReadFinished(TDBManager& db, int resType, const std::atomic<bool>& cancel) {
    return readRows([&](const TRowVisitor& visit) { return db.OpenDownHistory(visit); }, false, resType,
                    cancel);
}

THistoryRows THistoryListModel::ReadRecycle(TDBManager& db, const std::atomic<bool>& cancel) {
    return readRows([&](const TRowVisitor& visit) { return db.OpenDeletedRecords(visit); }, true, -1, cancel);
}

QString THistoryListModel::StateName(int srcFileState) {
    switch (srcFileState) {
        case 0:
            return QStringLiteral("未完成的任务");
        case 1:
            return QStringLiteral("已完成的任务");
        default:
            return QStringLiteral("未知状态(%1)").arg(srcFileState);
    }
}

void THistoryListModel::SetRows(THistoryRows rows) {
    beginResetModel();
    rows_ = std::move(rows);
    loaded_ = true;
    endResetModel();
}

const THistoryRow* THistoryListModel::RowAt(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.Rows.size()) ? &rows_.Rows[static_cast<size_t>(row)]
                                                                 : nullptr;
}

std::string THistoryListModel::PathAt(int row) const {
    const THistoryRow* r = RowAt(row);
    return r == nullptr ? std::string() : std::string(rows_.Path(*r));
}

void THistoryListModel::RemoveRow(int row) {
    if (RowAt(row) == nullptr) return;
    // Its text stays in the shared text until the next load.
    beginRemoveRows({}, row, row);
    rows_.Rows.erase(rows_.Rows.begin() + row);
    endRemoveRows();
}

int THistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.Rows.size());
}

int THistoryListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// Keeps one icon per lower-case extension. The first path with an extension resolves it through
// the MIME database by extension only: the theme icon, then its generic icon, then the style's
// file icon. Later paths with the same extension reuse the cached icon.
QIcon THistoryListModel::iconFor(const QString& path) const {
    const QString suffix = QFileInfo(path).suffix().toLower();
    auto it = icons_.find(suffix);
    if (it != icons_.end()) return *it;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    const QIcon icon = QIcon::fromTheme(
        type.iconName(),
        QIcon::fromTheme(type.genericIconName(), QApplication::style()->standardIcon(QStyle::SP_FileIcon)));
    icons_.insert(suffix, icon);
    return icon;
}

QVariant THistoryListModel::data(const QModelIndex& index, int role) const {
    const THistoryRow* row = RowAt(index.row());
    if (row == nullptr || !index.isValid()) return {};
    const std::string_view path = rows_.Path(*row);
    if (role == RecordIdRole) return qlonglong(row->Id);
    if (role == Qt::ToolTipRole) return QStringFromUtf8(path);
    if (role == Qt::DecorationRole && index.column() == colIcon) return iconFor(QStringFromUtf8(path));
    if (role == Qt::TextAlignmentRole && index.column() == colSize)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case colFileName:
            return QStringFromUtf8(FileNamePartOf(std::string(path)));
        case colSize:
            return QStringFromUtf8(FormatFileSizeText(row->FileSize, 1));
        case colPath:
            return QStringFromUtf8(path);
        case colTime:
            return QString::fromUtf8(row->Time.data());
        case colLast:
            // The same field reads as an average speed for finished rows and as a source-file
            // state for recycled ones.
            return kind_ == hkFinished ? QStringFromUtf8(SpeedToText(row->Last)) : StateName(row->Last);
        default:
            return {};
    }
}

QVariant THistoryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const finished[] = {"", "文件名", "大小", "路径", "完成时间", "平均速度"};
    static const char* const recycle[] = {"", "文件名", "大小", "路径", "删除时间", "状态"};
    // Both label arrays have kColumnCount entries, so a section that passes this check lies within
    // them.
    if (section < 0 || section >= kColumnCount) return {};
    return QString::fromUtf8(kind_ == hkFinished ? finished[section] : recycle[section]);
}

// The worker thread starts here and enters run() at once. It sleeps on wake_ until a job is
// waiting or stop_ is set.
THistoryLoader::THistoryLoader(QObject* context) : context_(context), worker_([this] { run(); }) {}

// Under the lock, sets stop_, drops the waiting job and flags the running one, then wakes and
// joins the worker. A running Work ends early only if it checks its cancel flag.
THistoryLoader::~THistoryLoader() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
        waiting_.reset();
        if (runningCancel_) runningCancel_->store(true);
    }
    wake_.notify_all();
    worker_.join();
}

// Generations are counted on the window thread. The new job replaces any waiting job, which then
// never runs, and the running job is flagged so its rows are dropped.
void THistoryLoader::Start(TWork work, TDone done) {
    auto job = std::make_unique<TJob>();
    job->Generation = ++started_;
    job->Work = std::move(work);
    job->Done = std::move(done);
    job->Cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(lock_);
        if (runningCancel_) runningCancel_->store(true);
        waiting_ = std::move(job);
    }
    wake_.notify_all();
}

void THistoryLoader::Cancel() {
    {
        std::lock_guard guard(lock_);
        waiting_.reset();
        if (runningCancel_) runningCancel_->store(true);
    }
    // Rows already on their way carry an older generation and are dropped.
    delivered_ = ++started_;
}

// Publishes runningCancel_ under the lock, so Start, Cancel and the destructor can reach the job
// now running.
void THistoryLoader::run() {
    for (;;) {
        std::unique_ptr<TJob> job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stop_ || waiting_ != nullptr; });
            if (stop_) return;
            job = std::move(waiting_);
            runningCancel_ = job->Cancel;
        }
        // Work runs outside the lock, so Start and Cancel never wait on a long walk.
        auto rows = std::make_shared<THistoryRows>(job->Work(*job->Cancel));
        // The walk's sort and the rows' growth leave free memory behind in the arenas; give it back.
        ::malloc_trim(0);
        {
            std::lock_guard guard(lock_);
            runningCancel_.reset();
        }
        // A job cancelled while it ran posts nothing.
        if (job->Cancel->load()) continue;
        const uint64_t generation = job->Generation;
        QMetaObject::invokeMethod(
            context_,
            [this, generation, rows, done = std::move(job->Done)] {
                // Only the newest load is shown.
                if (generation != started_) return;
                delivered_ = generation;
                done(std::move(*rows));
            },
            Qt::QueuedConnection);
    }
}

}  // namespace sorrel
