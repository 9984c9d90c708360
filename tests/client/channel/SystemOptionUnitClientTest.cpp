// The client's own settings members: the browser menu keys in the registry layer, the two setters and
// the clipboard monitor's address test.
#include <gtest/gtest.h>

#include "common/PathUnit.h"
#include "common/RegUnit.h"
#include "common/SystemOptionUnit.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

const char* const kMenuKey = "Software\\Microsoft\\Internet Explorer\\MenuExt\\&使用Sorrel下载";
const char* const kAllKey = "Software\\Microsoft\\Internet Explorer\\MenuExt\\&使用Sorrel下载全部链接";

class ClientSettings : public ::testing::Test {
protected:
    test::TempFolder root;
    test::ScopedEnv registry{"SORREL_REGISTRY_DIR", (root.path() / "registry").string()};
    TSystemParam param{(root.path() / "Syscfg.ini").string(), TSettingsOwner::Client};

    static std::string page(const char* key) {
        std::string value;
        RegReadString(HKEY_CURRENT_USER, key, "", value);
        return value;
    }
    static uint32_t contexts(const char* key) {
        uint32_t value = 0;
        RegReadDWord(HKEY_CURRENT_USER, key, "Contexts", value);
        return value;
    }
};

TEST_F(ClientSettings, BrowserMenuKeysAreWrittenOnceAndRepairedWhenChanged) {
    param.AddBrowserMenu();
    const std::string dir = GetProgramDir();
    EXPECT_EQ(page(kMenuKey), dir + "getUrl.htm");
    EXPECT_EQ(contexts(kMenuKey), 34u);
    EXPECT_EQ(page(kAllKey), dir + "getAllUrl.htm");
    EXPECT_EQ(contexts(kAllKey), 243u);

    // A second run finds the page path and writes nothing: a Contexts value changed by hand stays.
    ASSERT_TRUE(RegWriteDWord(HKEY_CURRENT_USER, kMenuKey, "Contexts", false, 1));
    param.AddBrowserMenu();
    EXPECT_EQ(contexts(kMenuKey), 1u);

    // A default value changed by hand gets the page and its Contexts value again.
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAllKey, "", false, "other.htm"));
    ASSERT_TRUE(RegWriteDWord(HKEY_CURRENT_USER, kAllKey, "Contexts", false, 1));
    param.AddBrowserMenu();
    EXPECT_EQ(page(kAllKey), dir + "getAllUrl.htm");
    EXPECT_EQ(contexts(kAllKey), 243u);
}

TEST_F(ClientSettings, TheMenuSwitchStoresTheValueAndAddsOrRemovesBothKeys) {
    param.SetAddIERightMenu(true);
    EXPECT_TRUE(param.AddIERightMenu);
    RegKey key;
    EXPECT_TRUE(key.Open(HKEY_CURRENT_USER, kMenuKey, KEY_READ));
    param.SetAddIERightMenu(false);
    EXPECT_FALSE(param.AddIERightMenu);
    EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, kMenuKey, KEY_READ));
    EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, kAllKey, KEY_READ));
    // Removing what is not there is no error.
    param.RemoveBrowserMenu();
    param.Save();
    EXPECT_EQ(TIniFile(param.SettingsFile()).ReadString("NormalSet", "AddIERightMenu", ""), "0");
}

TEST_F(ClientSettings, DownloadFolderGetsOneTrailingSlash) {
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"/home/u/下载", "/home/u/下载/"}, {"/home/u/dl/", "/home/u/dl/"}, {"/", "/"}}) {
        param.SetDownDir(given);
        EXPECT_EQ(param.DownDir.Get(), stored) << given;
    }
}

TEST(ClientSettingsMonitor, MonitoredAddresses) {
    const struct {
        const char* url;
        bool monitored;
    } cases[] = {
        {"http://h.test/files/setup.exe", true},
        {"https://h.test/a/b/film.rmvb?x=1", true},
        {"ftp://h.test/pub/disc.iso", true},
        {"http://h.test/a/archive.tar.gz", true},
        {"http://h.test/a/SETUP.EXE", false},    // the list is searched with case
        {"http://h.test/a/readme", false},       // no extension
        {"http://h.test/a.zip/readme", false},   // the extension is the last segment's
        {"http://h.test/a/page.html", false},    // not in the list
        {"http://h.test/a/part.rmv", true},      // a listed extension's beginning is found in the list
        {"http://h.test/a/book.xl", true},       // likewise
        {"h.test/setup.exe", false},             // not a download address
        {"mailto:someone@h.test/x.exe", false},  // not a download address
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSystemParam::IsMonitoredUrl(c.url), c.monitored) << c.url;
}

}  // namespace
}  // namespace sorrel
