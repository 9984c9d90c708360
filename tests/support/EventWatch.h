// Runs a function when a Qt object gets an event of a type, before the object itself sees it.
#pragma once

#include <QEvent>
#include <QObject>
#include <functional>

namespace sorrel::test {

class TEventWatch : public QObject {
public:
    TEventWatch(QObject* target, QEvent::Type type, std::function<void()> seen)
        : type_(type), seen_(std::move(seen)) {
        target->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) seen_();
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void()> seen_;
};

}  // namespace sorrel::test
