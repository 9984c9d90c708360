/*
 * Checks TProxyServerManager, which answers each connection kind with a proxy type, server, port
 * and login read from ini files. A [ProxySet] section holds Option and one key per kind naming a
 * profile section; profiles hold address, port, type, user name and an encrypted password. The
 * fixture gives both ini files one path, rewrites it for each case, and asks with sentinel
 * outputs, so a ptNone answer can be shown to leave them untouched. The browser-proxy path for
 * Option 1 is checked too, along with ParseIEProxy and GetIEProxyString, which read and build a
 * "protocol=host:port" list from the proxy environment variables.
 */
#include "common/ProxyServerManagerClass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "common/Encrypt.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

struct Answer {
    TProxyType type;
    std::string server;
    uint16_t port;
    std::string user, password;
};

class ProxyIni : public ::testing::Test {
protected:
    void Write(const std::string& text) { std::ofstream(file_) << text; }
    Answer Ask(int32_t kind) {
        // "unset" and port 1 match no value in the files, so written outputs can be told from
        // untouched ones.
        Answer a{ptNone, "unset", 1, "unset", "unset"};
        a.type = manager_.GetProxy(kind, a.server, a.port, a.user, a.password);
        return a;
    }
    test::TempFolder dir_;
    std::string file_ = dir_ / "Proxy.ini";
    // Passing file_ twice puts the choice ini and the profile ini in one file, which is how Write
    // lays them out.
    TProxyServerManager manager_{file_, file_};
};

// office is SOCKS5 (ProxyType=0) with a quoted login padded by blanks, web is HTTP (ProxyType=1)
// with no login, notype has no type and a port above 65535, and weird has an unknown type.
const std::string kProfiles =
    "[office]\nProxyIP=127.0.0.5\nProxyPort=1080\nProxyType=0\nUserName=\"  bob  \"\nPassword=" +
    EncryptPassword("s3cret") +
    "\n[web]\nProxyIP=127.0.0.6\nProxyPort=3128\nProxyType=1\n"
    "[notype]\nProxyIP=127.0.0.7\nProxyPort=99999\n"
    "[weird]\nProxyIP=127.0.0.8\nProxyType=9\n";

TEST_F(ProxyIni, ChoicesPerConnectionKind) {
    // Option 2 uses named profiles; kind 0 reads SorrelServerConn, kind 1 FtpConn and kind 2
    // HttpConn.
    Write("[ProxySet]\nOption=2\nSorrelServerConn=office\nFtpConn=notype\nHttpConn=web\n" + kProfiles);
    const Answer server = Ask(0);
    EXPECT_EQ(server.type, ptSocket5);
    EXPECT_EQ(server.server, "127.0.0.5");
    EXPECT_EQ(server.port, 1080);
    EXPECT_EQ(server.user, "bob");  // surrounding blanks removed
    // The password is stored through EncryptPassword and comes back in plain text.
    EXPECT_EQ(server.password, "s3cret");

    const Answer ftp = Ask(1);  // ProxyType missing: SOCKS5; a port out of range reads as 0
    EXPECT_EQ(ftp.type, ptSocket5);
    EXPECT_EQ(ftp.port, 0);

    const Answer http = Ask(2);
    EXPECT_EQ(http.type, ptHTTP);
    EXPECT_EQ(http.server, "127.0.0.6");
    EXPECT_EQ(http.port, 3128);
    // A profile without UserName gives an empty user.
    EXPECT_EQ(http.user, "");
}

TEST_F(ProxyIni, DirectWheneverNoProfileApplies) {
    struct Case {
        const char* name;
        std::string file;
        int32_t kind;
    } cases[] = {
        {"no file", "", 0},
        {"option 0", "[ProxySet]\nOption=0\nSorrelServerConn=office\n" + kProfiles, 0},
        {"direct connection chosen", "[ProxySet]\nOption=2\nSorrelServerConn=直接连接\n" + kProfiles, 0},
        {"no choice key", "[ProxySet]\nOption=2\n" + kProfiles, 2},
        {"missing profile", "[ProxySet]\nOption=2\nHttpConn=gone\n" + kProfiles, 2},
        {"unknown kind", "[ProxySet]\nOption=2\nHttpConn=web\n" + kProfiles, 3},
        {"unknown proxy type", "[ProxySet]\nOption=2\nHttpConn=weird\n" + kProfiles, 2},
    };
    // Each case must give ptNone with every output untouched: no file, Option 0, the profile name
    // meaning direct connection, no key for the kind, a missing profile, a kind above 2, or an
    // unknown type.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        const Answer a = Ask(c.kind);
        EXPECT_EQ(a.type, ptNone);
        EXPECT_EQ(a.server, "unset");  // outputs untouched
        EXPECT_EQ(a.port, 1);
    }
}

