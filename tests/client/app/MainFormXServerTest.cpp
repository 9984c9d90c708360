// The main window under a real X server and window manager (Xvfb and openbox, started by the test on a
// display of its own): a window a person opens from the maximised main window comes up on top of it,
// with the focus, as the window manager stacks and focuses them. The offscreen tests cannot see this:
// there the stacking and the focus are Qt's own.
//
// The test's process runs the offscreen platform, so it starts the X server and the window manager,
// then runs itself again on that display (SORREL_TEST_X_DISPLAY set) for the window part, where the
// clicks and keys go through the X server (xdotool), as a person's do. Without Xvfb, openbox, xprop or
// xdotool on the machine the test is skipped.
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/DataModulefrm.h"
#include "client/MainForm.h"
#include "client/MainFormViews.h"
#include "client/Sharefrm.h"
#include "client/app/DMClientCommands.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDisplayVariable = "SORREL_TEST_X_DISPLAY";

// In the second run the platform is the X server's, chosen before the application starts.
struct TXPlatform {
    TXPlatform() {
        if (const char* display = std::getenv(kDisplayVariable)) {
            ::setenv("DISPLAY", display, 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
};
const TXPlatform gPlatform;

bool onPath(const std::string& program) {
    return test::RunProgram({"sh", "-c", "command -v " + program}) == 0;
}

// What `xprop -root` says of a property: the window ids it lists, in order.
std::vector<unsigned long> rootWindows(const std::string& display, const char* property,
                                       const fs::path& log) {
    fs::remove(log);
    test::RunProgram({"env", "DISPLAY=" + display, "xprop", "-root", property}, log);
    const std::string text = test::ReadFile(log);
    std::vector<unsigned long> ids;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        ids.push_back(std::strtoul(text.c_str() + at, nullptr, 16));
    return ids;
}

// Real input through the X server (XTest): the window manager sees its times, as a person's. The
// window's loop runs meanwhile, as it does while a person clicks.
void xdotool(const std::string& display, const std::vector<std::string>& args) {
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    run.setProcessEnvironment(environment);
    QStringList arguments;
    for (const std::string& arg : args)
        arguments << QString::fromStdString(arg);
    run.start("xdotool", arguments);
    ASSERT_TRUE(run.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.state() == QProcess::NotRunning; }, 20000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
}

// The pointer over a widget's middle, placed relative to its top-level window wherever the window
// manager put that.
std::vector<std::string> pointAt(QWidget* widget) {
    QWidget* window = widget->window();
    const QPoint at = widget->mapTo(window, widget->rect().center());
    return {
        "mousemove",           "--sync", "--window", std::to_string(window->winId()), std::to_string(at.x()),
        std::to_string(at.y())};
}

// The window part, on the X server.
void openShareManagerOverTheMaximisedWindow() {
    const std::string display = std::getenv(kDisplayVariable);
    test::TempFolder dir;
    TDMConfig config;
    config.DataDir = dir.path().string();
    config.StartNetWatcher = false;
    TDM dm(config);
    dm.SystemParam().AutoStopSrv = false;
    TDMClientCommands commands(dm);
    TSorrelMainForm form(commands, dm.SystemParam(), nullptr);
    form.TrayAvailable = [] { return true; };
    form.AttachViews(dm)->PausePoll();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // Maximised as a person does it: the window manager then holds the state.
    auto* maximise = form.findChild<QPushButton*>("btnMax");
    std::vector<std::string> click = pointAt(maximise);
    click.insert(click.end(), {"click", "1"});
    xdotool(display, click);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.windowState().testFlag(Qt::WindowMaximized); }, 10000));
    // Used for a while: clicks in the list.
    QWidget* list = form.Views()->DownloadingList()->viewport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 10000));
    click = pointAt(list);
    click.insert(click.end(), {"click", "--repeat", "3", "--delay", "300", "1"});
    xdotool(display, click);
    QTest::qWait(100);

    // Shift+Ctrl and a double click on the title bring up the share manager.
    auto* title = form.findChild<QLabel*>("lblTitle");
    ASSERT_NE(title, nullptr);
    click = pointAt(title);
    click.insert(click.end(), {"keydown", "shift", "keydown", "ctrl", "click", "--repeat", "2", "--delay",
                               "80", "1", "keyup", "ctrl", "keyup", "shift"});
    xdotool(display, click);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Views()->ShareForm() != nullptr; }, 10000));
    TShareForm* share = form.Views()->ShareForm();
    EXPECT_TRUE(QTest::qWaitForWindowActive(share, 10000));
    // The window manager's own view: the share manager is the active window and the top of the stack.
    const fs::path log = dir.path() / "xprop.txt";
    const unsigned long shareId = share->winId();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto active = rootWindows(display, "_NET_ACTIVE_WINDOW", log);
            const auto stacking = rootWindows(display, "_NET_CLIENT_LIST_STACKING", log);
            return !active.empty() && active.front() == shareId && !stacking.empty() &&
                   stacking.back() == shareId;
        },
        10000))
        << test::ReadFile(log);
    EXPECT_TRUE(form.windowState().testFlag(Qt::WindowMaximized));
}

TEST(MainFormXServer, AWindowOpenedFromTheMaximisedMainWindowIsOnTopWithTheFocus) {
    if (std::getenv(kDisplayVariable) != nullptr) return openShareManagerOverTheMaximisedWindow();
    if (!onPath("Xvfb") || !onPath("openbox") || !onPath("xprop") || !onPath("xdotool"))
        GTEST_SKIP() << "needs Xvfb, openbox, xprop and xdotool";

    test::TempFolder dir;
    // A display number nobody holds.
    int number = 100 + ::getpid() % 800;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string display = ":" + std::to_string(number);
    test::ChildProcess xserver({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                               dir.path() / "xvfb.log");
    ASSERT_TRUE(test::PollUntil([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, 20s))
        << test::ReadFile(dir.path() / "xvfb.log");
    test::ChildProcess manager({"env", "DISPLAY=" + display, "openbox", "--sm-disable"},
                               dir.path() / "openbox.log");
    const fs::path probe = dir.path() / "wm.txt";
    ASSERT_TRUE(test::PollUntil(
        [&] { return !rootWindows(display, "_NET_SUPPORTING_WM_CHECK", probe).empty(); }, 20s))
        << test::ReadFile(dir.path() / "openbox.log");

    const fs::path log = dir.path() / "windows.log";
    // The X platform's session-bus library keeps a buffer to the end of the process: not ours to free.
    const fs::path suppressions = dir.path() / "lsan.supp";
    test::WriteFile(suppressions, "leak:libdbus-1.so\n");
    const int status = test::RunProgram(
        {"env", std::string(kDisplayVariable) + "=" + display,
         "LSAN_OPTIONS=suppressions=" + suppressions.string(), fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=MainFormXServer.AWindowOpenedFromTheMaximisedMainWindowIsOnTopWithTheFocus"},
        log);
    EXPECT_EQ(status, 0) << test::ReadFile(log);
}

}  // namespace
}  // namespace sorrel
