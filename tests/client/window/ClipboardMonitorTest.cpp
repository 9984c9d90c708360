// The clipboard monitor: which copied texts are offered (a table), and, through the real clipboard, the
// same link twice offered once, the window's own copy never offered, a net-disk page offered as its
// file-page address, nothing while off.
#include "client/window/ClipboardMonitor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <memory>
#include <string>
#include <vector>

#include "client/window/MainForm.h"
#include "common/Common.h"
#include "common/SystemOptionUnit.h"
#include "support/IdleCommands.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

const std::string kHash(40, 'A');

TEST(ClipboardMonitor, OffersWhatLooksLikeADownloadOnce) {
    const std::string page = "http://" + NetDiskHosts().SiteHost + "/file/abcd1234";
    struct Case {
        std::string text, recent, offered;
    } cases[] = {
        {"http://h.test/a/setup.exe", "", "http://h.test/a/setup.exe"},
        {"  http://h.test/film.rmvb \n", "", "http://h.test/film.rmvb"},
        {"http://h.test/page.html", "", ""},
        {"just some words", "", ""},
        {"", "", ""},
        {"flashget://abc", "", "flashget://abc"},
        {"sorrel://|file|a.bin|1|" + kHash + "|", "", "sorrel://|file|a.bin|1|" + kHash + "|"},
        {"see " + page + " now", "", ""},  // a text naming the site is only its page address, or nothing
        {"HTTP://" + NetDiskHosts().SiteHost + "/FILE/ABCD1234", "",
         "HTTP://" + NetDiskHosts().SiteHost + "/FILE/ABCD1234"},
        {page, "", page},
        {"http://h.test/a/setup.exe", "http://h.test/a/setup.exe", ""},  // the newest recent address
        {"http://h.test/a/setup.exe", "x;http://h.test/a/setup.exe;y", ""},
        {"http://h.test/a/setup.exe", "http://h.test/a/setup.exe2;x", "http://h.test/a/setup.exe"},
        {"/home/me/setup.exe", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            TClipboardMonitor::LinkToOffer(QString::fromStdString(c.text), QString::fromStdString(c.recent)),
            c.offered)
            << c.text << " | " << c.recent;
}

class ClipboardMonitorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        form_ = std::make_unique<TSorrelMainForm>(commands_, settings_, nullptr);
        monitor_ = new TClipboardMonitor(*form_, *QGuiApplication::clipboard());
        monitor_->OnOffer = [this](const std::string& url) { offered_.push_back(url); };
    }
    void copy(const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        QApplication::processEvents();
    }

    test::TempFolder dir_;
    test::TIdleCommands commands_;
    TSystemParam settings_{dir_ / "Syscfg.ini", TSettingsOwner::Client};
    std::unique_ptr<TSorrelMainForm> form_;
    TClipboardMonitor* monitor_ = nullptr;  // owned by the window
    std::vector<std::string> offered_;
};

TEST_F(ClipboardMonitorWindowTest, OffersEachLinkOnceAndNeverTheWindowsOwnCopy) {
    copy("http://h.test/before.zip");  // not watching yet
    monitor_->SetWatching(true);
    copy("http://h.test/a.zip");
    copy("words in between");
    copy("http://h.test/a.zip");
    form_->RecentUrls = "http://h.test/own.zip;" + form_->RecentUrls;  // as the window's copy action does
    copy("http://h.test/own.zip");
    copy("http://h.test/b.iso");
    monitor_->SetWatching(false);
    copy("http://h.test/after.zip");
    EXPECT_EQ(offered_, (std::vector<std::string>{"http://h.test/a.zip", "http://h.test/b.iso"}));
    EXPECT_TRUE(form_->RecentUrls.startsWith("http://h.test/b.iso;http://h.test/own.zip;http://h.test/a.zip"))
        << form_->RecentUrls.toStdString();
}

}  // namespace
}  // namespace sorrel
