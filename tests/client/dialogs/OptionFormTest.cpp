// The options dialog over a real Syscfg.ini and Proxy.ini, driven as a person does: each page's controls
// loaded and applied (a table of controls and their keys), bad values refused with nothing saved, the
// proxy choices, the autostart entry, and 217 reaching a real service whose running download from nginx
// then follows the new speed limit.
#include "client/dialogs/Optionfrm.h"

#include <QApplication>
#include <QLabel>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>

#include <gtest/gtest.h>

#include "client/channel/DataModulefrm.h"
#include "common/ProxyServerManagerClass.h"
#include "common/SystemOptionUnit.h"
#include "platform/AutostartEntry.h"
#include "platform/IniFile.h"
#include "support/ModalScript.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the options dialog: a temp folder holds Syscfg.ini, Proxy.ini, a program folder with
// a sound file and a download folder, and the form's environment points at real settings and proxy
// objects over those files, with counters in place of the change callbacks.
class OptionFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "prog");
        // The sound file only has to exist; a later test removes it to see the play-sound box
        // refused.
        test::WriteFile(dir_.path() / "prog/down.wav", "RIFF");
        env_.Settings = &settings_;
        env_.Proxies = &proxies_;
        // Each successful save is expected to bump both counters once, so tests compare them with
        // the number of OK or apply clicks that passed the checks.
        env_.NotifySettingsChanged = [this] { ++notified_; };
        env_.PostApplySettings = [this] { ++posted_; };
        // This path is never created; the autostart test only compares the Exec line built from
        // it.
        env_.ProgramFile = "/opt/Sorrel/Sorrel";
        env_.ProgramDir = (dir_.path() / "prog").string();
        // Stored with the trailing slash and made on disk below, so an untouched folder passes the
        // check on save and comes back byte for byte, as the folder test expects.
        ini_.WriteString("TransportSet", "DownDir", (dir_.path() / "down").string() + "/");
        fs::create_directories(dir_.path() / "down");
    }
    // Messages are collected as "caption:text" instead of shown, so a test can check both the
    // caption and the field it names and count how many came up.
    std::unique_ptr<TOptionForm> open() {
        auto form = std::make_unique<TOptionForm>(env_);
        form->OnMessage = [this](const QString& caption, const QString& text) {
            messages_.push_back(caption + ":" + text);
        };
        form->show();
        return form;
    }
    template <class T>
    static T* find(TOptionForm& form, const char* name) {
        // A missing control is reported with its name as a failed expectation; the caller still
        // gets the null pointer back.
        T* widget = form.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Replaces a box's text by typing, as a person does after selecting it all.
    static void retype(QWidget* box, const QString& text) {
        // Focus comes first so the select-all and backspace keys reach this box and not the one
        // that had focus.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Backspace);
        TypeText(box, text);
    }
    // A click on a check box's or radio button's indicator, where a person clicks (the middle of a
    // wide one lies past its text, which does not take clicks).
    static void tick(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }
    std::string key(const char* section, const char* name) const {
        return ini_.ReadString(section, name, "<none>");
    }

    // Declared first because every member below builds its path from it, and members are
    // constructed in declaration order.
    test::TempFolder dir_;
    // Both variables point into the temp folder for the fixture's life, and are set before the
    // settings and proxy objects below are built.
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    test::ScopedEnv registry_{"SORREL_REGISTRY_DIR", (dir_.path() / "registry").string()};
    TIniFile ini_{(dir_.path() / "Syscfg.ini").string()};
    // Reads the same Syscfg.ini that ini_ writes, so values a test writes through ini_ before
    // open() are what the form loads.
    TSystemParam settings_{(dir_.path() / "Syscfg.ini").string(), TSettingsOwner::Client};
    TProxyServerManager proxies_{(dir_.path() / "Proxy.ini").string(), (dir_.path() / "Proxy.ini").string()};
    TOptionFormEnv env_;
    int notified_ = 0, posted_ = 0;
    std::vector<QString> messages_;
};

