// The main window's size and state on a desktop larger than its first size (a 1600x1000 offscreen
// screen, set before the application starts): a window started maximised restores to the size a normal
// start gives it, the maximised state outlives the window manager dropping it from a hidden window and
// is saved, the normal size comes back after a maximise, and the share manager a person asks for comes
// up over the main window with the focus.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "common/SystemOptionUnit.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

// The offscreen platform reads its screens from a file named in the platform's name; the file goes
// when the program ends.
struct TBigDesktop {
    TBigDesktop()
        : file(fs::temp_directory_path() / ("sorrel-desktop-" + std::to_string(::getpid()) + ".json")) {
        std::ofstream(file) << R"({"screens":[{"name":"big","x":0,"y":0,"width":1600,"height":1000,)"
                               R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file.string()).c_str(), 1);
    }
    ~TBigDesktop() {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    fs::path file;
};
const TBigDesktop gDesktop;

void drain() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

class MainFormWindowStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TDMConfig config;
        config.DataDir = dir_.path().string();
        config.StartNetWatcher = false;
        dm_ = std::make_unique<TDM>(config);
        ASSERT_TRUE(dm_->BindError().empty()) << dm_->BindError();
        dm_->SystemParam().AutoStopSrv = false;
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        ASSERT_GE(screen->availableGeometry().width(), 1600);
    }
    // A main window with its views, shown; nothing is asked of the service (there is none).
    std::unique_ptr<TSorrelMainForm> open() {
        auto form = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        form->TrayAvailable = [] { return true; };
        form->AttachViews(*dm_)->PausePoll();
        form->show();
        drain();
        return form;
    }
    static QPushButton* button(TSorrelMainForm& form, const char* name) {
        return form.findChild<QPushButton*>(name);
    }

    test::TempFolder dir_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
};

TEST_F(MainFormWindowStateTest, AWindowStartedMaximisedRestoresToTheSizeOfANormalStart) {
    QSize normalStart;
    {
        auto form = open();
        normalStart = form->size();
        EXPECT_LE(form->Views()->ColumnsShortfall(), 0);
    }
    // The first size shows every column, which 800 pixels do not.
    ASSERT_GT(normalStart.width(), 800);
    dm_->SystemParam().WindowStatus = 2;
    auto form = open();
    ASSERT_TRUE(form->isMaximized());
    QTest::mouseClick(button(*form, "btnRestore"), Qt::LeftButton);
    drain();
    EXPECT_FALSE(form->isMaximized());
    EXPECT_EQ(form->size(), normalStart);
    EXPECT_LE(form->Views()->ColumnsShortfall(), 0);
}

TEST_F(MainFormWindowStateTest, TheMaximisedStateOutlivesAHiddenWindowAndIsSavedApartFromTheNormalSize) {
    auto form = open();
    const QRect normal = form->geometry();
    QTest::mouseClick(button(*form, "btnMax"), Qt::LeftButton);
    drain();
    ASSERT_TRUE(form->isMaximized());
    // To the tray; meanwhile the window manager drops the state of the unmapped window.
    emit form->TrayIcon().activated(QSystemTrayIcon::Trigger);
    drain();
    ASSERT_FALSE(form->isVisible());
    form->setWindowState(Qt::WindowNoState);
    drain();
    emit form->TrayIcon().activated(QSystemTrayIcon::Trigger);
    drain();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMaximized());
    EXPECT_FALSE(button(*form, "btnRestore")->isHidden());
    // Restored: the normal size and place it had before.
    QTest::mouseClick(button(*form, "btnRestore"), Qt::LeftButton);
    drain();
    EXPECT_EQ(form->geometry(), normal);
    // Maximised again and ended: saved as maximised.
    QTest::mouseClick(button(*form, "btnMax"), Qt::LeftButton);
    drain();
    form.reset();
    EXPECT_EQ(dm_->SystemParam().WindowStatus.load(), 2);
}

// What the window manager reports of a window, as it reaches the window: the window takes the state,
// and hears of it as a change that came from outside.
void reportedByTheWindowManager(QWidget& window, Qt::WindowStates state) {
    struct TQuiet : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            return event->type() == QEvent::WindowStateChange;
        }
    } quiet;
    const Qt::WindowStates before = window.windowState();
    window.installEventFilter(&quiet);
    window.setWindowState(state);
    window.removeEventFilter(&quiet);
    QWindowStateChangeEvent change(before);
    QSpontaneKeyEvent::setSpontaneous(&change);
    // Handed on as the platform hands it (sendEvent would make it the window's own).
    QApplication::instance()->notify(&window, &change);
    // The platform's own echo of the state set here, which says nothing new.
    drain();
}

// Without a tray host, hiding minimises. The platform takes the maximised state off before it asks for
// the minimised one, and a window manager may report the normal state in between: that passage is no
// choice of the person's, so the window comes back maximised and is saved so.
TEST_F(MainFormWindowStateTest, AMaximisedWindowMinimisedWithoutATrayComesBackMaximised) {
    auto form = open();
    form->TrayAvailable = [] { return false; };
    QTest::mouseClick(button(*form, "btnMax"), Qt::LeftButton);
    drain();
    reportedByTheWindowManager(*form, Qt::WindowMaximized);
    ASSERT_TRUE(form->isMaximized());
    QAction* showHide = form->TrayMenu().findChild<QAction*>("actShowHideMainForm");
    ASSERT_NE(showHide, nullptr);
    showHide->trigger();
    drain();
    ASSERT_TRUE(form->isMinimized());
    reportedByTheWindowManager(*form, Qt::WindowNoState);
    reportedByTheWindowManager(*form, Qt::WindowMinimized | Qt::WindowMaximized);
    showHide->trigger();
    drain();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(form->isMaximized());
    EXPECT_FALSE(button(*form, "btnRestore")->isHidden());
    form.reset();
    EXPECT_EQ(dm_->SystemParam().WindowStatus.load(), 2);
}

TEST_F(MainFormWindowStateTest, TheShareManagerComesUpOverTheMaximisedMainWindowWithTheFocus) {
    auto form = open();
    QTest::mouseClick(button(*form, "btnMax"), Qt::LeftButton);
    drain();
    ASSERT_TRUE(form->isMaximized());
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    auto* title = form->findChild<QLabel*>("lblTitle");
    ASSERT_NE(title, nullptr);
    QTest::mouseDClick(title->parentWidget(), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
                       title->geometry().center());
    TShareForm* share = form->Views()->ShareForm();
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(share->isVisible());
    // Kept above its main window by the window manager, and active.
    ASSERT_NE(share->windowHandle(), nullptr);
    EXPECT_EQ(share->windowHandle()->transientParent(), form->windowHandle());
    EXPECT_TRUE(QTest::qWaitForWindowActive(share));
    EXPECT_TRUE(form->isMaximized());
}

}  // namespace
}  // namespace sorrel
