// TViewsPoll: the views' poll of the service: the one-second tick and its pauses, the queries at the
// command module's request thread whose snapshots have not been shown (a tick is skipped while any has
// not), and the tasks last seen running, started again after the service restarts. The views own it,
// build its queries from what they show and show its snapshots (MainFormViewsPoll.cpp).
#pragma once

#include <QDeadlineTimer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "client/channel/ServicePoll.h"

namespace sorrel {

class TDM;
class TWindowPost;

class TViewsPoll {
public:
    // `tick` runs every second once started, unless paused; `show` gets each snapshot on the window
    // thread through `post`, whose gate drops the snapshots of views that are gone.
    TViewsPoll(TDM& dm, const std::shared_ptr<TWindowPost>& post, std::function<void()> tick,
               std::function<void(const TPollSnapshot& snapshot)> show);
    TViewsPoll(const TViewsPoll&) = delete;
    TViewsPoll& operator=(const TViewsPoll&) = delete;

    void Start() { timer_.start(); }
    void Stop() { timer_.stop(); }
    // Paused around stops, deletes and moves; pauses nest.
    void Pause();
    void Resume();
    bool Running() const { return timer_.isActive(); }
    // A query's snapshot is still to come.
    bool Pending() const { return pending_ > 0; }
    // Asks on the request thread; the snapshot goes to `show` when it comes.
    void Ask(const TPollQuery& query);
    // The service died and was started again: the tasks last seen running are wanted back for a while.
    void ResumeAfterServiceRestart();
    // Notes whether the listed task named `name` runs; true when it is stopped and wanted back after a
    // restart (the caller starts it).
    bool NoteRow(const QString& name, bool running, bool stopped);

private:
    TDM& dm_;
    std::weak_ptr<TWindowPost> post_;
    std::function<void(const TPollSnapshot& snapshot)> show_;
    QTimer timer_;
    int pauseDepth_ = 0;
    // Queries at the request thread whose snapshots have not been shown.
    int pending_ = 0;
    // File names of the rows last seen running, and those still to be started after a restart.
    QSet<QString> seenRunning_;
    QSet<QString> resumeWanted_;
    QDeadlineTimer resumeUntil_;
};

}  // namespace sorrel
