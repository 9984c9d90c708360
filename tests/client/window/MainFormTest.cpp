/*
 * Tests how the main window handles messages from other instances (copied link text, shared-memory
 * task hand-offs, close, restore and show messages). They also cover its close and minimise rules
 * driven by the settings, its tray and system menus, and the geometry rules of its frame. The
 * fixture wires the window to TRecordingCommands, which logs every call the window makes. It also
 * opens a shared block under a per-process name, which the destructor unlinks. Work the window
 * posts for later runs only when drain() processes events, so tests check state both before and
 * after it. TModalHand answers the modal dialogs that a blocking close() opens by polling from
 * inside the dialog's event loop.
 */
#include "client/window/MainForm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <functional>

#include <gtest/gtest.h>

#include "client/channel/MainFormMessages.h"
#include "platform/IniFile.h"
#include "support/EventWatch.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

// The command module as the window sees it, recording what it was asked, in order.
class TRecordingCommands : public IClientCommands {
public:
    // Always reports success, so FormCreate goes on to the hand-off work.
    bool RegisterClient() override {
        calls.push_back("register");
        return true;
    }
    // Records the URL and the whole parameter, then reports addResult through done at once. The
    // window's follow-up, such as showing a page, therefore runs inside this call.
    void AddDownTask(const TDownTaskParam& param, std::function<void(bool)> done) override {
        calls.push_back("add " + param.MainUrl);
        params.push_back(param);
        if (done) done(addResult);
    }
    void ShowBatchDialog(const std::vector<std::string>& items) override {
        calls.push_back("batch " + std::to_string(items.size()));
        batch = items;
    }
    // Answers at once with the preset count, which decides whether a close asks the running-tasks
    // question.
    void AskRunningCount(std::function<void(int)> answered) override { answered(running); }
    void StopService() override { calls.push_back("stop"); }

    std::vector<std::string> calls;
    std::vector<TDownTaskParam> params;
    std::vector<std::string> batch;
    int running = 0;
    bool addResult = true;
};

// Answers the next modal window with a function, once; gives up at its deadline.
class TModalHand : public QObject {
public:
    // The 10 s deadline and the 5 ms poll both run from the event loop, so the hand still acts
    // while a modal dialog's own loop blocks the test.
    explicit TModalHand(std::function<void(QWidget*)> act) : act_(std::move(act)), deadline_(10000) {
        connect(&poll_, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // After the deadline the poll is stopped, but this tick still acts if a modal window
            // is already visible.
            if (deadline_.hasExpired()) poll_.stop();
            if (modal == nullptr || !modal->isVisible()) return;
            // The poll stops before act_ runs, so a dialog that stays open is not answered a
            // second time.
            poll_.stop();
            ++answered;
            act_(modal);
        });
        poll_.start(5);
    }
    int answered = 0;

private:
    std::function<void(QWidget*)> act_;
    QDeadlineTimer deadline_;
    QTimer poll_;
};

// Builds a WM_COPYDATA payload from raw UTF-16 code units in host byte order, two bytes each, plus
// a two-byte zero by default. For example, u"ab" gives 4 bytes of text and 6 bytes in all.
TInstanceMessage copyDataOf(const std::u16string& text, bool withZero = true) {
    TInstanceMessage m;
    m.Msg = WM_COPYDATA;
    m.Data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    if (withZero) m.Data.append(2, '\0');
    return m;
}

// Several rounds of event processing give queued steps a turn, including ones the window posts
// while handling an earlier one.
void drain() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

using test::TEventWatch;

class MainFormTest : public ::testing::Test {
protected:
    MainFormTest() {
        // The block is opened before the form is made, because the form is given its address.
        block.Open(blockName);
        form = std::make_unique<TSorrelMainForm>(commands, settings, &block);
        // The desktop has a tray unless a test says otherwise.
        form->TrayAvailable = [] { return true; };
        quits = 0;
        // Counts quit requests, so tests can tell hiding from ending.
        QObject::connect(form.get(), &TSorrelMainForm::QuitRequested, [this] { ++quits; });
    }
    ~MainFormTest() override {
        form.reset();
        // Unlinks the shared-memory name, so the next test's Open starts from a fresh block.
        shm_unlink(blockName.c_str());
    }
    void writeTask(const std::string& url, uint8_t delivery) {
        TDownTaskParam param;
        param.MainUrl = url;
        // Writes kind 1 with the given delivery byte. The hash text is one the decoder rejects,
        // which the hand-off test checks.
        ASSERT_TRUE(WriteSharedPayload(block.Data(), 1, delivery, EncodeSharedTask(param, "bad hash")));
    }

