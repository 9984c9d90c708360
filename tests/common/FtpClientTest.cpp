#include "common/FtpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/BitingStream.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using test::FtpServer;
using test::HttpProxyServer;
using test::PatternSlice;
using test::ScriptedServer;
using test::SocksServer;

constexpr uint64_t kFileSize = 200 * 1024 + 3;
constexpr uint64_t kHugeSize = (5ull << 30) + 12345;  // past 4 GiB, stored sparse
constexpr size_t kHugeTail = 100 * 1024;

struct Events {
    std::string kinds;
    int64_t begin = -1, last = -1;
    void Attach(TFtpClient& client) {
        client.OnWorkBegin = [this](void*, int mode, int64_t max) {
            kinds += mode == 1 ? 'B' : 'b';
            begin = max;
        };
        client.OnWork = [this](void*, int mode, int64_t count) {
            if (kinds.empty() || kinds.back() != 'W') kinds += mode == 1 ? 'W' : 'w';
            last = count;
        };
        client.OnWorkEnd = [this](void*, int mode) { kinds += mode == 1 ? 'E' : 'e'; };
    }
};

// A name with characters outside ASCII, stored in UTF-8 on the server's disk.
const std::string kUtf8Name = "\xe6\x96\x87\xe4\xbb\xb6 \xc3\xa9t\xc3\xa9.bin";

// Every case runs against each real FTP server (vsftpd and proftpd), each started once for the suite.
class Ftp : public ::testing::TestWithParam<std::string> {
protected:
    static void TearDownTestSuite() { servers_.clear(); }
    void SetUp() override {
        const std::string why = test::FtpServerUnavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        auto& server = servers_[GetParam()];
        if (!server) {
            server = test::StartFtpServer(GetParam());
            test::WritePatternFile(server->root() / "file.bin", kFileSize);
            test::WriteFile(server->root() / "empty.bin", "");
            test::WritePatternFile(server->root() / kUtf8Name, 3000);
            // A sparse file whose last bytes follow the pattern at their own offsets.
            const auto huge = server->root() / "huge.bin";
            { std::ofstream(huge, std::ios::binary); }
            std::filesystem::resize_file(huge, kHugeSize);
            std::fstream out(huge, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(kHugeSize - kHugeTail));
            const std::string tail = PatternSlice(kHugeSize - kHugeTail, kHugeTail);
            out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        }
        server_ = server.get();
    }

    TFtpClient& Client() {
        client_.Host = "127.0.0.1";
        client_.Port = server_->port();
        client_.UserName = "anonymous";
        client_.PassWord = "anonymous@example.com";
        client_.RecvTimeOut = 10000;
        return client_;
    }
    std::string Fetch(const std::string& path) {
        TMemoryStream body;
        Client().Get(path, &body);
        return body.Bytes();
    }

    static std::map<std::string, std::unique_ptr<FtpServer>> servers_;
    FtpServer* server_ = nullptr;
    TFtpClient client_;
};

std::map<std::string, std::unique_ptr<FtpServer>> Ftp::servers_;

INSTANTIATE_TEST_SUITE_P(Servers, Ftp, ::testing::Values("vsftpd", "proftpd"),
                         [](const auto& info) { return info.param; });

TEST_P(Ftp, SizesOfPresentAndMissingFiles) {
    ASSERT_TRUE(Client().Connect()) << client_.LastError();
    EXPECT_TRUE(client_.Utf8Names());
    // Asked first: REST is refused by some servers while the type is still ASCII.
    EXPECT_TRUE(client_.SupportsResume());
    EXPECT_EQ(client_.GetFileSize(server_->Path("file.bin")), static_cast<int64_t>(kFileSize));
    EXPECT_EQ(client_.GetFileSize(server_->Path("huge.bin")), static_cast<int64_t>(kHugeSize));
    EXPECT_EQ(client_.GetFileSize(server_->Path("none.bin")), -1);
    EXPECT_TRUE(client_.LastError().starts_with("the FTP server refused the size of " +
                                                server_->Path("none.bin") + ": 550 "))
        << client_.LastError();
    client_.Disconnect();
    EXPECT_FALSE(client_.Connected());
}

TEST_P(Ftp, WholeFileAndFromAnOffset) {
    Events events;
    events.Attach(Client());
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(0, kFileSize));
    EXPECT_EQ(events.kinds, "BWE");
    EXPECT_EQ(events.begin, static_cast<int64_t>(kFileSize));
    EXPECT_EQ(events.last, static_cast<int64_t>(kFileSize));
    EXPECT_FALSE(client_.Connected());

    client_.ContentRangeStart = 70000;
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(70000, kFileSize - 70000));
    // The same object fetches again after an early return left it connected.
    client_.ContentRangeStart = 0;
    EXPECT_EQ(Fetch(server_->Path("none.bin")), "");
    EXPECT_TRUE(client_.Connected());
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(0, kFileSize));
}

