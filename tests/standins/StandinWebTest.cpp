#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestEnv.h"
#include "tests/support/StandinProcess.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

// Creates or truncates the file and writes the text as given; a failure to open is not reported.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string readFile(const fs::path& path) {
    std::stringstream s;
    // Copies the whole file through its stream buffer, so tabs and newlines in a log come back
    // byte for byte.
    s << std::ifstream(path).rdbuf();
    return s.str();
}

// One raw exchange: sends the request and reads until the server closes.
std::string rawExchange(uint16_t port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection leaves answer empty, which tests treat the same as a server that closed
    // without answering.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a
        // SIGPIPE that would end the test binary.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        // Stops at 0, the server's close, or at -1; there is no timeout, so a server that keeps
        // the connection open holds the test here.
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    // Runs whether or not connect succeeded, so the socket is closed on both paths.
    close(fd);
    return answer;
}

std::string get(uint16_t port, const std::string& target, const std::string& cookie = "") {
    // No Connection header is sent; rawExchange relies on the server closing after one answer.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The cookie text goes in unchanged, so several cookies are passed as one "a=1; b=2" string.
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    return rawExchange(port, request + "\r\n");
}

std::string post(uint16_t port, const std::string& target, const std::string& body) {
    // Content-Length counts the body's bytes; the body is sent as given, so callers must
    // form-encode it themselves, as the login test does with + and %2b.
    return rawExchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string bodyOf(const std::string& answer) {
    // Example: "HTTP/1.1 200 OK\r\n...\r\n\r\n{..}" yields "{..}"; an answer with no blank line,
    // such as the empty one from a silent pick code, yields an empty string.
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Pick codes match without regard to case: the test asks for ABCD1234 and gets the [pick:abcd1234]
// section. A Url without its UrlKey, like Url2, comes back with no UrlKey member, and the
// FileName's &#65; is returned as written, not decoded.
const char* kConfig = R"([pick:abcd1234]
FileName=a&#65;b.bin
Sha1=0123456789ABCDEF0123456789ABCDEF01234567
Url1=http://127.0.0.1:1/one.bin
UrlKey1=k1
Url2=http://127.0.0.1:2/two.bin

[pick:gone5678]
State=0
Message=file removed
Code=7

[pick:priv0001]
RequireLogin=1
FileName=p.bin

[pick:mute0001]
Silent=1

[pick:void0001]
Empty=1

[pick:fail0001]
Status=503

[account:alice]
Password=p a+ss
UserId=1001
GroupId=3
Email=alice@example.test
IsVip=1
Score=42
SizeLimit=5368709120

[account:bob]
Password=x
Session=fixedsession

[ip]
Provider=Loopback Net
Extra=Lab

[tollet]
Token=0123456789ABCDEF0123456789ABCDEF

[pick:gbk00001]
FileName=嘰文.txt
Sha1=AB
Url1=http://a.localhost/x?file=1
UrlKey1=k

[pick:slow0001]
DelayMs=300
FileName=s.bin

[pick:big00001]
Padding=100000
)";

class StandinWeb : public ::testing::Test {
protected:
    // The config must exist before the process starts, since its path goes on the command line;
    // --port 0 lets the process take any free port, which tests then read from web->Port.
    void SetUp() override {
        writeFile(dir.path() / "web.ini", kConfig);
        web = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB,
            std::vector<std::string>{"--port", "0", "--config", (dir.path() / "web.ini").string(), "--log",
                                     (dir.path() / "web.log").string()});
    }
    // The product's own pick-code request; each test appends the code to it.
    const std::string pick = "/?ct=upload_api&ac=get_pick_code_info&version=1171&pickcode=";

    test::TempFolder dir;
    // Held by pointer so it is built in SetUp after the config is written; declared after dir, so
    // it is destroyed before the folder it logs into.
    std::unique_ptr<test::TStandinProcess> web;
};

