/*
 * Drives TForm1, the monitor window, with a shell script set as the ping program. The script
 * records its arguments and LC_ALL into args and prints whatever the test wrote into output.
 * measure starts one measurement and waits for the Measured signal, after which the labels, the
 * tray tip and the balloons are checked. Environment variables send config, runtime and registry
 * storage into a temporary folder, and SetUp sets the registry program name that TearDown clears.
 * Other tests cover a program that cannot start, a real loopback ping, tray and menu behaviour,
 * the autostart entry and the single-instance lock.
 */
#include "Form1.h"

#include <sys/stat.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "LumbryApp.h"
#include "ModalAnswer.h"
#include "platform/AutostartEntry.h"
#include "platform/InstanceLock.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

namespace lumbry {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stand-in for ping that prints a canned output and records how it was called.
class LumbryForm : public ::testing::Test {
protected:
    // Declared first so the folder exists before the ScopedEnv members below are built from it.
    sorrel::test::TempFolder dir;
    sorrel::test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
    sorrel::test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    // Registry writes, such as the autostart setting, land in the temporary folder rather than in
    // the user's own storage.
    sorrel::test::ScopedEnv registry{"SORREL_REGISTRY_DIR", dir.path().string()};
    std::string fakePing = dir / "fake-ping";

    void SetUp() override {
        sorrel::SetRegistryProgram("Lumbry");
        // The script writes each argument on its own line into args, appends the LC_ALL line, then
        // prints the output file; the measurement test compares args line by line.
        dir.write("fake-ping", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.File("args") +
                                   "'\necho \"LC_ALL=$LC_ALL\" >> '" + dir.File("args") + "'\ncat '" +
                                   dir.File("output") + "'\n");
        chmod(fakePing.c_str(), 0755);
        // Starts with empty output, which has no summary and therefore reads as no network.
        setOutput("");
    }
    void TearDown() override { sorrel::SetRegistryProgram(""); }

    void setOutput(const std::string& text) { dir.write("output", text); }

    TLumbryOptions options(const QString& program) {
        TLumbryOptions o;
        o.pingProgram = program;
        o.pingHost = "127.0.0.1";
        o.programPath = "/opt/lumbry dir/Lumbry";
        return o;
    }

    // Each call must start a measurement. It waits up to 20 s for one Measured signal and returns
    // that signal's first argument, or -1 when none came.
    static int measure(TForm1& form) {
        QSignalSpy spy(&form, &TForm1::Measured);
        EXPECT_TRUE(form.MeasureLatency());
        EXPECT_TRUE(spy.wait(20000));
        return spy.isEmpty() ? -1 : spy.takeFirst().at(0).toInt();
    }

    // A missing label yields a text that no expected value equals, so the check fails instead of
    // dereferencing null.
    static QString text(TForm1& form, const char* name) {
        auto* label = form.findChild<QLabel*>(name);
        return label == nullptr ? "<missing>" : label->text();
    }