// As over HTTP: a buffer size changed by the handler between pieces keeps the bytes of the read (sizes
// at which the data connection reads straight into the client's buffer).
TEST_P(Ftp, ABufferSizeChangedWhileAReadIsTakenKeepsItsBytes) {
    for (const bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "room lent" : "written");
        TFtpClient& client = Client();
        test::TBitingStream body(700, lend);
        uint32_t step = 0;
        body.AfterBite = [&] { client.SetBufSize(step++ % 2 ? 1000 : 2000); };
        client.SetBufSize(1000);
        client.Get(server_->Path("file.bin"), &body);
        EXPECT_EQ(body.Bytes(), PatternSlice(0, kFileSize)) << client.LastError();
    }
}

TEST_P(Ftp, ActiveModeWhenNotPassive) {
    Client().Passive = false;
    client_.ContentRangeStart = 500;
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(500, kFileSize - 500));
}

TEST_P(Ftp, OffsetSetWhenConnectedIsUsed) {
    Client().OnConnected = [](TFtpClient* c) { c->ContentRangeStart = 9000; };
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(9000, kFileSize - 9000));
}

TEST_P(Ftp, PastFourGibibytes) {
    Client().ContentRangeStart = kHugeSize - kHugeTail;
    Events events;
    events.Attach(client_);
    EXPECT_EQ(Fetch(server_->Path("huge.bin")), PatternSlice(kHugeSize - kHugeTail, kHugeTail));
    EXPECT_EQ(events.last, static_cast<int64_t>(kHugeSize));
}

TEST_P(Ftp, NamesOutsideAsciiGoOutInUtf8) {
    EXPECT_EQ(Fetch(server_->Path(kUtf8Name)), PatternSlice(0, 3000)) << client_.LastError();
}

TEST_P(Ftp, FailuresKeepTheirReason) {
    EXPECT_EQ(Fetch(server_->Path("none.bin")), "");
    EXPECT_TRUE(client_.LastError().starts_with("the FTP server refused the size of")) << client_.LastError();
    client_.Disconnect();
    client_.ContentRangeEnd = 100;  // no size asked: the transfer itself is refused
    EXPECT_EQ(Fetch(server_->Path("none.bin")), "");
    EXPECT_TRUE(client_.LastError().starts_with("the FTP server refused to send")) << client_.LastError();
    client_.Disconnect();
    client_.ContentRangeEnd = 0;
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(0, kFileSize));
    EXPECT_EQ(client_.LastError(), "");
    client_.Port = test::FreePort();
    EXPECT_FALSE(client_.Connect());
    EXPECT_EQ(client_.LastError(), "connection refused by 127.0.0.1:" + std::to_string(client_.Port));
}

TEST_P(Ftp, EmptyFileFetchesNothingAndFiresNothing) {
    Events events;
    events.Attach(Client());
    EXPECT_EQ(Fetch(server_->Path("empty.bin")), "");
    EXPECT_EQ(events.kinds, "");
}

TEST_P(Ftp, BoundedPartStopsAtItsEnd) {
    // No size is asked for a bounded part, so nothing but the restart itself sets the type before REST.
    Client().ContentRangeStart = 1000;
    client_.ContentRangeEnd = 5000;
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(1000, 4000)) << client_.LastError();
    client_.ContentRangeEnd = 1000;  // ends where it starts: nothing to fetch
    EXPECT_EQ(Fetch(server_->Path("file.bin")), "");
}

TEST_P(Ftp, LineBreaksInPathOrLoginAreRefused) {
    EXPECT_EQ(Client().GetFileSize(server_->Path("file.bin")), -1);  // not connected
    ASSERT_TRUE(client_.Connect());
    EXPECT_EQ(client_.GetFileSize(server_->Path("file.bin") + "\r\nDELE /file.bin"), -1);
    EXPECT_EQ(Fetch(server_->Path("file.bin") + "\nRETR /x"), "");
    client_.Disconnect();
    client_.PassWord = "x\r\nSITE EXEC";
    EXPECT_FALSE(client_.Connect());
}

TEST_P(Ftp, ThroughSocks5BothConnections) {
    SocksServer proxy("dave", "pw");
    TFtpClient& client = Client();
    client.ProxyParams.ProxyType = ptSocket5;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.ProxyPort = proxy.port();
    client.ProxyParams.ProxyUsername = "dave";
    client.ProxyParams.ProxyPassword = "pw";
    client.ProxyParams.BasicAuthentication = true;
    client.ContentRangeStart = 123;
    EXPECT_EQ(Fetch(server_->Path("file.bin")), PatternSlice(123, kFileSize - 123));
}