TEST_F(OptionFormTest, CheckBoxesLoadAndApplyTheirKeys) {
    // Each row pairs a check box with the section and key it loads from and saves to.
    const struct {
        const char* control;
        const char* section;
        const char* key;
    } boxes[] = {
        {"chkWatchClipbord", "NormalSet", "WatchClipbord"},
        {"chkFlowWindow", "NormalSet", "ShowFlowWind"},
        {"chkAutoStopSrv", "NormalSet", "AutoStopSrv"},
        {"chkAutoStartDownTask", "TransportSet", "AutoStartDownTask"},
        {"chkUPNP", "TransportSet", "EnableUPNP"},
        {"chkHintExitDownloading", "ConfirmSet", "ExitDownloading"},
        {"chkShowBallWhenFinish", "ConfirmSet", "ShowBallWhenFinish"},
        {"chkPlaySoundWhenFinish", "ConfirmSet", "PlaySoundWhenFinish"},
    };
    for (const auto& b : boxes) {
        // Both starting values are tried, so the saved value must be the inverse of the stored
        // one: stored false, one tick, saved "1".
        for (const bool stored : {false, true}) {
            SCOPED_TRACE(std::string(b.control) + (stored ? " on" : " off"));
            ini_.WriteBool(b.section, b.key, stored);
            auto form = open();
            auto* box = find<QCheckBox>(*form, b.control);
            EXPECT_EQ(box->isChecked(), stored);
            // A freshly opened form has nothing to apply; only a change enables the apply button,
            // and applying disables it again.
            EXPECT_FALSE(form->btnUpdate->isEnabled());
            tick(box);
            EXPECT_TRUE(form->btnUpdate->isEnabled());
            QTest::mouseClick(form->btnUpdate, Qt::LeftButton);
            EXPECT_FALSE(form->btnUpdate->isEnabled());
            // Booleans are written as "0" and "1".
            EXPECT_EQ(key(b.section, b.key), stored ? "0" : "1");
        }
    }
    // The red label toggles its check box; the sound box stays off without the sound file.
    ini_.WriteBool("NormalSet", "AutoStopSrv", false);
    ini_.WriteBool("ConfirmSet", "PlaySoundWhenFinish", true);
    fs::remove(dir_.path() / "prog/down.wav");
    auto form = open();
    // The label toggles the server box from off to on, which the saved "1" below confirms.
    QTest::mouseClick(form->Label20, Qt::LeftButton);
    EXPECT_TRUE(form->chkAutoStopSrv->isChecked());
    // Stored as on, but shown off because the sound file was removed above; OK then writes the
    // shown "0".
    EXPECT_FALSE(form->chkPlaySoundWhenFinish->isChecked());
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
    EXPECT_EQ(key("ConfirmSet", "PlaySoundWhenFinish"), "0");
    EXPECT_EQ(key("NormalSet", "AutoStopSrv"), "1");
    // The Windows-only menu switch is shown, disabled, and says why.
    EXPECT_FALSE(form->chkIEMenu->isEnabled());
    EXPECT_FALSE(form->chkIEMenu->toolTip().isEmpty());
    // Hidden outright, unlike the menu switch, which stays visible but disabled.
    EXPECT_TRUE(form->chkFastCalcHash->isHidden());
}

