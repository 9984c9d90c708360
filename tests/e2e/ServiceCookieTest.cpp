// The browser's cookies a download carries, against a real nginx that checks a cookie on every request
// (ranges included): the cookies of the request's own address whatever page referred to it, on every
// range worker's request, as the browser stored their bytes, and in a header a server takes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "support/BrowserStore.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TCookieCase {
    const char* name;
    const char* location;  // the nginx location that checks the cookie
    const char* referrerHost;
    void (*fill)(test::BrowserStore& store);
};

const TCookieCase kCases[] = {
    // The referring page's host holds a wrong cookie of the same name; the download's host the right one.
    {"RefererHostsCookiesStayHome", "/cookieonly/", "localhost",
     [](test::BrowserStore& store) {
         store.Add("localhost", "/", "pass", "no");
         store.Add("127.0.0.1", "/", "pass", "yes");
         // Not for this request: secure ones over plain http, expired ones, another path.
         store.Add("127.0.0.1", "/", "secret", "s", true);
         store.Add("127.0.0.1", "/", "old", "o", false, test::nowSeconds() - 60);
         store.Add("127.0.0.1", "/elsewhere/", "pass", "no");
     }},
    // A value the server would refuse the head for is left out; a value in UTF-8 goes as its bytes.
    {"AHugeCookieIsLeftOutAndUtf8GoesAsStored", "/cookieword/", "",
     [](test::BrowserStore& store) {
         store.Add("127.0.0.1", "/", "huge", std::string(900 * 1024, 'h'));
         store.Add("127.0.0.1", "/", "word", "\xE4\xB8\xAD\xE6\x96\x87");
     }},
};

void PrintTo(const TCookieCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceCookieTest : public ::testing::TestWithParam<TCookieCase> {};

TEST_P(ServiceCookieTest, EveryRequestCarriesItsOwnAddresssCookiesAndTheDownloadArrivesWhole) {
    const TCookieCase& c = GetParam();
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path profile = root.path() / "profile";
    test::BrowserStore store(profile);
    c.fill(store);
    TIniFile((root.path() / "data/Syscfg.ini").string())
        .WriteString("Service", "FirefoxProfile", profile.string());
    test::NginxServer nginx;
    // Large enough for several range workers, each with requests of its own.
    test::WritePatternFile(nginx.www() / "member.bin", 12 * 1024 * 1024 + 7);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDownTaskParam param;
    param.MainUrl = nginx.Url(std::string(c.location) + "member.bin");
    if (*c.referrerHost != '\0')
        param.RefererUrl =
            "http://" + std::string(c.referrerHost) + ":" + std::to_string(nginx.port()) + "/page.html";
    int32_t handle = 0;
    ASSERT_TRUE(started.Dm->AddDownTask(param, false, false, &handle)) << started.Service->LogText();

    bool finished = false;
    std::string text;
    test::PollUntil(
        [&] {
            for (TDMEvent& e : started.Dm->TakeEvents())
                finished = finished || e.Kind == TDMEvent::TKind::TaskFinished;
            if (!finished) text = started.Dm->GetTaskInfoByIndex(0);
            return finished;
        },
        90s);
    ASSERT_TRUE(finished) << text << "\n" << started.Service->LogText();
    EXPECT_EQ(test::Sha1OfFile(root.path() / "down/member.bin"),
              test::Sha1OfFile(nginx.www() / "member.bin"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCookieTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorrel
