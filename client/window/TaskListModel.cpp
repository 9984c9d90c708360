/*
 * Turns the service's Name=Value task texts into the rows of a nine-column table and paints an
 * icon for each state. BeginTick opens a generation and grows or shrinks rows_ at the end. SetRows
 * parses each text with TaskTextValue, stamps the row with the current tick and fills its column
 * texts. data() shows only rows that some tick has stamped and that are not empty. The order of
 * kStateNames must match TState, because TaskStateIndex returns a name's position as the state
 * index.
 */
#include "client/window/TaskListModel.h"

#include <QPainter>
#include <QPainterPath>

#include "client/ui/QtText.h"
#include "client/window/FailReasonText.h"

namespace sorrel {
namespace {

// The position in this array is the TState value, so changing the order changes which state each
// name maps to.
const char* const kStateNames[] = {"初始化", "等待", "连接", "下载", "校验", "停止", "完成", "失败"};

constexpr std::string_view kUnknownTimeLeft = "00:00:00";

const char* const kFailReasonCaption = "失败原因：";

// One header for each TColumn value (nine in all); headerData indexes this array directly by
// section.
const char* const kHeaders[] = {"",     "文件名",   "大小", "进度",         "速度",
                                "资源", "剩余时间", "状态", "已下载/总大小"};

// One 16-pixel state picture at a device pixel ratio: a coloured disc with a white glyph.
QPixmap statePixmap(int state, int side) {
    // Indexed by state, in TState order, so each state's disc gets its own colour.
    static const QColor colours[] = {QColor(0x9A, 0xA5, 0xB1), QColor(0xE0, 0xA1, 0x2F),
                                     QColor(0x3C, 0x9C, 0xD6), QColor(0x1F, 0x8F, 0x4E),
                                     QColor(0x8E, 0x6A, 0xC8), QColor(0x7B, 0x86, 0x94),
                                     QColor(0x0E, 0x58, 0xAA), QColor(0xD0, 0x3B, 0x3B)};
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The drawing is laid out on a 16-unit grid scaled to the side: at side 24, u is 1.5, so the
    // disc runs from 1.5 to 22.5 pixels.
    const qreal u = side / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(colours[state]);
    p.drawEllipse(QRectF(u, u, 14 * u, 14 * u));
    p.setBrush(Qt::white);
    QPen pen(Qt::white, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (state) {
        case TTaskListModel::tsDownloading: {  // arrow down
            QPainterPath arrow;
            arrow.moveTo(7 * u, 4 * u);
            arrow.lineTo(9 * u, 4 * u);
            arrow.lineTo(9 * u, 8 * u);
            arrow.lineTo(11.5 * u, 8 * u);
            arrow.lineTo(8 * u, 12 * u);
            arrow.lineTo(4.5 * u, 8 * u);
            arrow.lineTo(7 * u, 8 * u);
            arrow.closeSubpath();
            p.drawPath(arrow);
            break;
        }
        case TTaskListModel::tsStopped:  // two bars
            p.drawRect(QRectF(5.5 * u, 5 * u, 1.8 * u, 6 * u));
            p.drawRect(QRectF(8.7 * u, 5 * u, 1.8 * u, 6 * u));
            break;
        case TTaskListModel::tsFinished:  // tick
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(
                QPolygonF({QPointF(4.8 * u, 8.2 * u), QPointF(7 * u, 10.5 * u), QPointF(11.2 * u, 5.6 * u)}));
            break;
        case TTaskListModel::tsFailed:  // cross
            p.setPen(pen);
            p.drawLine(QPointF(5.5 * u, 5.5 * u), QPointF(10.5 * u, 10.5 * u));
            p.drawLine(QPointF(10.5 * u, 5.5 * u), QPointF(5.5 * u, 10.5 * u));
            break;
        // Waiting and init share the clock glyph and differ only in disc colour.
        case TTaskListModel::tsWaiting:  // clock hands
        case TTaskListModel::tsInit:
            p.setPen(pen);
            p.drawLine(QPointF(8 * u, 8 * u), QPointF(8 * u, 4.8 * u));
            p.drawLine(QPointF(8 * u, 8 * u), QPointF(10.6 * u, 9.4 * u));
            break;
        case TTaskListModel::tsConnecting:  // three dots
            for (int i = 0; i < 3; ++i)
                p.drawEllipse(QPointF((5 + 3 * i) * u, 8 * u), 1.1 * u, 1.1 * u);
            break;
        case TTaskListModel::tsChecking:  // magnifier
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(7.2 * u, 7.2 * u), 2.6 * u, 2.6 * u);
            p.drawLine(QPointF(9.1 * u, 9.1 * u), QPointF(11.2 * u, 11.2 * u));
            break;
    }
    return pixmap;
}

}  // namespace

// Matches the key only at the start of a line, and the first matching line wins. For "A=1\r\nB=2"
// and key "B", the first line fails, at becomes 5, no CR LF follows so lineEnd is 8, and the
// result is the one character at 7: "2".
std::string TaskTextValue(const std::string& text, const std::string& key) {
    const std::string head = key + "=";
    size_t at = 0;
    // Using <= lets the loop look at the empty last line after a trailing CR LF.
    while (at <= text.size()) {
        const size_t end = text.find("\r\n", at);
        const size_t lineEnd = end == std::string::npos ? text.size() : end;
        // The bound check keeps a "key=" that would run past the CR LF from matching; compare
        // simply fails when the text is shorter than head.
        if (text.compare(at, head.size(), head) == 0 && at + head.size() <= lineEnd)
            return text.substr(at + head.size(), lineEnd - at - head.size());
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return {};
}

std::string FileNamePartOf(const std::string& path) {
    // Both separators count; a path with neither comes back whole, and a trailing separator gives
    // an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

QString TaskStateName(const QString& stateText) {
    // "校验[37%]": the verify percentage is shown, the name alone says the state.
    const QString trimmed = stateText.trimmed();
    // open > 0 needs a name before the bracket: "校验[37%]" gives open 2 and becomes "校验", while
    // "[37%]" alone stays as it is.
    const qsizetype open = trimmed.indexOf(u'[');
    if (open > 0 && trimmed.endsWith(u']')) return trimmed.left(open);
    return trimmed;
}

int TaskStateIndex(const QString& stateText) {
    const QString name = TaskStateName(stateText);
    // Any unknown name, including an empty status, falls through to tsFailed.
    for (int i = 0; i < 8; ++i)
        if (name == QString::fromUtf8(kStateNames[i])) return i;
    return TTaskListModel::tsFailed;
}

bool TaskStatusNamesState(const QString& status) {
    // Unknown words map to index 7, so they are "named" only if they equal the failed state's own
    // name. An empty status compares "" with that name and counts as not named.
    return TaskStateName(status) == QString::fromUtf8(kStateNames[TaskStateIndex(status)]);
}

QString TaskFailReason(const std::string& text) {
    QString reason = QStringFromUtf8(TaskTextValue(text, "FailReason"));
    if (reason.isEmpty()) {
        const QString status = QStringFromUtf8(TaskTextValue(text, "DownStatus")).trimmed();
        // A status that is not a state name is the task's own error text; an empty status leaves
        // the reason empty.
        if (!TaskStatusNamesState(status)) reason = status;
    }
    return LocalFailReason(reason);
}

QIcon TaskStateIcon(int stateIndex) {
    // Built once on first use. Each icon holds pictures at four sides, so Qt can pick the one
    // nearest the size it is asked for.
    static const std::array<QIcon, 8> icons = [] {
        std::array<QIcon, 8> all;
        for (int s = 0; s < 8; ++s)
            for (int side : {16, 24, 32, 48})
                all[size_t(s)].addPixmap(statePixmap(s, side));
        return all;
    }();
    // An index out of range falls back to the nearest end: below 0 gives init, above 7 gives
    // failed.
    return icons[size_t(std::clamp(stateIndex, 0, 7))];
}

TTaskListModel::TTaskListModel(QObject* parent) : QAbstractTableModel(parent) {}

void TTaskListModel::BeginTick(int32_t count) {
    // Raising tick_ makes every row stale for Current() without touching it. tick_ starts at 1, so
    // a row Tick of 0 always means never fetched.
    ++tick_;
    requestsThisTick_ = 0;
    lastCount_ = count;
    tickHasCount_ = count >= 0;
    // With no count, rows_ and rowCount_ stay as they are, but shown() turns false for every row,
    // so the views see empty cells.
    if (!tickHasCount_) return;
    if (count > rowCount_) {
        // Growth happens at the end: from 5 rows to a count of 8 inserts rows 5 to 7, each with
        // Tick 0 so it stays empty until a snapshot fills it.
        beginInsertRows({}, rowCount_, count - 1);
        rowCount_ = count;
        rows_.resize(size_t(count));
        endInsertRows();
    } else if (count < rowCount_) {
        beginRemoveRows({}, count, rowCount_ - 1);
        rowCount_ = count;
        rows_.resize(size_t(count));
        endRemoveRows();
    }
}

void TTaskListModel::SetRows(int first, const std::vector<std::string>& texts) {
    if (!tickHasCount_ || texts.empty()) return;
    int last = -1;
    for (size_t i = 0; i < texts.size(); ++i) {
        const int row = first + static_cast<int>(i);
        // Rows outside the table or past this tick's count are skipped and are not counted as
        // answered.
        if (row < 0 || row >= rowCount_ || row >= lastCount_) continue;
        last = std::max(last, row);
        ++requestsThisTick_;
        TRow& r = rows_[size_t(row)];
        const std::string& text = texts[i];
        // An empty text is still stamped with the tick so Current() reports it as arrived; Empty
        // keeps it hidden.
        r.Tick = tick_;
        r.Empty = text.empty();
        // Every column is cleared first, so a field missing from this text, such as the time left,
        // does not keep an earlier value.
        for (QString& t : r.Texts)
            t.clear();
        r.FailReason.clear();
        if (r.Empty) continue;
        const QString status = QStringFromUtf8(TaskTextValue(text, "DownStatus"));
        r.StateIndex = TaskStateIndex(status);
        // The service puts a task's own error words in place of its state: the column names the state,
        // and the words are the reason (TaskFailReason).
        const bool named = TaskStatusNamesState(status);
        // strtoul stops at the first non-digit, so a missing TaskID gives 0.
        r.TaskId = static_cast<uint32_t>(std::strtoul(TaskTextValue(text, "TaskID").c_str(), nullptr, 10));
        r.Texts[colFileName] = QStringFromUtf8(FileNamePartOf(TaskTextValue(text, "FileName")));
        r.Texts[colSize] = QStringFromUtf8(TaskTextValue(text, "FileSize"));
        r.Texts[colProgress] = QStringFromUtf8(TaskTextValue(text, "Progress"));
        r.Texts[colSpeed] = QStringFromUtf8(TaskTextValue(text, "Speed"));
        r.Texts[colSources] = QStringFromUtf8(TaskTextValue(text, "SourceNum"));
        // A time left exists only while the task downloads; "00:00:00" is the service's "not known".
        const std::string left = TaskTextValue(text, "EstimateTime");
        if (r.StateIndex == tsDownloading && left != kUnknownTimeLeft)
            r.Texts[colRemaining] = QStringFromUtf8(left);
        // A named status is shown as given, with any "[37%]" suffix; error words are replaced by
        // the failed state's name.
        r.Texts[colState] = named ? status : QString::fromUtf8(kStateNames[r.StateIndex]);
        r.Texts[colDone] = QStringFromUtf8(TaskTextValue(text, "ValidDownBytes"));
        r.FailReason = TaskFailReason(text);
    }
    // One signal spans from first (clamped to 0) to the last row written, across all columns,
    // including any skipped rows in between.
    if (last >= first) emit dataChanged(index(std::max(first, 0), 0), index(last, kColumnCount - 1));
}

bool TTaskListModel::Current(int row) const {
    // Rows whose text cannot come this tick report true, so a caller that waits on Current() does
    // not wait on them.
    if (!tickHasCount_ || row < 0 || row >= rowCount_ || row >= lastCount_) return true;
    return rows_[size_t(row)].Tick == tick_;
}

bool TTaskListModel::shown(int row) const {
    // A row keeps what an earlier tick brought until this tick's text comes.
    if (!tickHasCount_ || row < 0 || row >= rowCount_ || row >= lastCount_) return false;
    const TRow& r = rows_[size_t(row)];
    return r.Tick != 0 && !r.Empty;
}

uint32_t TTaskListModel::TaskIdOf(int row) const {
    // Checks only the bounds, not the tick, so it returns what an earlier tick brought.
    return row >= 0 && row < rowCount_ ? rows_[size_t(row)].TaskId : 0;
}

QString TTaskListModel::StateTextOf(int row) const {
    return row >= 0 && row < rowCount_ ? rows_[size_t(row)].Texts[colState] : QString();
}

QString TTaskListModel::FailReasonOf(int row) const {
    return row >= 0 && row < rowCount_ ? rows_[size_t(row)].FailReason : QString();
}

int TTaskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rowCount_;
}

int TTaskListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant TTaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const int column = index.column();
    // Alignment is given even for rows that have nothing to show.
    if (role == Qt::TextAlignmentRole) {
        switch (column) {
            case colSize:
            case colSpeed:
            case colDone:
                return int(Qt::AlignRight | Qt::AlignVCenter);
            case colProgress:
            case colSources:
            case colRemaining:
            case colState:
                return int(Qt::AlignHCenter | Qt::AlignVCenter);
            default:
                return int(Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    if (role != Qt::DisplayRole && role != Qt::DecorationRole && role != Qt::ToolTipRole &&
        role != TaskIdRole && role != StateIndexRole)
        return {};
    // All the content roles below depend on this check; a row that is stale from this tick but was
    // filled before still shows its old text.
    if (!shown(index.row())) return {};
    const TRow& r = rows_[size_t(index.row())];
    switch (role) {
        case TaskIdRole:
            return r.TaskId;
        case StateIndexRole:
            return r.StateIndex;
        case Qt::DecorationRole:
            return column == colIcon ? QVariant(TaskStateIcon(r.StateIndex)) : QVariant();
        case Qt::ToolTipRole: {
            // The whole row tells why its task does not go on; the name column keeps its full name.
            const QString reason =
                r.FailReason.isEmpty() ? QString() : QString::fromUtf8(kFailReasonCaption) + r.FailReason;
            if (column == colFileName)
                return reason.isEmpty() ? r.Texts[colFileName] : r.Texts[colFileName] + u'\n' + reason;
            return reason.isEmpty() ? QVariant() : QVariant(reason);
        }
        default:
            // Only DisplayRole reaches this point; the icon column's text is never set, so it
            // stays empty.
            return r.Texts[size_t(column)];
    }
}

QVariant TTaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(kHeaders[section]);
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

}  // namespace sorrel