TEST_P(Ftp, ThroughHttpProxyTunnels) {
    std::vector<uint16_t> ports = {server_->port()};
    for (int i = 0; i < server_->pasvCount(); ++i)
        ports.push_back(static_cast<uint16_t>(server_->pasvMin() + i));
    HttpProxyServer proxy("erin", "pw", ports);
    TFtpClient& client = Client();
    client.ProxyParams.ProxyType = ptHTTP;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.ProxyPort = proxy.port();
    client.ProxyParams.ProxyUsername = "erin";
    client.ProxyParams.ProxyPassword = "pw";
    client.ProxyParams.BasicAuthentication = true;
    const std::string fetched = Fetch(server_->Path("file.bin"));
    EXPECT_TRUE(fetched == PatternSlice(0, kFileSize))
        << fetched.size() << " bytes; " << client.LastError() << "\n"
        << proxy.Log();
}

// A small FTP server of our own: a user with a password, a passive reply naming a foreign address,
// REST refused when asked, and a record of every command line.
class FakeFtp {
public:
    bool refuseRest = false;
    bool stallAfterContent = false;  // keep the data connection open and silent after the content
    bool utf8 = false;               // FEAT lists UTF8
    std::string content = "0123456789abcdef";

    FakeFtp() : server_([this](int fd) { Serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> Commands() {
        std::lock_guard guard(lock_);
        return commands_;
    }

private:
    void Serve(int fd) {
        ScriptedServer::SendAll(fd, "220-Welcome\r\n220-to the test\r\n220 server\r\n");
        int listener = -1;
        for (;;) {
            const std::string line = ScriptedServer::ReadLine(fd);
            if (line.empty()) break;
            {
                std::lock_guard guard(lock_);
                commands_.push_back(line);
            }
            const std::string verb = line.substr(0, line.find(' '));
            const std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
            std::string reply;
            if (verb == "USER")
                reply = "331 password please";
            else if (verb == "PASS")
                reply = arg == "s3cret" ? "230 in" : "530 no";
            else if (verb == "TYPE") {
                reply = "200 ok";
                binary_ = arg == "I";
            } else if (verb == "FEAT")
                reply =
                    utf8 ? "211-Features:\r\n SIZE\r\n UTF8\r\n211 End" : "211-Features:\r\n SIZE\r\n211 End";
            else if (verb == "OPTS")
                reply = utf8 && arg == "UTF8 ON" ? "200 UTF8 set to on" : "501 no options";
            else if (verb == "SIZE")
                reply = "213 " + std::to_string(content.size());
            else if (verb == "REST") {
                // Like proftpd: no restart in ASCII mode, the type at connect.
                const bool refuse = refuseRest || !binary_;
                reply = refuseRest ? "502 no restarts"
                        : !binary_ ? "501 REST not allowed in ASCII mode"
                                   : "350 ok";
                if (!refuse) rest_ = std::stoll(arg);
            } else if (verb == "PASV")
                reply = Passive(listener);
            else if (verb == "RETR") {
                ScriptedServer::SendAll(fd, "150 sending\r\n");
                int data = accept(listener, nullptr, nullptr);
                ScriptedServer::SendAll(data, content.substr(static_cast<size_t>(rest_)));
                char c;
                while (stallAfterContent && recv(data, &c, 1, 0) > 0) {
                }
                close(data);
                rest_ = 0;
                reply = "226 done";
            } else
                reply = "502 not here";
            if (!ScriptedServer::SendAll(fd, reply + "\r\n")) break;
        }
        if (listener >= 0) close(listener);
    }

    std::string Passive(int& listener) {
        if (listener >= 0) close(listener);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        const int port = ntohs(addr.sin_port);
        // A server behind a NAT, or a hostile one, names an address that is not its own.
        return "227 Entering Passive Mode (192,0,2,77," + std::to_string(port / 256) + "," +
               std::to_string(port % 256) + ")";
    }

    std::mutex lock_;
    std::vector<std::string> commands_;
    int64_t rest_ = 0;
    bool binary_ = false;
    ScriptedServer server_;
};

TEST(FtpScripted, UserLoginAndPassiveToTheControlPeer) {
    FakeFtp fake;
    TFtpClient client;
    client.Host = "127.0.0.1";
    client.Port = fake.port();
    client.UserName = "frank";
    client.PassWord = "s3cret";
    client.ContentRangeStart = 4;
    TMemoryStream body;
    client.Get("/f.bin", &body);
    EXPECT_EQ(body.Bytes(), "456789abcdef");
    const auto commands = fake.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "USER frank");
    EXPECT_EQ(commands[1], "PASS s3cret");

    client.PassWord = "wrong";
    EXPECT_FALSE(client.Connect());
}

TEST(FtpScripted, TypeIsSetBeforeEveryRestartAndLoginRefusalIsKept) {
    FakeFtp fake;
    TFtpClient client;
    client.Host = "127.0.0.1";
    client.Port = fake.port();
    client.UserName = "frank";
    client.PassWord = "s3cret";
    client.ContentRangeStart = 4;
    client.ContentRangeEnd = 10;
    TMemoryStream body;
    client.Get("/f.bin", &body);
    EXPECT_EQ(body.Bytes(), "456789") << client.LastError();
    bool binary = false;
    for (const auto& command : fake.Commands()) {
        if (command.starts_with("TYPE ")) binary = command == "TYPE I";
        if (command.starts_with("REST ") || command.starts_with("RETR ")) {
            EXPECT_TRUE(binary) << command;
        }
    }
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.SupportsResume());  // a fresh connection is in ASCII mode
    client.Disconnect();