TEST_F(OptionFormTest, NumbersAndChoicesLoadAndApplyTheirKeys) {
    const struct {
        const char* control;
        const char* section;
        const char* key;
        const char* stored;
        const char* typed;
    } numbers[] = {
        {"udMaxDownloadSpeed", "TransportSet", "MaxDownSpeed", "100", "2048"},
        {"udMaxUpSpeed", "TransportSet", "MaxUpSpeed", "0", "50"},
        {"udMaxDownloadNum", "TransportSet", "DownTaskNum", "5", "3"},
        {"udMaxUpNum", "TransportSet", "UpTaskNum", "2", "1"},
        {"edtDiskCacheSize", "TransportSet", "MaxDiskCacheSize", "32", "64"},
        {"edtUDPPort", "NormalSet", "DefaultPort", "6661", "7000"},
    };
    // Each row: the stored text is loaded into the control, the typed text replaces it and OK must
    // save exactly the typed text with no message.
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.control);
        ini_.WriteString(n.section, n.key, n.stored);
        auto form = open();
        QWidget* box = find<QWidget>(*form, n.control);
        auto* spin = qobject_cast<QSpinBox*>(box);
        // Spin boxes are compared by value as text; any other control in the table is taken to be
        // a line edit.
        EXPECT_EQ(spin ? QString::number(spin->value()) : static_cast<QLineEdit*>(box)->text(), n.stored);
        retype(box, n.typed);
        QTest::mouseClick(form->btnOK, Qt::LeftButton);
        EXPECT_EQ(key(n.section, n.key), n.typed);
        // gtest evaluates the streamed text only on failure, so front() is reached only when
        // messages_ is not empty.
        EXPECT_TRUE(messages_.empty()) << messages_.front().toStdString();
    }
    // Each row: the stored value must check the shown button, and clicking another button must
    // save its value; for LiveUpdateType the stored "0" checks RadioButton1 and a click on
    // RadioButton3 saves "2".
    const struct {
        const char* section;
        const char* key;
        const char* stored;
        const char* shown;
        const char* clicked;
        const char* saved;
    } choices[] = {
        {"NormalSet", "CloseType", "1", "rgClose_1", "rgClose_2", "2"},
        {"NormalSet", "CloseType", "2", "rgClose_2", "rgClose_0", "0"},
        {"NormalSet", "MinType", "0", "rgMin_0", "rgMin_1", "1"},
        {"NormalSet", "LiveUpdateType", "0", "RadioButton1", "RadioButton3", "2"},
        {"NormalSet", "LiveUpdateType", "2", "RadioButton3", "RadioButton2", "1"},
        {"TransportSet", "DownDirOption", "1", "rbCustomDir", "rbLastDir", "0"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        ini_.WriteString(c.section, c.key, c.stored);
        auto form = open();
        EXPECT_TRUE(find<QRadioButton>(*form, c.shown)->isChecked());
        tick(find<QRadioButton>(*form, c.clicked));
        QTest::mouseClick(form->btnOK, Qt::LeftButton);
        EXPECT_EQ(key(c.section, c.key), c.saved);
    }
    // The folder box follows the folder choice; a folder typed and then greyed out by the last-folder
    // choice is neither checked nor saved, so a bad one refused before no longer blocks saving.
    test::WriteFile(dir_.path() / "plain-file", "x");
    ini_.WriteInteger("TransportSet", "DownDirOption", 1);
    auto form = open();
    EXPECT_TRUE(form->edtDefaultDownDir->isEnabled());
    retype(form->edtDefaultDownDir, QString::fromStdString((dir_.path() / "plain-file/sub").string()));
    QTest::mouseClick(form->btnUpdate, Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1u);
    // The last-folder choice greys out the folder box and its button, and from then on the bad
    // folder is neither checked nor saved.
    tick(form->rbLastDir);
    EXPECT_FALSE(form->edtDefaultDownDir->isEnabled());
    EXPECT_FALSE(form->btnSelDownDir->isEnabled());
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
    // Still one message: the OK passed, closed the form and kept both the option change and the
    // old folder.
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(key("TransportSet", "DownDirOption"), "0");
    EXPECT_EQ(key("TransportSet", "DownDir"), (dir_.path() / "down").string() + "/");
    // With the fixed-folder choice the typed folder is made and stored.
    form = open();
    tick(form->rbCustomDir);
    retype(form->edtDefaultDownDir, QString::fromStdString((dir_.path() / "other").string()));
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
    EXPECT_EQ(key("TransportSet", "DownDirOption"), "1");
    EXPECT_EQ(key("TransportSet", "DownDir"), (dir_.path() / "other").string() + "/");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "other"));
    // Six number rows plus six choice rows plus the two OK clicks that saved here (the refused
    // apply adds none): 6 + 6 + 2 = 14.
    EXPECT_EQ(notified_, 6 + 6 + 2);
    EXPECT_EQ(posted_, 6 + 6 + 2);
}

