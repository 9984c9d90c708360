// The tray icon: its picture, tip and balloons, a left click that shows the window and a right click
// that opens the tray menu at the mouse. Without a tray host (offscreen, a bare X server) the icon is
// simply not shown; the calls still keep the state, so the program runs the same. GUI thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;
class QWidget;

namespace lumbry {

class TTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TTrayIcon(QObject* parent = nullptr);

    void AddTrayIcon(QWidget* window, QMenu* menu, const QIcon& icon);
    void RemoveTrayIcon();
    void SetTrayTip(const QString& text);
    void SetTrayIcon(const QIcon& picture);
    void ShowTrayBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                         int timeoutMs);

    // What a click on the icon does (also the entry point for tests).
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);

    bool Added() const { return added_; }
    QString Tip() const { return tip_; }
    QString BalloonTitle() const { return balloonTitle_; }
    QString BalloonText() const { return balloonText_; }
    int BalloonCount() const { return balloonCount_; }
    QIcon Icon() const { return icon_.icon(); }

private:
    QSystemTrayIcon icon_;
    QWidget* window_ = nullptr;
    QMenu* menu_ = nullptr;
    bool added_ = false;
    QString tip_, balloonTitle_, balloonText_;
    int balloonCount_ = 0;
};

}  // namespace lumbry
