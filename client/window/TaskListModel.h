// TTaskListModel: the rows of the downloading list as the service last gave them. The client keeps no
// task list of its own: each poll tick starts a new generation with the service's count, and the rows on
// screen come with the tick's snapshot (SetRows); rows scrolled into view are asked for by the views and
// come in a snapshot of their own. data() only reads what the snapshots brought; it never asks.
//
// Failure contract: a tick whose count got no reply keeps the row count, and every row stays empty
// until the next tick with a count. A row without a reply stays empty until a later snapshot brings it.
//
// Threads: window thread only.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sorrel {

// The value of one key in a Name=Value text (lines split by CR LF); empty when the key is missing.
std::string TaskTextValue(const std::string& text, const std::string& key);
// The file name part of a path (after the last '/' or '\').
std::string FileNamePartOf(const std::string& path);
// The state index (0 to 7) of a state text; a "[...]" suffix (the verify percentage) is not part of
// the name; an unknown name gives 7 (failed).
int TaskStateIndex(const QString& stateText);
// The state text without its "[...]" suffix.
QString TaskStateName(const QString& stateText);
// Whether the service's "DownStatus" names a state; otherwise it holds the task's own error words.
bool TaskStatusNamesState(const QString& status);
// Why a task's text says it does not go on, in the window's language: its "FailReason", or else the
// error words its "DownStatus" holds in place of a state; empty when neither.
QString TaskFailReason(const std::string& text);
// The picture of each state index, painted in code.
QIcon TaskStateIcon(int stateIndex);

class TTaskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        colIcon,
        colFileName,
        colSize,
        colProgress,
        colSpeed,
        colSources,
        colRemaining,
        colState,
        colDone,
        kColumnCount
    };
    static constexpr int TaskIdRole = Qt::UserRole + 1;
    static constexpr int StateIndexRole = Qt::UserRole + 2;

    enum TState {
        tsInit,
        tsWaiting,
        tsConnecting,
        tsDownloading,
        tsChecking,
        tsStopped,
        tsFinished,
        tsFailed
    };

    explicit TTaskListModel(QObject* parent = nullptr);

    // A new tick with the service's count; below 0 (no reply) keeps the row count and leaves the rows
    // empty until the next tick. Rows are added or removed at the end, so a selection by row stays.
    void BeginTick(int32_t count);
    // The task texts of the rows first, first + 1, ... as this tick's snapshot brought them (an empty
    // text: no reply); tells the views they changed.
    void SetRows(int first, const std::vector<std::string>& texts);
    // Whether the row's text came in this tick (or cannot come: no count this tick, or past the count).
    bool Current(int row) const;
    bool TickHasCount() const { return tickHasCount_; }

    int32_t LastTaskCount() const { return lastCount_; }
    // The task handle a row carried when it was last fetched (0 when never).
    uint32_t TaskIdOf(int row) const;
    // The row's state text as last fetched ("" when never).
    QString StateTextOf(int row) const;
    // Why the row's task cannot go on, as last fetched ("" when it has no reason).
    QString FailReasonOf(int row) const;
    // Row requests answered into this tick since the last BeginTick.
    int RequestsThisTick() const { return requestsThisTick_; }
    uint64_t Tick() const { return tick_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct TRow {
        uint64_t Tick = 0;  // the generation it was fetched in (0: never)
        bool Empty = true;
        uint32_t TaskId = 0;
        int StateIndex = tsFailed;
        std::array<QString, kColumnCount> Texts;
        QString FailReason;
    };
    // The row has a text to show.
    bool shown(int row) const;

    std::vector<TRow> rows_;
    int rowCount_ = 0;
    int32_t lastCount_ = 0;
    uint64_t tick_ = 1;
    bool tickHasCount_ = true;
    int requestsThisTick_ = 0;
};

}  // namespace sorrel