    // Builds a summary with Minimum, Maximum and Average all equal to ms, in the form ParseLatency
    // reads directly.
    static std::string windowsSummary(int ms) {
        return "\nPing statistics for 127.0.0.1:\n    Minimum = " + std::to_string(ms) +
               "ms, Maximum = " + std::to_string(ms) + "ms, Average = " + std::to_string(ms) + "ms\n";
    }
};

TEST_F(LumbryForm, MeasurementFillsTheWindowAndTheTray) {
    TForm1 form(options(QString::fromStdString(fakePing)), true);
    struct Case {
        std::string output;
        int latency;
        const char* state;
        const char* level;
        const char* tip;
    } cases[] = {
        {"rtt min/avg/max/mdev = 20.1/23.2/25.0/1.0 ms\n", 23, "网络状态: 速度飞快", "畅通等级: 7级",
         "速度飞快"},
        {"rtt min/avg/max/mdev = 0.020/0.041/0.090/0.01 ms\n", 1, "网络状态: 速度飞快", "畅通等级: 7级",
         "速度飞快"},
        {windowsSummary(201), 201, "网络状态: 速度很慢", "畅通等级: 3级", "速度很慢"},
        {"connect: Network is unreachable\n", 0, "网络状态: 无网络", "网络断开", "请检查网络"},
        {windowsSummary(400), 400, "网络状态: 速度特特慢", "畅通等级: 1级", ">速度最慢"},
    };
    // One form serves all cases, so each case also shows that the labels are rewritten. 0.041 ms
    // reads as 1 and the fastest level, 201 gives level 3, unreachable output gives 0 and the
    // disconnected texts, and 400 falls into level 1.
    for (const Case& c : cases) {
        setOutput(c.output);
        EXPECT_EQ(measure(form), c.latency) << c.output;
        EXPECT_EQ(text(form, "Label5"), QString::fromUtf8(c.state));
        EXPECT_EQ(text(form, "Label8"), QString::fromUtf8(c.level));
        EXPECT_EQ(form.Tray().Tip(), QString::fromUtf8(c.tip));
        EXPECT_EQ(text(form, "Label7"), QString::fromStdString(AverageText(c.latency)));
        EXPECT_EQ(text(form, "Label6"), "测试状态: 自动监测中");
    }
    // By argument list, in the C locale, the host as one argument.
    EXPECT_EQ(readFile(dir / "args"), "-n\n-c\n4\n-W\n4\n--\n127.0.0.1\nLC_ALL=C\n");
}

TEST_F(LumbryForm, SlowWarningAndRecoveryBalloons) {
    TForm1 form(options(QString::fromStdString(fakePing)), true);
    // Balloon counts are compared against this starting value, not against zero.
    int before = form.Tray().BalloonCount();
    setOutput(windowsSummary(250));
    // Two slow readings of 250 ms stay below the three needed, so no balloon appears. The third
    // brings the slow warning, and the fourth adds nothing.
    for (int i = 0; i < 2; ++i)
        measure(form);
    EXPECT_EQ(form.Tray().BalloonCount(), before);
    measure(form);
    EXPECT_EQ(form.Tray().BalloonCount(), before + 1);
    EXPECT_EQ(form.Tray().BalloonTitle(), "提示");
    EXPECT_EQ(form.Tray().BalloonText(), "网络速度持续变慢!");
    measure(form);
    EXPECT_EQ(form.Tray().BalloonCount(), before + 1);
    setOutput("no reply\n");  // no network counts as good
    // Three readings of 0 count as good and bring the recovery balloon, the second balloon in all.
    for (int i = 0; i < 3; ++i)
        measure(form);
    EXPECT_EQ(form.Tray().BalloonCount(), before + 2);
    EXPECT_EQ(form.Tray().BalloonText(), "网络速度已恢复!");
}

TEST_F(LumbryForm, ProgramThatCannotStartIsNoNetwork) {
    // The program path does not exist, so starting fails; the reading is 0 and the output box
    // Text2 stays empty.
    TForm1 form(options(QString::fromStdString(dir / "no-such-ping")), true);
    EXPECT_EQ(measure(form), 0);
    EXPECT_EQ(text(form, "Label8"), "网络断开");
    EXPECT_TRUE(form.findChild<QPlainTextEdit*>("Text2")->toPlainText().isEmpty());
}

TEST_F(LumbryForm, RealPingOfLoopback) {
    // Runs the system ping against 127.0.0.1. A loopback reply should land between 1 and 50 ms and
    // give the fastest tray tip, and on failure Text2's content is printed.
    TForm1 form(options("ping"), true);
    int latency = measure(form);
    EXPECT_GE(latency, 1) << form.findChild<QPlainTextEdit*>("Text2")->toPlainText().toStdString();
    EXPECT_LE(latency, 50);
    EXPECT_EQ(form.Tray().Tip(), "速度飞快");
}

TEST_F(LumbryForm, StartCloseToTrayAndTrayClicks) {
    TForm1 form(options(QString::fromStdString(fakePing)), true);
    QSignalSpy measured(&form, &TForm1::Measured);
    // Start leaves the window hidden, adds the tray icon with a welcome balloon and begins
    // measuring; the wait confirms that one measurement arrives.
    form.Start();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.Tray().Added());
    EXPECT_EQ(form.Tray().BalloonTitle(), "Lumbry");
    EXPECT_EQ(form.Tray().BalloonText(), "网络速度的快慢在这里显示!");
    ASSERT_TRUE(measured.wait(20000));

