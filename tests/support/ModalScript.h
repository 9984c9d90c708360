// Window tests that drive dialogs as a person does: TModalScript runs steps against successive modal
// windows from inside their own event loops, TypeText types one key at a time, and QtPollUntil waits
// for a condition while the window thread's events go on.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "support/Deadline.h"

namespace sorrel {

// Types the text one key at a time; a character beyond Latin-1 comes as a key event carrying it, as
// an input method hands it over.
inline void TypeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// True when pred() held before the limit ran out; the window thread's events are processed meanwhile.
template <class Pred>
bool QtPollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return test::PollUntil(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            return pred();
        },
        limit);
}

// Steps run against successive modal windows from inside their own event loops: a step is called with
// the modal window every few milliseconds until it returns true. A step that does not finish in time
// closes the window, and so does a modal window still open a minute after the last step (a failure's
// message box that no step expects), so a fault fails the test instead of hanging it.
class TModalScript : public QObject {
public:
    using Step = std::function<bool(QWidget*)>;
    explicit TModalScript(std::vector<Step> steps) : steps_(std::move(steps)), deadline_(60000) {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(5);
    }
    size_t Finished() const { return next_; }
    bool TimedOut() const { return timedOut_; }

private:
    void tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (next_ >= steps_.size()) return closeStray(modal);
        if (deadline_.hasExpired()) {
            timedOut_ = true;
            timer_.stop();
            if (modal != nullptr) modal->close();
            return;
        }
        if (modal == nullptr || !modal->isVisible() || modal == last_) return;
        if (!steps_[next_](modal)) return;
        ++next_;
        last_ = modal;
        deadline_ = QDeadlineTimer(60000);
    }

    void closeStray(QWidget* modal) {
        if (modal == nullptr || !modal->isVisible() || modal == last_) return;
        if (modal != stray_) {
            stray_ = modal;
            strayDeadline_ = QDeadlineTimer(60000);
            return;
        }
        if (!strayDeadline_.hasExpired()) return;
        timedOut_ = true;
        modal->close();
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool timedOut_ = false;
    QPointer<QWidget> last_;
    QDeadlineTimer deadline_;
    QPointer<QWidget> stray_;
    QDeadlineTimer strayDeadline_;
    QTimer timer_;
};

}  // namespace sorrel