// Each case types one bad value beside a good change; OK must raise one message naming the field,
// leave the form open on the page holding that field, and leave the file, the in-memory setting
// and both counters untouched.
TEST_F(OptionFormTest, BadValuesAreRefusedWithTheFieldNamedAndNothingSaved) {
    test::WriteFile(dir_.path() / "plain-file", "x");
    const struct {
        const char* name;
        const char* control;
        QString typed;
        const char* named;
        int page;
    } cases[] = {
        {"port 0", "edtUDPPort", "0", "默认UDP端口", TOptionForm::pgNetwork},
        {"port 70000", "edtUDPPort", "70000", "默认UDP端口", TOptionForm::pgNetwork},
        {"port text", "edtUDPPort", "66a", "默认UDP端口", TOptionForm::pgNetwork},
        {"no speed", "udMaxDownloadSpeed", "", "将下载速度限制为", TOptionForm::pgNetwork},
        {"no cache size", "edtDiskCacheSize", "", "最大磁盘缓存", TOptionForm::pgCache},
        {"folder under a file", "edtDefaultDownDir",
         QString::fromStdString((dir_.path() / "plain-file/sub").string()), "下载目录无效或不可创建.",
         TOptionForm::pgGeneral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed-folder option keeps the folder box enabled, so the folder case can type into
        // it.
        ini_.WriteInteger("TransportSet", "DownDirOption", 1);
        // A byte snapshot of the file: any partial write, even of the good change, would show.
        const std::string before = test::ReadFile(dir_.path() / "Syscfg.ini");
        const bool clipboardBefore = settings_.WatchClipbord;
        messages_.clear();
        auto form = open();
        // Starting on a page none of the cases belongs to makes the switch to the field's page
        // visible.
        form->ShowPage(TOptionForm::pgUpdate);
        // A valid change is made as well, so a save of the good part alone would be caught.
        tick(form->chkWatchClipbord);
        retype(find<QWidget>(*form, c.control), c.typed);
        QTest::mouseClick(form->btnOK, Qt::LeftButton);
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_TRUE(messages_.front().contains(QString::fromUtf8(c.named)))
            << messages_.front().toStdString();
        EXPECT_TRUE(messages_.front().startsWith(QStringLiteral("保存设置:")));
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->PageOptions->currentIndex(), c.page);
        EXPECT_EQ(test::ReadFile(dir_.path() / "Syscfg.ini"), before);
        EXPECT_EQ(settings_.WatchClipbord.load(), clipboardBefore);
        EXPECT_EQ(notified_, 0);
        EXPECT_EQ(posted_, 0);
    }
    // A minus sign never gets into a limit.
    auto form = open();
    // The minus key is not accepted by the box, so typing "-5" leaves 5.
    retype(form->udMaxUpSpeed, "-5");
    EXPECT_EQ(form->udMaxUpSpeed->value(), 5);
}

// Each shortcut letter shown on a page leads to one control only.
TEST_F(OptionFormTest, NoTwoControlsOfAPageShareAShortcutLetter) {
    auto form = open();
    // Hidden pages' controls are not visible, so showing one page at a time limits each check to
    // that page's controls.
    for (int page = 0; page < TOptionForm::pgCount; ++page) {
        form->ShowPage(page);
        QMap<QChar, QString> seen;
        const auto note = [&](const QString& text) {
            // Only the first ampersand of a text is looked at.
            const int at = text.indexOf(u'&');
            // "&&" shows a literal ampersand and is no shortcut; a trailing "&" has no letter
            // after it.
            if (at < 0 || at + 1 >= text.size() || text[at + 1] == u'&') return;
            // Upper-cased so "&a" and "&A" count as the same shortcut.
            const QChar letter = text[at + 1].toUpper();
            EXPECT_FALSE(seen.contains(letter))
                << page << ": " << text.toStdString() << " and " << seen.value(letter).toStdString();
            seen.insert(letter, text);
        };
        for (QLabel* label : form->findChildren<QLabel*>())
            if (label->isVisible()) note(label->text());
        for (QAbstractButton* button : form->findChildren<QAbstractButton*>())
            if (button->isVisible()) note(button->text());
    }
}

