/*
 * Wraps one QSystemTrayIcon. AddTrayIcon records the window and menu that clicks act on. The
 * setters clip their texts and keep them even when no tray shows the icon. Activation signals from
 * the icon reach TrayActivated, which shows the window on a left click and opens the menu on a
 * right click.
 */
#include "APIStuff.h"

#include <QCursor>
#include <QMenu>
#include <QWidget>

namespace lumbry {

TTrayIcon::TTrayIcon(QObject* parent) : QObject(parent) {
    connect(&icon_, &QSystemTrayIcon::activated, this, &TTrayIcon::TrayActivated);
}

void TTrayIcon::AddTrayIcon(QWidget* window, QMenu* menu, const QIcon& icon) {
    window_ = window;
    menu_ = menu;
    icon_.setIcon(icon);
    // Applies a tip set earlier by SetTrayTip, so setting the tip before adding the icon still
    // works.
    icon_.setToolTip(tip_);
    added_ = true;
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_.show();
}

void TTrayIcon::RemoveTrayIcon() {
    icon_.hide();
    added_ = false;
}

void TTrayIcon::SetTrayTip(const QString& text) {
    // Clipped to its first 127 characters, and kept even while the icon is hidden.
    tip_ = text.left(127);
    icon_.setToolTip(tip_);
}

void TTrayIcon::SetTrayIcon(const QIcon& picture) {
    if (!picture.isNull()) icon_.setIcon(picture);
}

void TTrayIcon::ShowTrayBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                                int timeoutMs) {
    balloonTitle_ = title.left(63);
    balloonText_ = text.left(255);
    // Counts every request, including those made before AddTrayIcon or while no tray shows the
    // icon.
    ++balloonCount_;
    if (added_ && icon_.isVisible()) icon_.showMessage(balloonTitle_, balloonText_, kind, timeoutMs);
}

void TTrayIcon::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Before AddTrayIcon there is no window, so every activation is ignored.
    if (window_ == nullptr) return;
    if (reason == QSystemTrayIcon::Trigger) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    } else if (reason == QSystemTrayIcon::Context && menu_ != nullptr) {
        menu_->popup(QCursor::pos());
    }
}

}  // namespace lumbry