    // A left click (Trigger) shows the window; closing it only hides it and keeps the tray icon.
    form.Tray().TrayActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(form.isVisible());
    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.Tray().Added());

    // A context click opens the popup menu, which is hidden again before its actions are listed as
    // objectName=text in order.
    form.Tray().TrayActivated(QSystemTrayIcon::Context);
    EXPECT_TRUE(form.PopupMenu()->isVisible());
    form.PopupMenu()->hide();
    QStringList names;
    for (QAction* action : form.PopupMenu()->actions())
        names << action->objectName() + "=" + action->text();
    EXPECT_EQ(names.join("|"), "show=&显示主窗口|autostart=&开机自启动|dd=|exit=&Exit退出");

    form.PopupMenu()->findChild<QAction*>("show")->trigger();
    EXPECT_TRUE(form.isVisible());
    // Exit, unlike close, both hides the window and removes the tray icon.
    form.PopupMenu()->findChild<QAction*>("exit")->trigger();
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Tray().Added());
}

TEST_F(LumbryForm, AutostartFollowsTheEntryAndReportsAFailedWrite) {
    {
        // With no entry on disk the action starts unchecked. Each trigger flips it, writes the
        // setting and creates or deletes the entry, and the third trigger leaves it on for the
        // second form.
        TForm1 form(options(QString::fromStdString(fakePing)), true);
        form.Start();
        auto* autostart = form.PopupMenu()->findChild<QAction*>("autostart");
        EXPECT_FALSE(autostart->isChecked());  // no entry, whatever the setting says
        autostart->trigger();
        EXPECT_TRUE(autostart->isChecked());
        EXPECT_EQ(ReadAutostartSetting(), "1");
        std::string entry = readFile(sorrel::AutostartEntryPath("Lumbry"));
        // The Exec line quotes programPath because the path contains a space.
        EXPECT_NE(entry.find("Exec=\"/opt/lumbry dir/Lumbry\"\n"), std::string::npos) << entry;
        autostart->trigger();
        EXPECT_FALSE(autostart->isChecked());
        EXPECT_EQ(ReadAutostartSetting(), "0");
        EXPECT_FALSE(sorrel::AutostartEntryExists("Lumbry"));
        autostart->trigger();
    }
    {
        TForm1 form(options(QString::fromStdString(fakePing)), true);
        form.Start();
        auto* autostart = form.PopupMenu()->findChild<QAction*>("autostart");
        // The new form finds the entry left by the first, so the action starts checked; the next
        // trigger turns it off.
        EXPECT_TRUE(autostart->isChecked());
        autostart->trigger();
        // The entry's folder becomes a file: the next write fails, and says so.
        std::filesystem::remove_all(dir / "config/autostart");
        dir.write("config/autostart", "");
        // Collects the modal message boxes' titles and texts so that the failure message can be
        // checked.
        sorrel::test::TModalAnswer answer;
        // Turning autostart on now fails to write the entry, so the action stays unchecked and
        // exactly one message reports the failure.
        autostart->trigger();
        EXPECT_FALSE(autostart->isChecked());
        ASSERT_EQ(answer.texts.size(), 1);
        EXPECT_TRUE(answer.texts[0].startsWith("开机自启动设置失败")) << answer.texts[0].toStdString();
        EXPECT_EQ(answer.titles[0], "Lumbry提示");
    }
}

TEST_F(LumbryForm, SecondInstanceSaysSoAndEnds) {
    sorrel::TInstanceLock first;
    // Holding the lock first makes RunLumbry meet an existing instance: it shows one message,
    // returns 0 and leaves this lock held.
    ASSERT_TRUE(first.Acquire("Lumbry"));
    sorrel::test::TModalAnswer answer;
    EXPECT_EQ(RunLumbry(), 0);
    ASSERT_EQ(answer.texts.size(), 1);
    EXPECT_EQ(answer.texts[0], "Lumbry已经打开");
    EXPECT_EQ(answer.titles[0], "Lumbry提示");
    EXPECT_TRUE(first.Held());
}

}  // namespace
}  // namespace lumbry