TEST_F(StandinWeb, AnswersPickCodesFromItsConfig) {
    // With no --bind option the server listens on 127.0.0.1.
    EXPECT_EQ(web->Address, "127.0.0.1");
    const std::string ok = get(web->Port, pick + "ABCD1234");
    EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(bodyOf(ok),
              R"({"State":true,"FileName":"a&#65;b.bin","Sha1":"0123456789ABCDEF0123456789ABCDEF01234567",)"
              R"("DownloadUrl":[{"Url":"http://127.0.0.1:1/one.bin","UrlKey":"k1"},)"
              R"({"Url":"http://127.0.0.1:2/two.bin"}]})");
    EXPECT_EQ(bodyOf(get(web->Port, pick + "gone5678")),
              R"({"State":false,"Message":"file removed","Code":7})");
    // A code with no section answers State false rather than an HTTP error.
    EXPECT_NE(bodyOf(get(web->Port, pick + "zzzz9999")).find(R"("State":false)"), std::string::npos);
}

TEST_F(StandinWeb, AnswersTheLinkHelperInGbkOnlyWithItsToken) {
    // The helper's form: checksum carries the Token from [tollet], and the version is 1166.
    const std::string tool = "/?ct=upload_api&ac=get_pick_code_info&pickcode=gbk00001&checksum=";
    const std::string answer = get(web->Port, tool + "0123456789ABCDEF0123456789ABCDEF&version=1166");
    EXPECT_NE(answer.find("charset=gbk"), std::string::npos);
    // the trail byte 0x5C of the first character comes out escaped, slashes too
    EXPECT_EQ(bodyOf(answer),
              "{\"State\":true,\"FileName\":\"\x87\x5c\x5c\xce\xc4.txt\",\"Sha1\":\"AB\","
              "\"DownloadUrl\":[{\"Url\":\"http:\\/\\/a.localhost\\/x?file=1\",\"UrlKey\":\"k\"}]}");
    // A wrong token gets the fixed checksum error with Code 1 instead of the pick's data.
    EXPECT_EQ(bodyOf(get(web->Port, tool + "WRONG&version=1166")),
              R"({"State":false,"Message":"checksum error","Code":1})");
    // the product's own request with the same code gets UTF-8 and no token check
    EXPECT_NE(bodyOf(get(web->Port, pick + "gbk00001")).find("嘰文.txt"), std::string::npos);
    // The query names pickcode twice; the body passes 100000 bytes only if big00001, the section
    // with Padding=100000, is the one served, so the later value wins.
    const std::string big =
        bodyOf(get(web->Port, tool + "0123456789ABCDEF0123456789ABCDEF&pickcode=big00001"));
    EXPECT_GT(big.size(), 100000u);
}

TEST_F(StandinWeb, SlowAnswerComesNoEarlierThanItsDelay) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(bodyOf(get(web->Port, pick + "slow0001")).find("s.bin"), std::string::npos);
    // Measured around the whole exchange, so this checks only a lower bound on the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(StandinWeb, ScriptsFailures) {
    // Silent: the connection closes with no bytes at all, not even a status line.
    EXPECT_EQ(get(web->Port, pick + "mute0001"), "");
    // Empty: a 200 status with headers but no body.
    const std::string empty = get(web->Port, pick + "void0001");
    EXPECT_NE(empty.find("200 OK"), std::string::npos);
    EXPECT_EQ(bodyOf(empty), "");
    EXPECT_NE(get(web->Port, pick + "fail0001").find("HTTP/1.1 503"), std::string::npos);
    // An unknown path is a 404, unlike an unknown pick code.
    EXPECT_NE(get(web->Port, "/nothing").find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(StandinWeb, LoginGivesASessionThatUserInfoAndPickCodesAccept) {
    // A RequireLogin pick asked for without a session answers with a login message instead of the
    // file.
    EXPECT_NE(bodyOf(get(web->Port, pick + "priv0001")).find("请先登录。"), std::string::npos);
    const std::string wrong =
        post(web->Port, "/?ct=upload_api&ac=login&version=1171", "passwd=nope&account=alice");
    // A wrong password sets no cookie.
    EXPECT_EQ(wrong.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(bodyOf(wrong).find(R"("state":true)"), std::string::npos);

    const std::string answer =
        post(web->Port, "/?ct=upload_api&ac=login&version=1171", "passwd=p+a%2bss&account=alice");
    EXPECT_NE(bodyOf(answer).find(R"("state":true)"), std::string::npos);
    const size_t at = answer.find("Set-Cookie: SID=");
    ASSERT_NE(at, std::string::npos);
    // Skips the 12 characters of "Set-Cookie: " and stops at the first ';': from "Set-Cookie:
    // SID=xyz; Path=/" it keeps "SID=xyz".
    const std::string cookie = answer.substr(at + 12, answer.find(';', at) - at - 12);

    const std::string info = bodyOf(get(web->Port, "/?ct=upload_api&ac=get_user_info&version=1171", cookie));
    // Ids and score come back as strings, while size_limit stays a JSON number larger than 32 bits
    // can hold.
    EXPECT_EQ(
        info,
        R"({"state":true,"user_id":"1001","user_name":"alice","group_id":"3","email":"alice@example.test",)"
        R"("is_vip":true,"score":"42","space":{"size_limit":5368709120}})");
    // The session is found even when another cookie comes before it.
    EXPECT_NE(bodyOf(get(web->Port, pick + "priv0001", "other=1; " + cookie)).find(R"("State":true)"),
              std::string::npos);
    // A Session value in an account section is accepted without any login.
    EXPECT_NE(bodyOf(get(web->Port, "/?ct=upload_api&ac=get_user_info", "SID=fixedsession")).find("\"bob\""),
              std::string::npos);
    EXPECT_EQ(bodyOf(get(web->Port, "/?ct=upload_api&ac=get_user_info", "SID=unknown")).find("user_id"),
              std::string::npos);
}

TEST_F(StandinWeb, OutsideAddressListsAddressProviderAndFifthItem) {
    // Five items: the client's address, Provider, two empty fields and Extra.
    EXPECT_EQ(bodyOf(get(web->Port, "/ip/")), R"(["127.0.0.1","Loopback Net","","","Lab"])");
}

TEST_F(StandinWeb, LogsEveryRequestAsOneTabSeparatedLine) {
    get(web->Port, pick + "abcd1234", "SID=abc");
    post(web->Port, "/?ct=upload_api&ac=login", "passwd=x&account=bob");
    // a TLS hello is refused at once rather than left to time out
    EXPECT_EQ(rawExchange(web->Port, std::string("\x16\x03\x01\x00\x05hello", 10)), "");
    // The log is read only after the process has stopped, so it holds all three exchanges.
    web->Stop();
    // A request with no cookie or no body keeps an empty tab-separated field, so every REQUEST
    // line has the same columns.
    EXPECT_EQ(readFile(dir.path() / "web.log"),
              "REQUEST\t127.0.0.1\tGET\t" + pick + "abcd1234\t127.0.0.1\tSID=abc\t\n" +
                  "REQUEST\t127.0.0.1\tPOST\t/?ct=upload_api&ac=login\t127.0.0.1\t\tpasswd=x&account=bob\n" +
                  "REFUSED\t127.0.0.1\tnot HTTP\n");
}

// No fixture: only the bind rules and the exit on stop are checked.
TEST(StandinWebProcess, StopsOnSigtermAndBindsOnlyLoopback) {
    test::TStandinProcess web(SORREL_STANDIN_WEB, {"--port", "0", "--bind", "127.0.0.9"});
    EXPECT_EQ(web.Address, "127.0.0.9");
    // Stopping must end the process with exit status 0.
    EXPECT_EQ(web.Stop(), 0);
    // Any address outside loopback, the wildcard included, makes the process exit with status 2
    // instead of serving.
    EXPECT_EQ(test::RunToExit(SORREL_STANDIN_WEB, {"--bind", "0.0.0.0"}), 2);
    EXPECT_EQ(test::RunToExit(SORREL_STANDIN_WEB, {"--bind", "192.168.1.1"}), 2);
}

}  // namespace
}  // namespace sorrel
