// Lumbry's window: the details frame the measurement rewrites, the speed-test and about links, the
// hidden command and output boxes, the 60-second timer, the tray icon and its menu. Closing hides the
// window while the close flag is set (there is a tray to come back through); "Exit" ends the program.
// A measurement runs ping without blocking the window; a request while one runs is ignored.
// GUI thread only.
#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>

#include "APIStuff.h"
#include "CommandRunner.h"
#include "LatencyLevels.h"
#include "LumbrySettings.h"

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMouseEvent;
class QPlainTextEdit;
class QTimer;

namespace lumbry {

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // trayAvailable: whether a tray host can show the icon; without one, closing ends the program.
    TForm1(TLumbryOptions options, bool trayAvailable);
    ~TForm1() override;

    // Window load after the single-instance check: command line, tray icon, welcome balloon, the
    // autostart menu state, the first measurement, the timer.
    void Start();
    // One measurement; false when one is already running.
    bool MeasureLatency();

    TTrayIcon& Tray() { return tray_; }
    QMenu* PopupMenu() const { return popmenu_; }
    // Replaced by tests; opens the maker's page in the browser by default.
    std::function<void(const QString&)> OnOpenUrl;

signals:
    void Measured(int latencyMs);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void buildControls();
    void buildMenu();
    void measurementDone();
    void toggleAutostart(bool nowChecked);
    void exitProgram();
    void showError(const QString& text);

    TLumbryOptions options_;
    bool trayAvailable_;
    bool closeFlag_ = false;
    TWarningRule warning_;
    TTrayIcon tray_;
    TCommandRunner runner_;
    QIcon pictures_[12];

    QGroupBox* frame1_ = nullptr;
    QGroupBox* frame2_ = nullptr;
    QLabel *label1_ = nullptr, *label2_ = nullptr, *label4_ = nullptr, *label5_ = nullptr, *label6_ = nullptr,
           *label7_ = nullptr, *label8_ = nullptr;
    QLabel *image8_ = nullptr, *image9_ = nullptr, *image10_ = nullptr;
    QLineEdit* text1_ = nullptr;
    QPlainTextEdit* text2_ = nullptr;
    QTimer* timer1_ = nullptr;
    QMenu* popmenu_ = nullptr;
    QAction* autostart_ = nullptr;
};

}  // namespace lumbry