TEST_F(OptionFormTest, ProxyChoicesOfferSocksProfilesForServerAndFtpConnections) {
    // With these profiles, s5 has ProxyType 0, h has 1 and untyped has no type; only s5 is offered
    // for the server and FTP connections, while HTTP lists all three.
    TIniFile& p = proxies_.ProfileIni();
    p.WriteInteger("s5", "ProxyType", 0);
    p.WriteInteger("h", "ProxyType", 1);
    p.WriteString("untyped", "ProxyIP", "127.0.0.1");
    p.WriteInteger("ProxySet", "Option", 2);
    p.WriteString("ProxySet", "HttpConn", "h");
    // A name with no profile behind it, so the server box falls back to direct connection.
    p.WriteString("ProxySet", "SorrelServerConn", "deleted");
    auto form = open();
    const auto items = [](QComboBox* box) {
        QStringList list;
        for (int i = 0; i < box->count(); ++i)
            list << box->itemText(i);
        return list;
    };
    EXPECT_EQ(items(form->cbbSorrelConn), (QStringList{"直接连接", "s5"}));
    EXPECT_EQ(items(form->cbbFtpConn), (QStringList{"直接连接", "s5"}));
    EXPECT_EQ(items(form->cbbHttpConn), (QStringList{"直接连接", "s5", "h", "untyped"}));
    // Option 2 loads as the custom-proxy choice with the saved HTTP profile selected.
    EXPECT_EQ(form->cbbHttpConn->currentText(), "h");
    EXPECT_EQ(form->cbbSorrelConn->currentText(), "直接连接");
    EXPECT_TRUE(form->rBtnCustomProxy->isChecked());
    EXPECT_TRUE(form->cbbFtpConn->isEnabled());

    form->ShowPage(TOptionForm::pgProxy);
    form->cbbFtpConn->setFocus();
    // One step down from direct connection is s5.
    QTest::keyClick(form->cbbFtpConn, Qt::Key_Down);
    QTest::mouseClick(form->btnUpdate, Qt::LeftButton);
    EXPECT_EQ(p.ReadString("ProxySet", "FtpConn", ""), "s5");
    // Applying writes the shown direct connection over the missing "deleted" name.
    EXPECT_EQ(p.ReadString("ProxySet", "SorrelServerConn", ""), "直接连接");

    // Off keeps the per-connection names; the lists come back after the proxy list closes.
    tick(form->rBtnUnEnableProxy);
    EXPECT_FALSE(form->cbbFtpConn->isEnabled());
    // Stands in for the proxy manager: adds a type-0 profile, which must appear in the lists once
    // the button's handling ends.
    form->OnProxyManager = [&p] { p.WriteInteger("s6", "ProxyType", 0); };
    QTest::mouseClick(form->btnProxyManager, Qt::LeftButton);
    EXPECT_EQ(items(form->cbbSorrelConn), (QStringList{"直接连接", "s5", "s6"}));
    // Turning the proxy off was a change, so apply is still offered after the lists reload.
    EXPECT_TRUE(form->btnUpdate->isEnabled());
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
    EXPECT_EQ(p.ReadInteger("ProxySet", "Option", -1), 0);
    EXPECT_EQ(p.ReadString("ProxySet", "FtpConn", ""), "s5");
    // One for the apply and one for the OK.
    EXPECT_EQ(notified_, 2);
}

