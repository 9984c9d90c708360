// TWindowWorker: the one worker thread of a window for one job (a file's hash, a pick-code look-up, a
// folder scan). A new worker replaces the running one; the end of the current one is handed to the
// window thread, and the end of one replaced meanwhile is dropped, so a window never reads a worker that
// is no longer its own. The worker type has OnTerminate (called on its thread as it ends) and Start().
//
// Window thread only, but for the worker's end, which only posts to the window thread.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace sorrel {

template <class TWorker>
class TWindowWorker {
public:
    using TDone = std::function<void(std::unique_ptr<TWorker> ended)>;

    // `context` is the window: an end posted after it is gone is dropped with it.
    explicit TWindowWorker(QObject* context) : context_(context) {}
    TWindowWorker(const TWindowWorker&) = delete;
    TWindowWorker& operator=(const TWindowWorker&) = delete;

    // Starts `worker` in place of the running one (freed here: cancel it first when it must stop).
    // `done` gets the ended worker on the window thread. False when it could not start.
    bool Start(std::unique_ptr<TWorker> worker, TDone done) {
        worker_ = std::move(worker);
        const uint64_t generation = ++generation_;
        worker_->OnTerminate = [this, generation, done = std::move(done)](TWorker&) {
            QMetaObject::invokeMethod(
                context_,
                [this, generation, done] {
                    if (generation == generation_ && worker_) done(std::move(worker_));
                },
                Qt::QueuedConnection);
        };
        if (worker_->Start()) return true;
        worker_.reset();
        return false;
    }
    // The running worker, or null.
    TWorker* Get() const { return worker_.get(); }
    bool Running() const { return worker_ != nullptr; }
    // Frees the running worker (its end is dropped).
    void Reset() { worker_.reset(); }

private:
    QObject* context_;
    uint64_t generation_ = 0;
    std::unique_ptr<TWorker> worker_;
};

}  // namespace sorrel
