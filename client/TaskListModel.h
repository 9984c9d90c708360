// TTaskListModel: the rows of the downloading list, asked of the service when they are shown. The
// client keeps no task list of its own: each poll tick starts a new generation, and a row is fetched
// (one request) the first time it is shown in that generation; later paints of the same tick use
// what was fetched. So a tick costs one request per visible row and no more.
//
// Failure contract: a tick whose count got no reply keeps the row count, and every row stays empty
// until the next tick with a count (so a service that is gone costs one unanswered request a tick, not
// one per row). A row without a reply stays empty until the next tick.
//
// Threads: window thread only; the fetch function blocks it for the request.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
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

    // fetch: the task text of a list index (TDM::GetTaskInfoByIndex); empty without a reply.
    explicit TTaskListModel(std::function<std::string(int32_t index)> fetch, QObject* parent = nullptr);

    // A new tick with the service's count; below 0 (no reply) keeps the row count and leaves the rows
    // empty until the next tick. Rows are added or removed at the end, so a selection by row stays.
    void BeginTick(int32_t count);
    // Fetches the rows first..last that this tick has not asked yet, and tells the views they changed.
    void FetchRows(int first, int last);

    int32_t LastTaskCount() const { return lastCount_; }
    // The task handle a row carried when it was last fetched (0 when never).
    uint32_t TaskIdOf(int row) const;
    // The row's state text as last fetched ("" when never).
    QString StateTextOf(int row) const;
    // Requests made since the last BeginTick.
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
    };
    // Makes sure the row was asked in this tick; false when it stays empty.
    bool ensure(int row) const;

    std::function<std::string(int32_t)> fetch_;
    mutable std::vector<TRow> rows_;
    int rowCount_ = 0;
    int32_t lastCount_ = 0;
    uint64_t tick_ = 1;
    bool tickHasCount_ = true;
    mutable int requestsThisTick_ = 0;
};

}  // namespace sorrel