    test::TempFolder dir;
    // The process id in the name keeps test runs in separate processes from sharing a block.
    std::string blockName = "/sorrel-test-form-" + std::to_string(getpid());
    TSystemParam settings{dir / "Syscfg.ini", TSettingsOwner::Client};
    TRecordingCommands commands;
    TSharedTaskMemory block;
    std::unique_ptr<TSorrelMainForm> form;
    int quits = 0;
};

TEST_F(MainFormTest, CopyDataIsAnsweredBeforeTheTaskIsAddedAndKeepsItsCase) {
    form->show();
    // Spaces, tabs and the newline around the link are trimmed, and the case of "Sorrel" is kept.
    // The answer is 1.
    EXPECT_EQ(form->HandleMessage(copyDataOf(u"  \tSorrel://File|A B.bin|10|Hash \n")), 1);
    // Returning 1 while the task is still unadded shows the sender is answered before the work,
    // which runs only on drain.
    EXPECT_TRUE(commands.params.empty());  // the sender has its answer first
    drain();
    ASSERT_EQ(commands.params.size(), 1u);
    EXPECT_EQ(commands.params[0].MainUrl, "Sorrel://File|A B.bin|10|Hash");

    struct Case {
        TInstanceMessage message;
        const char* why;
    } ignored[] = {{copyDataOf(u"http://127.0.0.1/file.zip"), "no link"},
                   {copyDataOf(u"sorrel:/x"), "no link"},
                   {[] {
                        TInstanceMessage m = copyDataOf(u"sorrel://odd");
                        // Dropping one byte leaves an odd byte count, which is not a whole number
                        // of UTF-16 units.
                        m.Data.pop_back();
                        return m;
                    }(),
                    "odd byte count"}};
    for (const Case& c : ignored) {
        EXPECT_EQ(form->HandleMessage(c.message), 0) << c.why;
    }
    // A text without its terminating zero is read by its length.
    EXPECT_EQ(form->HandleMessage(copyDataOf(u"xsorrel://y", false)), 1);
    drain();
    ASSERT_EQ(commands.params.size(), 2u);
    EXPECT_EQ(commands.params[1].MainUrl, "xsorrel://y");
}

TEST_F(MainFormTest, AWaitingHandOffIsTakenAfterRegisteringAndReleasesTheBlock) {
    // Delivery byte 0 leaves the task in the block for the second stage.
    writeTask("sorrel://waiting", 0);
    form->FormCreate({QStringLiteral("-m"), QStringLiteral("sorrel://arg")});
    EXPECT_EQ(block.Kind(), 0);  // released before the second stage
    // The block now carries this process's id, which WM_RESTORE_INSTANCE is later compared
    // against.
    EXPECT_EQ(block.WindowHandle(), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(form->HandOffInProgress());
    drain();
    EXPECT_FALSE(form->HandOffInProgress());
    // Order: registration first, then the link from the command line, then the task waiting in the
    // block.
    ASSERT_EQ(commands.calls.size(), 3u);
    EXPECT_EQ(commands.calls[0], "register");
    EXPECT_EQ(commands.calls[1], "add sorrel://arg");
    EXPECT_EQ(commands.calls[2], "add sorrel://waiting");
    EXPECT_EQ(form->RecentUrls, QStringLiteral("sorrel://waiting"));
    // A hash text the decoder rejects leaves the task's hash at its default value.
    EXPECT_EQ(commands.params.back().SHA1Hash, TSHA1Digest{});  // "bad hash" is no hash
}

TEST_F(MainFormTest, DeliveryByteDecidesTheSecondStage) {
    TInstanceMessage notice;
    notice.Msg = WM_SHARED_TASK;
    // Sent: done before the first stage returns.
    writeTask("sorrel://sent", 1);
    // Delivery 1 adds the task inside the first stage, with no drain needed.
    EXPECT_EQ(form->HandleMessage(notice), 1);
    ASSERT_EQ(commands.params.size(), 1u);
    EXPECT_FALSE(form->HandOffInProgress());
    // Any other value: no second stage, the copy goes and the flag is cleared.
    writeTask("sorrel://odd", 7);
    EXPECT_EQ(form->HandleMessage(notice), 1);
    drain();
    EXPECT_EQ(commands.params.size(), 1u);
    EXPECT_FALSE(form->HandOffInProgress());
    EXPECT_EQ(block.Kind(), 0);
    // A second stage from outside (a pointer in lParam) is not taken.
    writeTask("sorrel://outside", 0);
    // A nonzero lParam marks a second stage from outside. It is refused and the block keeps kind
    // 1.
    notice.LParam = 0x1234;
    EXPECT_EQ(form->HandleMessage(notice), 1);
    drain();
    EXPECT_EQ(commands.params.size(), 1u);
    EXPECT_EQ(block.Kind(), 1);
}

TEST_F(MainFormTest, PayloadLengthBoundsOfTheBlock) {
    TInstanceMessage notice;
    notice.Msg = WM_SHARED_TASK;
    // The batch dialog ends up with three items for this one-entry batch.
    TSharedBatch batch{"http://127.0.0.1/page", {{"http://127.0.0.1/a", "a"}}};
    std::string payload = EncodeSharedBatch(batch);
    // The payload is padded with zeros up to the maximum length. The padding lies inside the
    // recorded length but is not read as data.
    payload.resize(kSharedTaskPayloadMax, '\0');  // trailing bytes inside the length are not read
    ASSERT_TRUE(WriteSharedPayload(block.Data(), 2, 1, payload));
    form->HandleMessage(notice);
    EXPECT_EQ(commands.batch.size(), 3u);
    EXPECT_EQ(block.Kind(), 0);
    for (int32_t length : {0, kSharedTaskPayloadMax + 1}) {
        // Byte 4 holds the kind and bytes 6 to 9 hold the payload length, lowest byte first. For
        // kSharedTaskPayloadMax + 1 they are that value shifted right by 0, 8, 16 and 24.
        block.Data()[4] = 2;
        for (int i = 0; i < 4; ++i)
            block.Data()[6 + i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
        form->HandleMessage(notice);
        // Both a zero length and one past the maximum leave the block at kind 2, and the batch
        // list keeps its three items.
        EXPECT_EQ(block.Kind(), 2) << length;  // untouched, notice ignored
    }
    EXPECT_EQ(commands.batch.size(), 3u);
}

TEST_F(MainFormTest, CloseSettingHidesAsksOrCloses) {
    // 0: hidden to the tray, first time with the balloon, which is then switched off in the settings.
    settings.CloseType = 0;
    form->show();
    EXPECT_FALSE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->LastBalloonText, QStringLiteral("系统已最小化至系统图标栏，点击图标显示窗口．"));
    EXPECT_EQ(form->LastBalloonTitle, QStringLiteral("VarroSorrel"));
    // After the first balloon, MiniTip is saved as 0, so later hides show none.
    EXPECT_EQ(TIniFile(dir / "Syscfg.ini").ReadString("AppConfig", "MiniTip", "1"), "0");
    form->LastBalloonText.clear();
    // RestoreApp shows the window again, so each part of the test starts from a visible window.
    form->RestoreApp();
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->LastBalloonText.isEmpty());  // only once

    // 1: the question; the tray choice with "don't ask" makes later closes hide silently.
    settings.CloseType = 1;
    form->RestoreApp();
    // The hand is set up before close(), because close() blocks inside the question dialog.
    TModalHand hand([](QWidget* modal) {
        ASSERT_EQ(modal->objectName(), "frmCloseQuestion");
        EXPECT_EQ(modal->windowTitle(), QStringLiteral("关闭设置"));
        EXPECT_TRUE(modal->findChild<QRadioButton*>("rbTray")->isChecked());
        modal->findChild<QCheckBox*>("chkDontAsk")->setChecked(true);
        modal->findChild<QPushButton*>("btnOK")->click();
    });
    EXPECT_FALSE(form->close());
    EXPECT_EQ(hand.answered, 1);
    EXPECT_FALSE(form->isVisible());
    // The tray choice with "don't ask" rewrites CloseType to 0, both in memory and in NormalSet.
    EXPECT_EQ(settings.CloseType.load(), 0);
    EXPECT_EQ(TIniFile(dir / "Syscfg.ini").ReadString("NormalSet", "CloseType", ""), "0");

    // 1 again, exit choice: closes.
    settings.CloseType = 1;
    form->RestoreApp();
    TModalHand exitHand([](QWidget* modal) {
        modal->findChild<QRadioButton*>("rbExit")->setChecked(true);
        modal->findChild<QPushButton*>("btnOK")->click();
    });
    EXPECT_TRUE(form->close());
    // Without the tick, the exit choice leaves CloseType at 1.
    EXPECT_EQ(settings.CloseType.load(), 1);  // box not ticked
    // The exit path emits QuitRequested exactly once.
    EXPECT_EQ(quits, 1);

    // 2: closes at once.
    settings.CloseType = 2;
    form->RestoreApp();
    EXPECT_TRUE(form->close());
}

TEST_F(MainFormTest, RunningTasksQuestionKeepsOrSwitchesOffItsSetting) {
    // CloseType 2 skips the close question, so only the running-tasks question can appear.
    settings.CloseType = 2;
    commands.running = 2;
    struct Case {
        bool tick;
        QMessageBox::StandardButton press;
        bool closes;
        bool settingAfter;
    } cases[] = {{true, QMessageBox::Cancel, false, true}, {true, QMessageBox::Ok, true, false}};
    for (const Case& c : cases) {
        settings.ExitDownloading = true;
        form->RestoreApp();
        QString text;
        TModalHand hand([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            text = box->text();
            box->checkBox()->setChecked(c.tick);
            box->button(c.press)->click();
        });
        EXPECT_EQ(form->close(), c.closes);
        EXPECT_EQ(text, QStringLiteral("有任务在运行，您确定要退出吗？"));
        EXPECT_EQ(settings.ExitDownloading.load(), c.settingAfter);
        // The default passed to ReadBool is the opposite of the expected value, so a key that was
        // never written fails the check.
        EXPECT_EQ(TIniFile(dir / "Syscfg.ini").ReadBool("ConfirmSet", "ExitDownloading", !c.settingAfter),
                  c.settingAfter);
    }
}

TEST_F(MainFormTest, CloseNowMessageAndExitCommandPassTheSettings) {
    settings.CloseType = 0;
    commands.running = 3;
    settings.ExitDownloading = false;
    form->show();
    // A normal close message follows the setting: hidden, not ended.
    TInstanceMessage close;
    close.Msg = WM_CLOSE;
    // WM_CLOSE takes the same CloseType path as close(), so here it hides.
    form->HandleMessage(close);
    drain();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(quits, 0);

    // The tray's exit entry: no close setting.
    form->RestoreApp();
    // The tray's exit entry ends the program even with CloseType 0 and three tasks running, since
    // ExitDownloading is false.
    form->TrayMenu().findChild<QAction*>("actExit")->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(quits, 1);

    // Low words 10 and 10: ends at once, no setting and no question, though tasks run.
    quits = 0;
    settings.ExitDownloading = true;
    form->RestoreApp();
    // WParam's high word 1 is ignored; low word 10 together with LParam 10 asks for an immediate
    // end.
    close.WParam = 0x0001000A;  // only the low words count
    close.LParam = 10;
    form->HandleMessage(close);
    drain();
    EXPECT_FALSE(form->isVisible());
    EXPECT_GE(quits, 1);
    // No modal window may be left open by the immediate end.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFormTest, TrayEntryTogglesAndRestoreNeedsThisProcess) {
    form->show();
    QAction* toggle = form->TrayMenu().findChild<QAction*>("actShowHideMainForm");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("显示/隐藏主窗口(&H)"));
    EXPECT_TRUE(toggle->isChecked());
    toggle->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(toggle->isChecked());
    toggle->trigger();
    EXPECT_TRUE(form->isVisible());

    form->hide();
    TInstanceMessage restore;
    restore.Msg = WM_RESTORE_INSTANCE;
    // An id that is not this process's is ignored, and the window stays hidden.
    restore.WParam = static_cast<uint64_t>(getpid()) + 1;
    form->HandleMessage(restore);
    EXPECT_FALSE(form->isVisible());
    restore.WParam = static_cast<uint64_t>(getpid());
    form->HandleMessage(restore);
    EXPECT_TRUE(form->isVisible());
    // A hidden window stays hidden on the show message.
    form->hide();
    TInstanceMessage show;
    show.Msg = WM_SHOW_MAIN_WINDOW;
    // WM_SHOW_MAIN_WINDOW leaves a hidden window hidden; only the restore path brings it back.
    form->HandleMessage(show);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainFormTest, SystemMenuFollowsTheWindowState) {
    form->show();
    auto enabled = [&](const char* name) {
        return form->SystemMenu().findChild<QAction*>(name)->isEnabled();
    };
    // PrepareSystemMenu sets the enabled states from the current window state, so it is called
    // again after maximising.
    form->PrepareSystemMenu();
    EXPECT_FALSE(enabled("scRestore"));
    EXPECT_TRUE(enabled("scMove"));
    EXPECT_TRUE(enabled("scMaximize"));
    EXPECT_FALSE(enabled("scSize"));
    EXPECT_TRUE(enabled("scClose"));
    // MaximizeApp also swaps the caption buttons: maximise is hidden and restore is shown.
    form->MaximizeApp();
    EXPECT_TRUE(form->findChild<QWidget*>("btnMax")->isHidden());
    EXPECT_FALSE(form->findChild<QWidget*>("btnRestore")->isHidden());
    form->PrepareSystemMenu();
    EXPECT_TRUE(enabled("scRestore"));
    EXPECT_FALSE(enabled("scMove"));
    EXPECT_FALSE(enabled("scMaximize"));
    EXPECT_FALSE(enabled("scSize"));
    // A hidden maximised window comes back maximised.
    form->hide();
    // ShowAppWindow brings back the maximised state that the window had before it was hidden.
    form->ShowAppWindow();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMaximized());
}

