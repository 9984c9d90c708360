#include "common/Order.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <vector>

#include "support/TestServers.h"
#include "tests/support/StandinProcess.h"

namespace sorrel {
namespace {

using test::TempFolder;

// Section names carry the pick code; the Empty and Status keys give the unusable answers that
// RefusalsAndUnusableAnswers and EmptyAnswersAreTriedThreeTimes rely on.
const char* kConfig = R"([pick:abcd1234]
FileName=a&#65;b&#20320;.bin
Sha1=0123456789ABCDEF0123456789ABCDEF01234567
Url1=http://127.0.0.1:1/one.bin
UrlKey1=k1
Url2=http://127.0.0.1:2/two.bin

[pick:gone5678]
State=0
Message=file removed
Code=7

[pick:void0001]
Empty=1

[pick:fail0001]
Status=503
)";

std::vector<std::string> logLines(const test::fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The target of a logged request line.
std::string targetOf(const std::string& line) {
    // Splits on tabs and returns field 3; a shorter line gives empty text, so a malformed log
    // fails the comparison instead of indexing out of range.
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');)
        fields.push_back(f);
    return fields.size() > 3 ? fields[3] : std::string();
}

class VarroDiskOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The secure form opens with TLS, and a TLS write on a connection the peer has reset raises
        // SIGPIPE; the programs ignore that signal, and so do these tests.
        signal(SIGPIPE, SIG_IGN);
        test::WriteFile(dir / "web.ini", kConfig);
        web = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB,
            std::vector<std::string>{"--port", "0", "--config", (dir / "web.ini").string(), "--log",
                                     log().string()});
        // The host list is global and shared with other tests, so it is saved here for TearDown to
        // restore.
        saved = NetDiskHosts();
        const std::string host = "127.0.0.1:" + std::to_string(web->Port);
        SetNetDiskHosts({host, host, "", ""});
    }
    void TearDown() override {
        SetNetDiskHosts(saved);
        // The session cookie lives in the global R_UserInfo, so clearing it keeps one test's
        // cookie from reaching the next.
        R_UserInfo.Clear();
    }
    test::fs::path log() const { return dir / "web.log"; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(web->Port); }

    TempFolder dir;
    std::unique_ptr<test::TStandinProcess> web;
    TNetDiskHosts saved;
    TVarroDiskOrder order;
};

TEST_F(VarroDiskOrderTest, PickCodeBecomesNameHashAndMirrors) {
    TNewDown answer;
    ASSERT_TRUE(order.GetPickCodeInfo("abcd1234", answer));
    EXPECT_EQ(answer.FileName, "aAb&#20320;.bin");
    EXPECT_EQ(answer.Sha1, "0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(answer.DownloadUrls,
              (std::vector<std::string>{"http://127.0.0.1:1/one.bin", "http://127.0.0.1:2/two.bin"}));
    // A mirror without a UrlKey gets an empty key, so the two lists keep the same length.
    EXPECT_EQ(answer.UrlKeys, (std::vector<std::string>{"k1", ""}));
    // the secure form is tried first; the plain one follows when it brings nothing
    const auto lines = logLines(log());
    ASSERT_FALSE(lines.empty());
    // The first log line is the refused secure attempt; the last is the plain request, with
    // version=1171 appended to the query.
    EXPECT_EQ(lines.front().rfind("REFUSED", 0), 0u);
    EXPECT_EQ(targetOf(lines.back()), "/?ct=upload_api&ac=get_pick_code_info&pickcode=abcd1234&version=1171");
}

TEST_F(VarroDiskOrderTest, RefusalsAndUnusableAnswers) {
    TNewDown answer;
    // On a refusal the call returns false but still copies Message and Code; an unknown code comes
    // back with Code 404.
    EXPECT_FALSE(order.GetPickCodeInfo("gone5678", answer));
    EXPECT_EQ(answer.Message, "file removed");
    EXPECT_EQ(answer.Code, 7);
    EXPECT_FALSE(order.GetPickCodeInfo("zzzz9999", answer));
    EXPECT_EQ(answer.Code, 404);

    TNewDown untouched;
    untouched.Message = "before";
    // A failing status or an empty answer leaves the whole answer untouched, Message included.
    EXPECT_FALSE(order.GetPickCodeInfo("fail0001", untouched));
    EXPECT_EQ(untouched.Message, "before");
    EXPECT_FALSE(order.GetPickCodeInfo("void0001", untouched));
    EXPECT_EQ(untouched.Message, "before");
}

TEST_F(VarroDiskOrderTest, EmptyAnswersAreTriedThreeTimes) {
    const size_t before = logLines(log()).size();
    EXPECT_EQ(order.HttpGetText(base() + "/?ct=upload_api&ac=get_pick_code_info&pickcode=void0001"), "");
    // Counts only the lines this call added: one empty answer costs three requests.
    EXPECT_EQ(logLines(log()).size() - before, 3u);
}

TEST_F(VarroDiskOrderTest, PickCodeInTheQueryIsPercentEncoded) {
    TNewDown answer;
    order.GetPickCodeInfo("ab cd&x=1/", answer);
    // Space, '&', '=' and '/' are percent-encoded, so a pick code cannot add or split query
    // parameters.
    EXPECT_EQ(targetOf(logLines(log()).back()),
              "/?ct=upload_api&ac=get_pick_code_info&pickcode=ab%20cd%26x%3D1%2F&version=1171");
}

TEST_F(VarroDiskOrderTest, SessionCookieGoesOnlyToTheNetDiskHosts) {
    R_UserInfo.SetSessionCookie("SID=secret");
    test::TStandinProcess other(SORREL_STANDIN_WEB, {"--port", "0", "--log", (dir / "other.log").string()});
    order.HttpGetText(base() + "/ip/");
    order.HttpGetText("http://127.0.0.1:" + std::to_string(other.Port) + "/ip/");
    // Stopped before its log is read.
    other.Stop();

    const auto mine = logLines(log());
    ASSERT_FALSE(mine.empty());
    // The cookie shows up as its own tab-separated field in the request to the net-disk host.
    EXPECT_NE(mine.back().find("\tSID=secret\t"), std::string::npos) << mine.back();
    EXPECT_EQ(targetOf(mine.back()), "/ip/");  // an address ending in "/" gets no version key
    const auto others = logLines(dir / "other.log");
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(others.back().find("secret"), std::string::npos) << others.back();
}

}  // namespace
}  // namespace sorrel
