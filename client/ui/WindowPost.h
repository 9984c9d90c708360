// Hands work from any thread to the thread of a QObject (the window thread), never to an object that is
// gone: the owner closes the gate before it goes, under the gate's lock, so a hand-over is either done
// before the close (and dropped with the object's pending events) or not made at all.
//
// Threads: Post from any thread; Close on the object's thread, before the object is destroyed.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <mutex>
#include <utility>

namespace sorrel {

class TWindowPost {
public:
    explicit TWindowPost(QObject* target) : target_(target) {}
    TWindowPost(const TWindowPost&) = delete;
    TWindowPost& operator=(const TWindowPost&) = delete;

    static std::shared_ptr<TWindowPost> Make(QObject* target) {
        return std::make_shared<TWindowPost>(target);
    }

    // Queues `work` to run on the target's thread; false when the gate is closed.
    template <class F>
    bool Post(F&& work) {
        std::lock_guard lock(lock_);
        if (target_ == nullptr) return false;
        QMetaObject::invokeMethod(target_, std::forward<F>(work), Qt::QueuedConnection);
        return true;
    }
    void Close() {
        std::lock_guard lock(lock_);
        target_ = nullptr;
    }

private:
    std::mutex lock_;
    QObject* target_;
};

}  // namespace sorrel