TEST_F(MainFormTest, SessionEndClosesQuietly) {
    settings.CloseType = 1;
    commands.running = 1;
    form->show();
    // Ending the session ignores CloseType 1 and the running task, and asks nothing.
    form->QueryEndSession();
    EXPECT_FALSE(form->isVisible());
    EXPECT_GE(quits, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFormTest, OwnMessagesReachTheirPartsAndNeverComeFromOutside) {
    std::vector<int> pages;
    std::vector<uint32_t> own;
    QObject::connect(form.get(), &TSorrelMainForm::ShowPage, [&](int page) { pages.push_back(page); });
    QObject::connect(form.get(), &TSorrelMainForm::OwnMessage,
                     [&](uint32_t msg, uint32_t, uint32_t) { own.push_back(msg); });
    // Only pages 1 and 3 are passed on to ShowPage; 2 and 0 are dropped.
    for (uint32_t page : {1u, 2u, 3u, 0u})
        form->HandleOwnMessage(WM_SHOW_PAGE, page, 0);
    EXPECT_EQ(pages, (std::vector<int>{1, 3}));
    // 0x0499 is not among the window's own messages, so it is not forwarded.
    for (uint32_t msg : {uint32_t(WM_LOGIN_STATE), uint32_t(WM_SESSION_STATE), uint32_t(WM_LOGIN_DONE),
                         uint32_t(WM_NET_STATE_CHANGED), uint32_t(WM_APPLY_SETTINGS), 0x0499u})
        form->HandleOwnMessage(msg, 1, 2);
    EXPECT_EQ(own, (std::vector<uint32_t>{WM_LOGIN_STATE, WM_SESSION_STATE, WM_LOGIN_DONE,
                                          WM_NET_STATE_CHANGED, WM_APPLY_SETTINGS}));
    // Another program cannot send them.
    for (uint32_t msg : {uint32_t(WM_SHOW_PAGE), uint32_t(WM_SESSION_STATE), uint32_t(WM_APPLY_SETTINGS)}) {
        TInstanceMessage m;
        m.Msg = msg;
        m.WParam = 1;
        EXPECT_EQ(form->HandleMessage(m), 0);
    }
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_EQ(own.size(), 5u);

    // A link handed over shows the downloading page only when the task was added.
    pages.clear();
    form->HandleMessage(copyDataOf(u"sorrel://added"));
    drain();
    // With addResult false the window gets done(false) and shows no page.
    commands.addResult = false;
    form->HandleMessage(copyDataOf(u"sorrel://refused"));
    drain();
    EXPECT_EQ(commands.params.size(), 2u);
    EXPECT_EQ(pages, std::vector<int>{1});
}

TEST_F(MainFormTest, TrayCheckFollowsTheWindowAndTheIconTogglesIt) {
    form->show();
    QAction* check = form->TrayMenu().findChild<QAction*>("actShowHideMainForm");
    // The menu is prepared as the icon press does before it shows it.
    auto sys = [&](const char* name) {
        form->PrepareSystemMenu();
        return form->SystemMenu().findChild<QAction*>(name);
    };
    auto buttonsMaximised = [&] {
        return form->findChild<QWidget*>("btnMax")->isHidden() &&
               !form->findChild<QWidget*>("btnRestore")->isHidden();
    };
    // Each step's expected state is checked after drain: visible, minimised, maximised, whether
    // the caption buttons show the maximised state, and the tray check.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool visible, minimised, maximised, checked;
    } steps[] = {
        {"system menu: minimise", [&] { sys("scMinimize")->trigger(); }, true, true, false, false},
        {"tray click: back", [&] { emit form->TrayIcon().activated(QSystemTrayIcon::Trigger); }, true, false,
         false, true},
        {"system menu: maximise", [&] { sys("scMaximize")->trigger(); }, true, false, true, true},
        {"system menu: minimise", [&] { sys("scMinimize")->trigger(); }, true, true, true, false},
        // A minimised maximised window comes back maximised.
        {"tray entry: back", [&] { check->trigger(); }, true, false, true, true},
        {"tray click: to the tray", [&] { emit form->TrayIcon().activated(QSystemTrayIcon::Trigger); }, false,
         false, true, false},
        {"tray double click: nothing", [&] { emit form->TrayIcon().activated(QSystemTrayIcon::DoubleClick); },
         false, false, true, false},
        {"tray entry: back", [&] { check->trigger(); }, true, false, true, true},
        {"system menu: restore", [&] { sys("scRestore")->trigger(); }, true, false, false, true},
    };
    for (const Step& step : steps) {
        step.act();
        drain();
        EXPECT_EQ(form->isVisible(), step.visible) << step.what;
        EXPECT_EQ(form->isMinimized(), step.minimised) << step.what;
        EXPECT_EQ(form->isMaximized(), step.maximised) << step.what;
        EXPECT_EQ(buttonsMaximised(), step.maximised) << step.what;
        EXPECT_EQ(check->isChecked(), step.checked) << step.what;
    }
}

