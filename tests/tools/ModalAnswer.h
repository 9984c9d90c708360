// Answers the modal message boxes a handler opens: records each box's title and text and presses the
// given button, so a test can run a handler that asks. Polls the active modal widget; gives up at
// its deadline so a missing box fails the test instead of hanging it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <initializer_list>
#include <vector>

namespace sorrel::test {

class TModalAnswer : public QObject {
public:
    explicit TModalAnswer(QMessageBox::StandardButton answer = QMessageBox::Ok, int deadlineMs = 20000)
        : answer_(answer), deadline_(deadlineMs) {
        connect(&poll_, &QTimer::timeout, this, &TModalAnswer::look);
        poll_.start(5);
    }

    void SetAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
    // Answers for the next boxes in turn; the default answer after them.
    void Queue(std::initializer_list<QMessageBox::StandardButton> answers) {
        for (auto a : answers)
            queued_.push_back(a);
    }
    QStringList texts, titles;

private:
    void look() {
        if (deadline_.hasExpired()) poll_.stop();
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        titles << box->windowTitle();
        texts << box->text();
        QMessageBox::StandardButton answer = answer_;
        if (!queued_.empty()) {
            answer = queued_.front();
            queued_.erase(queued_.begin());
        }
        QAbstractButton* button = box->button(answer);
        if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button != nullptr) button->click();
    }

    QMessageBox::StandardButton answer_;
    std::vector<QMessageBox::StandardButton> queued_;
    QDeadlineTimer deadline_;
    QTimer poll_;
};

}  // namespace sorrel::test