TEST_F(ProxyIni, ChangesShowAtTheNextCallAndNewFilesAreOwnerOnly) {
    TIniFile& ini = manager_.ChoiceIni();
    // Writing through ChoiceIni creates the missing file, which must get mode 0600, owner read and
    // write only.
    ASSERT_TRUE(ini.WriteInteger(kProxySetSection, "Option", 2));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Option 2 with no HttpConn key is still direct for kind 2.
    EXPECT_EQ(Ask(2).type, ptNone);
    ASSERT_TRUE(manager_.ProfileIni().WriteString("web", "ProxyIP", "127.0.0.9"));
    ASSERT_TRUE(manager_.ProfileIni().WriteInteger("web", "ProxyType", ptHTTP));
    ASSERT_TRUE(ini.WriteString(kProxySetSection, "HttpConn", "web"));
    // Writes through either ini show at the next GetProxy, with no reload step.
    const Answer a = Ask(2);
    EXPECT_EQ(a.type, ptHTTP);
    EXPECT_EQ(a.server, "127.0.0.9");
}

TEST_F(ProxyIni, BrowserProxyForOptionOne) {
    Write("[ProxySet]\nOption=1\nHttpConn=web\n" + kProfiles);
    // With Option 1 the browser list is used for every kind, and its http item answers all three:
    // 8080, not the https item's 8443, and no login.
    manager_.BrowserProxyString = [] { return std::string("http=10.0.0.1:8080 https=10.0.0.1:8443"); };
    for (int32_t kind : {0, 1, 2}) {
        const Answer a = Ask(kind);
        EXPECT_EQ(a.type, ptHTTP);
        EXPECT_EQ(a.server, "10.0.0.1");
        EXPECT_EQ(a.port, 8080);
        EXPECT_EQ(a.user, "");
        EXPECT_EQ(a.password, "");
    }
    manager_.BrowserProxyString = [] { return std::string("10.0.0.1:8080"); };
    // A list with no protocol=... item, or no callback at all, means direct.
    EXPECT_EQ(Ask(2).type, ptNone);
    manager_.BrowserProxyString = nullptr;
    EXPECT_EQ(Ask(2).type, ptNone);
}

TEST(IEProxy, ParsesProtocolItems) {
    struct Case {
        const char* list;
        const char* protocol;
        std::optional<std::pair<std::string, uint16_t>> expected;
    } cases[] = {
        {"http=10.0.0.1:8080 https=10.0.0.1:8443", "https", {{"10.0.0.1", 8443}}},
        {"ftp=a:21,HTTP=b:3128", "", {{"b", 3128}}},  // no protocol means http; names ignore case
        {"http=proxy:port", "http", {{"proxy", 0}}},
        {"http=proxy:70000", "http", {{"proxy", 0}}},
        {"10.0.0.1:8080", "http", std::nullopt},
        {"http=proxy", "http", std::nullopt},
        {"https=a:1", "http", std::nullopt},
        {"", "http", std::nullopt},
    };
    // An empty protocol means http, and protocol names ignore case. Items are split by blanks or
    // commas. A port that is not a number or is above 65535 reads as 0, but the item still counts.
    // An item with no port, a wrong protocol, or a list with no items finds nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::string host = "unset";
        uint16_t port = 1;
        const bool found = ParseIEProxy(c.list, c.protocol, host, port);
        ASSERT_EQ(found, c.expected.has_value());
        if (found) {
            EXPECT_EQ(host, c.expected->first);
            EXPECT_EQ(port, c.expected->second);
        }
    }
}

TEST(IEProxy, BrowserListComesFromTheEnvironment) {
    // One ScopedEnv per call lets a variable be set twice; popping from the back undoes them
    // newest first, so each variable returns to its value from before the test.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;  // undone latest first, at the end
    auto set = [&env](const char* name, const char* value) {
        env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    };
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                             "FTP_PROXY", "all_proxy", "ALL_PROXY"})
        set(name, nullptr);
    EXPECT_EQ(GetIEProxyString(), "");
    set("HTTP_PROXY", "http://user:pw@127.0.0.2:3128/");
    set("all_proxy", "socks5h://127.0.0.3:1080");
    // Scheme, login and path are removed from each URL, leaving host:port, and a socks5h all_proxy
    // becomes a socks item.
    EXPECT_EQ(GetIEProxyString(), "http=127.0.0.2:3128 socks=127.0.0.3:1080");
    set("all_proxy", "127.0.0.4:8000");
    // A scheme-less all_proxy fills the https and ftp items, which have no variable of their own
    // here, while http keeps its own value.
    EXPECT_EQ(GetIEProxyString(), "http=127.0.0.2:3128 https=127.0.0.4:8000 ftp=127.0.0.4:8000");
    std::string host;
    uint16_t port = 0;
    // GetIEProxy reads that same list and takes its http item.
    ASSERT_TRUE(GetIEProxy("http", host, port));
    EXPECT_EQ(host, "127.0.0.2");
    EXPECT_EQ(port, 3128);
    while (!env.empty())
        env.pop_back();
}

}  // namespace
}  // namespace sorrel