TEST_F(MainFormTest, TheWindowKeepsToTheWorkArea) {
    form->show();
    drain();
    QScreen* screen = form->screen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // A size at or beyond the work area in both directions becomes exactly the work area.
    form->resize(area.width() + 300, area.height() + 200);
    drain();
    EXPECT_EQ(form->size(), area.size());

    // Maximised, the window stays inside the work area, and follows it when the desktop changes it.
    form->MaximizeApp();
    drain();
    ASSERT_TRUE(form->isMaximized());
    EXPECT_EQ(form->geometry(), area);
    // The window system moves it (as a widget's own resize would end the maximised state).
    form->windowHandle()->setGeometry(area.left() - 50, area.top() - 40, area.width() + 100,
                                      area.height() + 80);
    drain();
    ASSERT_TRUE(form->isMaximized());
    EXPECT_EQ(form->geometry(), area);
    form->windowHandle()->setGeometry(area.left() + 10, area.top() + 10, area.width() / 2, area.height() / 2);
    drain();
    ASSERT_TRUE(form->isMaximized());
    // The signal carries the same area, and the window fits itself back to it from the half-size
    // geometry.
    emit screen->availableGeometryChanged(area);
    drain();
    EXPECT_EQ(form->geometry(), area);
}

TEST_F(MainFormTest, AWindowSavedMaximisedIsShownMaximisedWithTheRestoreButton) {
    settings.WindowStatus = 2;
    // A new form is made after the setting is changed.
    form = std::make_unique<TSorrelMainForm>(commands, settings, &block);
    // The state at the first show: the window never flashes at its normal size first.
    bool firstShowMaximised = false;
    int shows = 0;
    // Counts Show events and records whether the window was already maximised at the first one.
    TEventWatch watch(form.get(), QEvent::Show, [&] {
        if (shows++ == 0) firstShowMaximised = form->isMaximized();
    });
    form->show();
    form->FormCreate({});
    QApplication::processEvents();
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(firstShowMaximised);
    EXPECT_TRUE(form->isMaximized());
    EXPECT_TRUE(form->findChild<QWidget*>("btnMax")->isHidden());
    EXPECT_FALSE(form->findChild<QWidget*>("btnRestore")->isHidden());
    // The restore button brings the normal window back, with the maximise button.
    form->findChild<QPushButton*>("btnRestore")->click();
    EXPECT_FALSE(form->isMaximized());
    EXPECT_FALSE(form->findChild<QWidget*>("btnMax")->isHidden());
}

