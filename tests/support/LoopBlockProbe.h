// How long the calling thread's event loop is held at once: a timer asks to run every millisecond, and
// the time between two of its runs is the longest the loop could not answer (a paint, a click, a key).
// Used by the window tests and the window benchmarks to see that nothing waits on the window thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace sorrel::test {

class LoopBlockProbe : public QObject {
public:
    LoopBlockProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        last_ = Clock::now();
        timer_.start();
    }
    // The longest hold since the last call (or the start), in milliseconds; starts a new period.
    double TakeLongestMs() {
        const double ms = std::chrono::duration<double, std::milli>(longest_).count();
        longest_ = {};
        return ms;
    }
    // Starts a new period from now, forgetting the time before (a hold of the test's own making).
    void Restart() {
        last_ = Clock::now();
        longest_ = {};
    }

private:
    using Clock = std::chrono::steady_clock;
    QTimer timer_;
    Clock::time_point last_;
    Clock::duration longest_{};
};

}  // namespace sorrel::test