// Choices made on the proxy page and not yet saved outlive a visit to the proxy manager; a choice whose
// profile was deleted there falls back to the saved one.
TEST_F(OptionFormTest, ClosingTheProxyManagerKeepsTheConnectionChoicesNotYetSaved) {
    TIniFile& p = proxies_.ProfileIni();
    p.WriteInteger("s5", "ProxyType", 0);
    p.WriteInteger("gone", "ProxyType", 0);
    p.WriteInteger("h", "ProxyType", 1);
    p.WriteInteger("ProxySet", "Option", 2);
    auto form = open();
    form->ShowPage(TOptionForm::pgProxy);
    // Chosen by keys, as a person does: s5 for the server, h for HTTP, gone for FTP.
    form->cbbSorrelConn->setFocus();
    QTest::keyClick(form->cbbSorrelConn, Qt::Key_Down);
    form->cbbHttpConn->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(form->cbbHttpConn, Qt::Key_Down);
    form->cbbFtpConn->setFocus();
    QTest::keyClick(form->cbbFtpConn, Qt::Key_Down);
    QTest::keyClick(form->cbbFtpConn, Qt::Key_Down);
    ASSERT_EQ(form->cbbSorrelConn->currentText(), "s5");
    ASSERT_EQ(form->cbbHttpConn->currentText(), "h");
    ASSERT_EQ(form->cbbFtpConn->currentText(), "gone");

    // The proxy manager: the profile "gone" is clicked and deleted, the question answered, then the
    // window is closed with its button.
    TModalScript script({[&](QWidget* manager) {
                             auto* list = manager->findChild<QTreeWidget*>("lvProxyList");
                             const QList<QTreeWidgetItem*> rows = list->findItems("gone", Qt::MatchExactly);
                             // Exactly one matching row is required before anything is clicked.
                             if (rows.size() != 1) return false;
                             QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                               list->visualItemRect(rows.front()).center());
                             // The question comes up in a loop of its own: clicked after this step.
                             QTimer::singleShot(0, manager->findChild<QPushButton*>("btnDelProxy"),
                                                &QPushButton::click);
                             return true;
                         },
                         [](QWidget* question) {
                             auto* box = qobject_cast<QMessageBox*>(question);
                             if (box == nullptr) return false;
                             QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
                             return true;
                         },
                         [](QWidget* manager) {
                             if (manager->objectName() != "ProxyManagerForm") return false;
                             QTest::mouseClick(manager->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
                             return true;
                         }});
    QTest::mouseClick(form->btnProxyManager, Qt::LeftButton);
    EXPECT_EQ(script.Finished(), 3u);
    // The delete went to the file, not only to the manager's list.
    EXPECT_FALSE(p.SectionExists("gone"));
    EXPECT_EQ(form->cbbSorrelConn->currentText(), "s5");
    EXPECT_EQ(form->cbbHttpConn->currentText(), "h");
    // "gone" no longer exists and nothing was saved for FTP, so the box falls back to direct
    // connection.
    EXPECT_EQ(form->cbbFtpConn->currentText(), "直接连接");
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
    // The unsaved server and HTTP choices survived the manager's reload and are saved by OK.
    EXPECT_EQ(p.ReadString("ProxySet", "SorrelServerConn", ""), "s5");
    EXPECT_EQ(p.ReadString("ProxySet", "HttpConn", ""), "h");
}