TEST_F(MainFormTest, WithoutATrayMinimiseAndCloseNeverHideTheWindowAway) {
    form->TrayAvailable = [] { return false; };
    // Minimise goes to the task bar though the setting says tray.
    settings.MinType = 1;
    form->show();
    form->findChild<QPushButton*>("btnMin")->click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    // Closing with the tray setting exits (no task runs, so nothing is asked).
    form->RestoreApp();
    settings.CloseType = 0;
    EXPECT_TRUE(form->close());
    EXPECT_EQ(quits, 1);
    // Started hidden, the window waits in the task bar instead.
    form = std::make_unique<TSorrelMainForm>(commands, settings, &block);
    form->TrayAvailable = [] { return false; };
    // Asked to start hidden without a tray, the window waits minimised in the task bar.
    form->ShowAtStart(true);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    form->TrayAvailable = [] { return true; };
    form->hide();
    form->ShowAtStart(true);
    EXPECT_FALSE(form->isVisible());
}

TEST(MainFormFrame, WorkAreaRules) {
    using F = TSorrelMainForm;
    const QSize area(1000, 700);
    struct FitCase {
        QSize asked, got;
    } fits[] = {{{1000, 700}, {1000, 700}},
                {{1200, 900}, {1000, 700}},
                {{1200, 600}, {1200, 600}},
                {{900, 800}, {900, 800}},
                {{999, 699}, {999, 699}}};
    for (const FitCase& c : fits)
        EXPECT_EQ(F::FitResizeToWorkArea(c.asked, area), c.got) << c.asked.width() << "x" << c.asked.height();

    // A work area on a second monitor: the size is bounded by the area's size, not by its far edges.
    const QRect work(1920, 30, 1280, 994);
    struct KeepCase {
        QRect asked, got;
    } keeps[] = {{{1900, 0, 1400, 1100}, {1920, 30, 1280, 994}},
                 {{1920, 30, 1280, 994}, {1920, 30, 1280, 994}},
                 {{2000, 100, 600, 400}, {2000, 100, 600, 400}},
                 {{0, 0, 3000, 500}, {1920, 30, 1280, 500}}};
    for (const KeepCase& c : keeps)
        EXPECT_EQ(F::KeepInsideWorkArea(c.asked, work), c.got);
}

TEST(MainFormFrame, BorderPartsAndCursors) {
    using F = TSorrelMainForm;
    struct Case {
        QPoint p;
        F::THitPart part;
        Qt::CursorShape cursor;
    } cases[] = {
        {{0, 0}, F::htTopLeft, Qt::SizeFDiagCursor},   {{99, 49}, F::htBottomRight, Qt::SizeFDiagCursor},
        {{99, 0}, F::htTopRight, Qt::SizeBDiagCursor}, {{0, 49}, F::htBottomLeft, Qt::SizeBDiagCursor},
        {{50, 2}, F::htTop, Qt::SizeVerCursor},        {{50, 47}, F::htBottom, Qt::SizeVerCursor},
        {{2, 25}, F::htLeft, Qt::SizeHorCursor},       {{97, 25}, F::htRight, Qt::SizeHorCursor},
        {{3, 3}, F::htCaption, Qt::ArrowCursor},       {{96, 46}, F::htCaption, Qt::ArrowCursor}};
    for (const Case& c : cases) {
        // On a 100x50 window with a 3-pixel border, the border bands are x 0 to 2 and 97 to 99,
        // and y 0 to 2 and 47 to 49; corners lie in both bands. (3,3) and (96,46) are just inside,
        // so they count as caption with the arrow cursor.
        EXPECT_EQ(F::BorderHitTest(100, 50, 3, c.p), c.part) << c.p.x() << "," << c.p.y();
        EXPECT_EQ(F::BorderCursor(c.part), c.cursor);
    }
}

}  // namespace
}  // namespace sorrel