    client.PassWord = "wrong";
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.LastError(), "the FTP server refused the login: 530 no");
}

TEST(FtpScripted, PathsInUtf8OnlyWhenTheServerListsIt) {
    const std::string path = "/\xe6\x96\x87.bin";  // U+6587
    for (const bool utf8 : {true, false}) {
        SCOPED_TRACE(utf8);
        FakeFtp fake;
        fake.utf8 = utf8;
        TFtpClient client;
        client.Host = "127.0.0.1";
        client.Port = fake.port();
        client.UserName = "frank";
        client.PassWord = "s3cret";
        TMemoryStream body;
        client.Get(path, &body);
        EXPECT_EQ(body.Bytes(), "0123456789abcdef");
        const auto commands = fake.Commands();
        const bool optsSent = std::find(commands.begin(), commands.end(), "OPTS UTF8 ON") != commands.end();
        EXPECT_EQ(optsSent, utf8);
        // Otherwise the ANSI code page (GBK here): U+6587 is CE C4.
        const std::string expected = utf8 ? "RETR " + path : "RETR /\xce\xc4.bin";
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end());
    }
}

TEST(FtpScripted, RefusedRestartMeansNoResumeAndNoData) {
    FakeFtp fake;
    fake.refuseRest = true;
    TFtpClient client;
    client.Host = "127.0.0.1";
    client.Port = fake.port();
    client.UserName = "frank";
    client.PassWord = "s3cret";
    ASSERT_TRUE(client.Connect());
    EXPECT_FALSE(client.SupportsResume());
    Events events;
    events.Attach(client);
    client.ContentRangeStart = 4;
    TMemoryStream body;
    client.Get("/f.bin", &body);
    EXPECT_EQ(body.Size(), 0);
    EXPECT_EQ(events.kinds, "");
}

TEST(FtpScripted, DisconnectFromAnotherThreadEndsTheTransfer) {
    FakeFtp fake;
    fake.stallAfterContent = true;
    TFtpClient client;
    client.Host = "127.0.0.1";
    client.Port = fake.port();
    client.UserName = "frank";
    client.PassWord = "s3cret";
    client.RecvTimeOut = 120000;    // far longer than the test may take
    client.ContentRangeEnd = 1000;  // more than will ever come
    std::promise<void> flowing;
    client.OnWork = [&](void*, int, int64_t count) {
        if (count == 16) flowing.set_value();
    };
    TMemoryStream body;
    auto running = std::async(std::launch::async, [&] { client.Get("/f.bin", &body); });
    flowing.get_future().wait();
    client.Disconnect();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(body.Bytes(), "0123456789abcdef");
    EXPECT_FALSE(client.Connected());
}

TEST(FtpScripted, FtpProxyGetsTheTargetInTheUserName) {
    FakeFtp proxy;
    TFtpClient client;
    client.Host = "files.example";  // never resolved here: the proxy connects
    client.Port = 2121;
    client.UserName = "frank";
    client.PassWord = "s3cret";
    client.ProxyParams.ProxyType = ptFtp;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.ProxyPort = proxy.port();
    TMemoryStream body;
    client.Get("/f.bin", &body);
    EXPECT_EQ(body.Bytes(), "0123456789abcdef");
    ASSERT_FALSE(proxy.Commands().empty());
    EXPECT_EQ(proxy.Commands()[0], "USER frank@files.example:2121");

    client.ProxyParams.ProxyType = ptPreconfig;
    EXPECT_FALSE(client.Connect());
}

}  // namespace
}  // namespace sorrel