// A look at the proxy manager changes nothing, so nothing is offered to apply; a change made there is.
TEST_F(OptionFormTest, OnlyAChangeInTheProxyManagerOffersToApply) {
    TIniFile& p = proxies_.ProfileIni();
    p.WriteInteger("s5", "ProxyType", 0);
    p.WriteInteger("ProxySet", "Option", 2);
    auto form = open();
    form->ShowPage(TOptionForm::pgProxy);
    ASSERT_FALSE(form->btnUpdate->isEnabled());
    // Handles only the manager window, closing it with its own button.
    const auto closeManager = [](QWidget* manager) {
        if (manager->objectName() != "ProxyManagerForm") return false;
        QTest::mouseClick(manager->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
        return true;
    };
    {
        TModalScript script({closeManager});
        QTest::mouseClick(form->btnProxyManager, Qt::LeftButton);
        EXPECT_EQ(script.Finished(), 1u);
    }
    EXPECT_FALSE(form->btnUpdate->isEnabled());
    // A profile changed while the manager is open (its editor saves to the file).
    TModalScript script({[&](QWidget* manager) {
        if (manager->objectName() != "ProxyManagerForm") return false;
        // Writing the port before the window closes stands for an edit made inside the manager.
        p.WriteInteger("s5", "ProxyPort", 1081);
        return closeManager(manager);
    }});
    QTest::mouseClick(form->btnProxyManager, Qt::LeftButton);
    EXPECT_EQ(script.Finished(), 1u);
    EXPECT_TRUE(form->btnUpdate->isEnabled());
    QTest::mouseClick(form->btnUpdate, Qt::LeftButton);
    // A single notification for the one apply.
    EXPECT_EQ(notified_, 1);
}

TEST_F(OptionFormTest, AutostartEntryCarriesTheTraySwitchAndAHandWrittenOneStays) {
    auto form = open();
    EXPECT_FALSE(form->chkAutoStartup->isChecked());
    tick(form->chkAutoStartup);
    QTest::mouseClick(form->btnUpdate, Qt::LeftButton);
    // The entry's command is the program path in desktop-entry form followed by " /m".
    EXPECT_EQ(ReadAutostartExec("Sorrel"), DesktopExecCommand("/opt/Sorrel/Sorrel") + " /m");

    // The same command in other letter case is left as the person wrote it.
    const fs::path entry = AutostartEntryPath("Sorrel");
    // Same path and switch in other letter case, so the form counts it as its own entry and shows
    // autostart on.
    const std::string handWritten =
        "[Desktop Entry]\nType=Application\nName=Sorrel\nExec=" + DesktopExecCommand("/OPT/sorrel/SORREL") +
        " /M\n";
    test::WriteFile(entry, handWritten);
    auto again = open();
    EXPECT_TRUE(again->chkAutoStartup->isChecked());
    // An unrelated change is saved; the autostart entry must come back byte for byte.
    tick(again->chkWatchClipbord);
    QTest::mouseClick(again->btnOK, Qt::LeftButton);
    EXPECT_EQ(test::ReadFile(entry), handWritten);

    auto off = open();
    tick(off->chkAutoStartup);
    QTest::mouseClick(off->btnOK, Qt::LeftButton);
    // Unticking removes the entry file altogether.
    EXPECT_FALSE(fs::exists(entry));
}

TEST(OptionServiceTest, ANewSpeedLimitReachesTheRunningDownload) {
    signal(SIGPIPE, SIG_IGN);
    test::TempFolder root;
    test::NginxServer nginx;
    // Sparse and large: a busy machine's download must not end before the limit is seen.
    std::ofstream(nginx.www() / "big.bin", std::ios::binary).close();
    // 512ull << 20 is 536870912 bytes, far more than the test reads before the limit applies.
    fs::resize_file(nginx.www() / "big.bin", 512ull << 20);
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    // Connects to the running service; its settings and proxy objects drive the form below instead
    // of the fixture's files.
    std::unique_ptr<TDM> dm = test::ConnectClient(service);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/slow/big.bin");
    int32_t handle = 0;
    ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle)) << service.LogText();
    ASSERT_GT(handle, 0);
    // Reads the task's current speed from the "SpeedEx" field of its info text.
    const auto speed = [&] {
        return std::atoll(
            test::TaskTextValue(dm->GetTaskInfo(static_cast<uint32_t>(handle)), "SpeedEx").c_str());
    };
    // Unlimited first: well above the limit to come.
    ASSERT_TRUE(test::PollUntil([&] { return speed() > 512 * 1024; }, 30s)) << dm->GetTaskInfo(handle);

    TOptionFormEnv env;
    env.Settings = &dm->SystemParam();
    env.Proxies = &dm->ProxyManager();
    env.NotifySettingsChanged = [&dm] { dm->NotifySettingsChanged(); };
    TOptionForm form(env);
    form.show();
    form.ShowPage(TOptionForm::pgNetwork);
    form.udMaxDownloadSpeed->setFocus();
    // Select-all first, so the typed digits replace the current value.
    QTest::keyClick(form.udMaxDownloadSpeed, Qt::Key_A, Qt::ControlModifier);
    TypeText(form.udMaxDownloadSpeed, "64");
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    // OK must have written 64 to the service's own settings file before the speed is watched.
    EXPECT_EQ(TIniFile(dm->SystemParam().SettingsFile()).ReadInteger("TransportSet", "MaxDownSpeed", -1), 64);
    // The service reloads and the running download slows to about the limit.
    EXPECT_TRUE(test::PollUntil([&] { return speed() > 0 && speed() <= 2 * 64 * 1024; }, 30s))
        << dm->GetTaskInfo(handle) << "\n"
        << service.LogText();
}

}  // namespace
}  // namespace sorrel
