// The server session against the servers stand-in (a real process on loopback) and, where an answer
// must be forged, against transports of the test's own on other ports and addresses.
#include "service/session/ServerSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/CmdStreamClass.h"
#include "common/RegUnit.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "platform/IniFile.h"
#include "service/session/KeepLiveThread.h"
#include "service/session/ServerAddrManager.h"
#include "support/Deadline.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A free port base per test process, so parallel suites seldom meet; the transport moves on when taken.
int32_t portBase(int32_t offset) {
    return 21000 + static_cast<int32_t>(getpid() % 15000) + offset * 20;
}

const uint8_t kMachineId[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct TNotice {
    uint16_t Code;
    uint32_t WParam;
    std::string Text;
    uint32_t LParam;
};

class TRecordingHost : public TServerSessionHost {
public:
    void ApplySettings() override { ++Applied; }
    void NotifyUI(uint16_t code, uint32_t wParam, const std::string& text, uint32_t lParam) override {
        std::lock_guard guard(lock_);
        notices_.push_back({code, wParam, text, lParam});
        arrived_.notify_all();
    }
    void RequestShareReport() override { ++ShareReports; }
    void WentOnline() override { ++OnlineTransitions; }

    // Waits until `count` notices of the code have come; the last of them.
    std::optional<TNotice> Await(uint16_t code, size_t count = 1, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock_);
        std::optional<TNotice> last;
        arrived_.wait_for(guard, limit, [&] {
            size_t n = 0;
            for (const TNotice& x : notices_)
                if (x.Code == code && ++n == count) last = x;
            return last.has_value();
        });
        return last;
    }
    std::vector<TNotice> Notices() {
        std::lock_guard guard(lock_);
        return notices_;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        notices_.clear();
    }

    std::atomic<int> Applied{0};
    std::atomic<int> ShareReports{0};
    std::atomic<int> OnlineTransitions{0};

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<TNotice> notices_;
};

// One line of the stand-in's log.
struct TLogLine {
    std::string Kind;  // RECV, REPLY, SEND
    std::string Peer;
    uint16_t Code = 0;
    Bytes Body;
};

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The servers stand-in as a real process; its config is read again for every message.
class TServers {
public:
    explicit TServers(const test::TempFolder& dir, const std::string& config = "")
        : config_(dir / "servers.ini"), log_(dir / "servers.log") {
        Configure(config);
        process_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_SERVERS, std::vector<std::string>{"--bind", "127.0.0.1", "--port", "0", "--config",
                                                             config_, "--log", log_});
    }
    void Configure(const std::string& config) {
        // Written whole and renamed, so the stand-in never reads half a file.
        std::ofstream(config_ + ".new") << config;
        std::rename((config_ + ".new").c_str(), config_.c_str());
    }
    uint16_t Port() const { return process_->Port; }
    std::string Address() const { return process_->Address; }

    std::vector<TLogLine> Lines(const std::string& kind = "RECV", int code = -1) const {
        std::vector<TLogLine> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            TLogLine l;
            std::string code_, length, hex;
            std::getline(fields, l.Kind, '\t');
            std::getline(fields, l.Peer, '\t');
            std::getline(fields, code_, '\t');
            std::getline(fields, length, '\t');
            std::getline(fields, hex, '\t');
            if (l.Kind != kind || code_.empty()) continue;
            l.Code = static_cast<uint16_t>(std::stoi(code_));
            l.Body = fromHex(hex);
            if (code < 0 || l.Code == code) out.push_back(std::move(l));
        }
        return out;
    }
    size_t Count(int code) const { return Lines("RECV", code).size(); }
    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> out;
        for (const TLogLine& l : Lines())
            out.push_back(l.Code);
        return out;
    }
    // One-way messages are logged when they arrive, after the sender went on: wait for them.
    std::vector<TLogLine> AwaitRecv(int code, size_t count) const {
        const auto deadline = Clock::now() + 5s;
        std::vector<TLogLine> lines;
        while ((lines = Lines("RECV", code)).size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);  // a file gives no signal
        return lines;
    }

private:
    std::string config_, log_;
    std::unique_ptr<test::TStandinProcess> process_;
};

// A service's session parts over a temporary data folder.
struct TService {
    TService(const test::TempFolder& dir, const std::string& name, const TServers& servers,
             TServerSessionOptions options = {}, const char* bindAddress = "127.0.0.1", int32_t port = 0)
        : settings(dir / (name + ".ini"), TSettingsOwner::Service), book(dir / (name + ".dat")) {
        settings.RIP = servers.Address();
        settings.RPort = servers.Port();
        udp.BindAddress = ip(bindAddress);
        udp.SetDefaultPort(port != 0 ? port : portBase(0));
        udp.WorkThreadCount = 2;
        udp.StopFlag = &stop;
        udp.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            // The session comes after the transport opens and goes before it closes.
            std::lock_guard guard(sessionLock);
            if (data.BodyLength < 2 || !session) return;
            const uint16_t code = static_cast<uint16_t>(data.Body[0] | data.Body[1] << 8);
            if (code == CMD_NAT_TYPE) session->DoNATTypeNotice(data);
            if (code == CMD_ECHO) session->AnswerEcho(data);
        };
        udp.SetActive(true);
        auto made = std::make_unique<TServerSession>(host, udp, settings, book, kMachineId, &stop, options);
        std::lock_guard guard(sessionLock);
        session = std::move(made);
    }
    ~TService() {
        std::unique_ptr<TServerSession> ending;
        {
            std::lock_guard guard(sessionLock);
            ending = std::move(session);
        }
        ending.reset();
        udp.SetActive(false);
    }
    uint16_t Port() const { return static_cast<uint16_t>(udp.DefaultPort()); }

    std::atomic<bool> stop{false};
    TRecordingHost host;
    TSystemParam settings;
    TServerAddrManager book;
    TUDPClient udp;
    std::mutex sessionLock;  // the session pointer, read by the transport's work threads
    std::unique_ptr<TServerSession> session;
};

class ServerSession : public ::testing::Test {
protected:
    test::TempFolder dir;
    test::ScopedEnv registry{"SORREL_REGISTRY_DIR", dir / "registry"};
    test::ScopedEnv downloads{"XDG_DOWNLOAD_DIR", dir / "downloads"};
};

TEST_F(ServerSession, FirstStartGetsAnIdAndTheListLogsInKeepsAliveAndLogsOut) {
    ASSERT_TRUE(RegWriteDWord(HKEY_CURRENT_USER, kProductRegKey, "PID", true, 5));
    dir.write("svc.dat", std::string(1000, '\xEE'));  // a damaged address book is reset, then refilled
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    TServerSession& s = *svc.session;
    s.StartUp();

    EXPECT_EQ(servers.Codes(), (std::vector<uint16_t>{CMD_GET_USER_ID, CMD_GET_SERVER_LIST, CMD_LOGIN}));
    const Bytes getId = servers.Lines("RECV", CMD_GET_USER_ID).at(0).Body;
    ASSERT_EQ(getId.size(), 31u);
    EXPECT_EQ(getId[4] | getId[5] << 8, 1171);
    EXPECT_EQ(le32(getId, 6), 5u);  // PID
    EXPECT_EQ(Bytes(getId.begin() + 11, getId.end()), Bytes(kMachineId, kMachineId + 20));

    EXPECT_EQ(s.UserId(), 100001u);
    EXPECT_EQ(svc.udp.UserID.load(), 100001u);
    EXPECT_EQ(svc.settings.UID.load(), 100001u);
    EXPECT_EQ(svc.settings.UVer.load(), 1u);
    uint32_t saved = 0;
    EXPECT_TRUE(RegReadDWord(HKEY_CURRENT_USER, kProductRegKey, "UID", saved));
    EXPECT_EQ(saved, 100001u);
    EXPECT_EQ(svc.book.ListVersion(), 2);
    EXPECT_EQ(svc.book.GetCount(0), 1u);

    const Bytes login = servers.Lines("RECV", CMD_LOGIN).at(0).Body;
    ASSERT_EQ(login.size(), 46u);
    EXPECT_EQ(le32(login, 4), 100001u);
    EXPECT_EQ(le32(login, 21), 5u);
    EXPECT_EQ(Bytes(login.begin() + 26, login.end()), Bytes(kMachineId, kMachineId + 20));

    const TSessionIdentity id = s.Identity();
    EXPECT_TRUE(s.Online());
    EXPECT_EQ(s.FailedLogins(), 0);
    EXPECT_NE(s.SessionValue(), 0u);
    EXPECT_EQ(id.OutsideIp, ip("127.0.0.2"));  // the stand-in's first installation
    EXPECT_EQ(id.OutsidePort, svc.Port());
    EXPECT_EQ(id.CmdServerIp, ip("127.0.0.1"));
    EXPECT_EQ(id.CmdServerPort, servers.Port());
    EXPECT_GT(svc.host.Applied.load(), 1);
    EXPECT_GT(s.GetServerTime(), 46000.0);  // a date of this century, from the server's clock

    s.KeepAlive();
    const Bytes keep = servers.Lines("RECV", CMD_KEEP_ALIVE).at(0).Body;
    ASSERT_EQ(keep.size(), 50u);
    EXPECT_EQ(Bytes(keep.begin() + 2, keep.begin() + 46), Bytes(login.begin() + 2, login.end()));
    EXPECT_EQ(le32(keep, 46), s.SessionValue());
    auto state = svc.host.Await(NOTIFY_SESSION_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->WParam, 0u);
    EXPECT_EQ(state->LParam, 1u);
    EXPECT_TRUE(s.Online());

    s.Logout();
    EXPECT_FALSE(s.Online());
    const auto logout = servers.AwaitRecv(CMD_LOGOUT, 1);
    ASSERT_EQ(logout.size(), 1u);
    ASSERT_EQ(logout[0].Body.size(), 12u);
    EXPECT_EQ(le32(logout[0].Body, 4), 100001u);
    EXPECT_EQ(le32(logout[0].Body, 8), s.SessionValue());

    // The servers now take us for logged out: result 3.
    svc.host.Clear();
    s.KeepAlive();
    state = svc.host.Await(NOTIFY_SESSION_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->LParam, 0u);
    EXPECT_FALSE(s.Online());
    EXPECT_EQ(s.FailedLogins(), 0);  // an answer is not a failure
}

TEST_F(ServerSession, SavedUserIdIsUsedWithoutAsking) {
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    svc.settings.UID = 4242;
    svc.settings.UVer = 1;  // the servers' user-id version: no new id is asked for
    svc.session->StartUp();
    EXPECT_EQ(servers.Count(CMD_GET_USER_ID), 0u);
    EXPECT_EQ(le32(servers.Lines("RECV", CMD_LOGIN).at(0).Body, 4), 4242u);
    EXPECT_TRUE(svc.session->Online());
}

TEST_F(ServerSession, SilentServersGetTheirAttemptsAndTheCounterGrows) {
    TServers servers(dir, "[cmd.1]\nSilent=1\n[cmd.6]\nSilent=1\n");
    int resolves = 0;
    TServerSessionOptions options;
    options.RequestTimeoutMs = 150;
    options.Resolve = [&](const std::string&) {
        ++resolves;
        return std::string("127.0.0.1");
    };
    TService svc(dir, "svc", servers, options);
    TServerSession& s = *svc.session;

    const auto started = Clock::now();
    s.StartUp();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(servers.Count(CMD_GET_USER_ID), 2u);
    EXPECT_EQ(servers.Count(CMD_GET_SERVER_LIST), 2u);
    EXPECT_EQ(servers.Count(CMD_LOGIN), 0u);  // no user id: no login
    EXPECT_EQ(s.UserId(), 0u);
    EXPECT_EQ(s.FailedLogins(), 1);
    EXPECT_EQ(svc.book.GetCount(0), 0u);

    // The list comes now, the command server stays silent.
    servers.Configure("[cmd.2]\nSilent=1\n[cmd.4]\nSilent=1\n");
    ASSERT_TRUE(s.RefreshServerList());
    s.KeepAlive();  // without a user id: asks for one and logs in
    EXPECT_EQ(s.UserId(), 100001u);
    EXPECT_EQ(servers.Count(CMD_LOGIN), 3u);
    EXPECT_EQ(s.FailedLogins(), 2);

    s.KeepAlive();
    EXPECT_EQ(servers.Count(CMD_KEEP_ALIVE), 2u);
    EXPECT_EQ(s.FailedLogins(), 3);
    EXPECT_FALSE(s.Online());
    const auto state = svc.host.Await(NOTIFY_SESSION_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->LParam, 0u);
    const int applied = svc.host.Applied.load();

    // Three failures: the next round resolves again, but no host name is set, so no DNS is asked.
    s.KeepAlive();
    EXPECT_EQ(resolves, 0);
    EXPECT_EQ(servers.Count(CMD_KEEP_ALIVE), 4u);
    EXPECT_EQ(s.FailedLogins(), 3);  // 2 from the empty resolutions, 1 from the round
    EXPECT_GT(svc.host.Applied.load(), applied);
}

TEST_F(ServerSession, FourthRoundAfterThreeSilentOnesResolvesTheDispatchServerAgain) {
    TServers servers(dir);
    std::vector<std::string> asked;
    TServerSessionOptions options;
    options.RequestTimeoutMs = 100;
    options.DispatchHosts = {"first.invalid", "second.invalid"};
    options.Resolve = [&](const std::string& name) {
        asked.push_back(name);
        return name == "second.invalid" ? std::string("127.0.0.1") : std::string();
    };
    TService svc(dir, "svc", servers, options);
    TServerSession& s = *svc.session;
    svc.settings.RIP = "";  // only the resolution can find the dispatch server
    s.StartUp();
    EXPECT_EQ(asked, (std::vector<std::string>{"first.invalid", "second.invalid"}));
    EXPECT_EQ(svc.settings.RIP.Get(), "127.0.0.1");
    ASSERT_TRUE(s.Online());

    servers.Configure("[cmd.4]\nSilent=1\n");
    for (int round = 1; round <= 3; ++round)
        s.KeepAlive();
    EXPECT_EQ(s.FailedLogins(), 3);
    EXPECT_EQ(asked.size(), 2u);
    const size_t lines = servers.Codes().size();

    s.KeepAlive();
    EXPECT_EQ(asked.size(), 4u);
    const std::vector<uint16_t> codes = servers.Codes();
    EXPECT_EQ(std::vector<uint16_t>(codes.begin() + static_cast<long>(lines), codes.end()),
              (std::vector<uint16_t>{CMD_GET_SERVER_LIST, CMD_LOGIN, CMD_KEEP_ALIVE, CMD_KEEP_ALIVE}));
    EXPECT_EQ(s.FailedLogins(), 1);  // the login reset it, the silent keep-alive counted once
    EXPECT_EQ(TIniFile(svc.settings.SettingsFile()).ReadString("NormalSet", "RIP", ""), "127.0.0.1");
}

TEST_F(ServerSession, DispatchHostsResolveThroughTheSystemResolver) {
    TServers servers(dir);
    TServerSessionOptions options;
    options.DispatchHosts = {"localhost"};
    TService svc(dir, "svc", servers, options);
    EXPECT_EQ(svc.session->ResolveDispatchServer(), "127.0.0.1");
}

TEST_F(ServerSession, DispatchAddressThatDoesNotParseIsNoAddress) {
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    for (const char* rip :
         {"", "garbage", "1.2.3", "256.1.1.1", "255.255.255.255", "0.0.0.0", "127.0.0.1 "}) {
        svc.settings.RIP = rip;
        const auto started = Clock::now();
        EXPECT_EQ(svc.session->RequestUserID(), 0u) << rip;
        EXPECT_FALSE(svc.session->RefreshServerList()) << rip;
        // Nothing was sent, nothing awaited: a request would wait its 5 s.
        EXPECT_LT(Clock::now() - started, 2s) << rip;
    }
    EXPECT_TRUE(servers.Lines().empty());
    svc.settings.RIP = servers.Address();
    EXPECT_EQ(svc.session->RequestUserID(), 100001u);
}

TEST_F(ServerSession, KeepAliveAnswerCarriesVersionsListsAndRequests) {
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    TServerSession& s = *svc.session;
    s.StartUp();
    ASSERT_TRUE(s.Online());
    EXPECT_EQ(svc.host.OnlineTransitions.load(), 1);

    // Latest version is ours: no update notice.
    s.KeepAlive();
    ASSERT_TRUE(svc.host.Await(NOTIFY_SESSION_STATE));
    EXPECT_EQ(svc.host.OnlineTransitions.load(), 1);  // it was online already
    EXPECT_EQ(svc.host.Await(NOTIFY_NEW_VERSION, 1, 0ms), std::nullopt);
    EXPECT_EQ(svc.host.ShareReports.load(), 0);

    // A newer version, a re-report request, a new list and a new user-id version in one answer.
    servers.Configure(
        "[server]\nLatestVersion=1172\nVersionWord=7\nPackageUrl=http://127.0.0.1/Up.exe\n"
        "VersionText=2.2\nReReport=1\nListVersion=9\nUserIdVersion=3\n"
        "[serverlist]\nEntry1=0:" +
        servers.Address() + ":" + std::to_string(servers.Port()) + "\nEntry2=1:" + servers.Address() + ":" +
        std::to_string(servers.Port()) + "\nEntry3=1:127.0.0.1:9\n");
    s.KeepAlive();
    const auto update = svc.host.Await(NOTIFY_NEW_VERSION);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->WParam, 7u);
    EXPECT_EQ(update->LParam, 1172u);
    EXPECT_EQ(update->Text, "UpFileUrl=http://127.0.0.1/Up.exe\r\nUpVerStr=2.2");
    EXPECT_EQ(svc.host.ShareReports.load(), 1);
    EXPECT_EQ(svc.book.ListVersion(), 9);
    EXPECT_EQ(svc.book.GetCount(1), 2u);
    // The new id is saved for the next start; this run keeps the one it logged in with.
    EXPECT_EQ(svc.settings.UID.load(), 100002u);
    EXPECT_EQ(svc.settings.UVer.load(), 3u);
    EXPECT_EQ(s.UserId(), 100001u);
}

TEST_F(ServerSession, NatTypeNoticeAndEchoFromTheCommandServer) {
    TServers servers(dir, "[server]\nNatType=2\nEcho=77\n");
    TService svc(dir, "svc", servers);
    svc.session->StartUp();
    const auto state = svc.host.Await(NOTIFY_SESSION_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->WParam, 2u);
    EXPECT_EQ(svc.session->NatType(), 2);
    const auto echo = servers.AwaitRecv(CMD_ECHO_REPLY, 1);
    ASSERT_EQ(echo.size(), 1u);
    ASSERT_EQ(echo[0].Body.size(), 8u);
    EXPECT_EQ(le32(echo[0].Body, 4), 77u);
}

TEST_F(ServerSession, KeepAliveIntervalByNatType) {
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    const uint32_t expected[] = {60000, 30000, 30000, 30000, 60000};
    for (uint8_t nat = 0; nat <= 4; ++nat) {
        svc.session->UpdateIdentity([&](TSessionIdentity& id) { id.NatType = nat; });
        EXPECT_EQ(svc.session->KeepAliveInterval(), expected[nat]) << int(nat);
    }
}

TEST_F(ServerSession, TwoServicesOnTheirOwnAddressesGetDistinctOutsideAddresses) {
    TServers servers(dir);
    TService a(dir, "a", servers, {}, "127.0.0.2", portBase(1));
    TService b(dir, "b", servers, {}, "127.0.0.3", portBase(1));
    a.session->StartUp();
    b.session->StartUp();
    ASSERT_TRUE(a.session->Online());
    ASSERT_TRUE(b.session->Online());
    EXPECT_NE(a.session->UserId(), b.session->UserId());
    EXPECT_NE(a.session->Identity().OutsideIp, b.session->Identity().OutsideIp);
    const auto logins = servers.Lines("RECV", CMD_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].Peer, "127.0.0.2:" + std::to_string(a.Port()));
    EXPECT_EQ(logins[1].Peer, "127.0.0.3:" + std::to_string(b.Port()));
}

// A command server of the test's own, and forgers that answer its requests from elsewhere.
class TFakeServer {
public:
    TFakeServer(const char* address, int32_t port, bool exactPort = false) {
        udp.BindAddress = ip(address);
        udp.SetDefaultPort(port);
        udp.ServerMode = exactPort;
        udp.WorkThreadCount = 1;
        udp.SetActive(true);
    }
    uint16_t Port() const { return static_cast<uint16_t>(udp.DefaultPort()); }
    TUDPClient udp;
};

Bytes acceptedLogin(const char* outside) {
    Bytes b(27, 0);
    b[0] = CMD_LOGIN;
    b[4] = 1;
    const uint32_t address = ip(outside);
    std::memcpy(b.data() + 5, &address, 4);
    b[9] = 0x10;
    b[19] = 0x55;  // session value
    return b;
}

TEST_F(ServerSession, AnswersComeOnlyFromTheServerTheRequestWentTo) {
    TServers servers(dir);
    TServerSessionOptions options;
    options.RequestTimeoutMs = 300;
    TService svc(dir, "svc", servers, options);
    TFakeServer command("127.0.0.1", portBase(2));
    TFakeServer otherPort("127.0.0.1", portBase(3));
    TFakeServer otherAddress("127.0.0.4", command.Port(), true);  // same port, another address
    // The book names only the fake command server.
    {
        uint8_t list[64];
        TCmdStream w;
        w.SetWriteBuffer(list, sizeof list);
        w.WriteString("0:127.0.0.1:" + std::to_string(command.Port()));
        TCmdStream r;
        r.SetReadBuffer(list, w.Size());
        svc.book.FillFromServerList(3, 1, r);
    }
    svc.settings.UID = 777;
    svc.session->UpdateIdentity([](TSessionIdentity& id) { id.UserId = 777; });

    std::atomic<bool> answerToo{false};
    std::atomic<int> requests{0};
    command.udp.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& d) {
        if (d.BodyLength < 2 || d.Body[0] != CMD_LOGIN) return;
        ++requests;
        // Both forgers know the sequence and the user id, and answer first.
        const Bytes forged = acceptedLogin("127.0.0.66");
        for (TFakeServer* f : {&otherPort, &otherAddress})
            f->udp.SendMessage(d.PeerIP, d.PeerPort, forged.data(), static_cast<int32_t>(forged.size()), 1,
                               d.Sequence, d.UserID);
        // A NAT-type notice from a forger changes nothing either.
        const Bytes nat = {CMD_NAT_TYPE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
        otherPort.udp.SendData(d.PeerIP, d.PeerPort, nat.data(), static_cast<int32_t>(nat.size()));
        if (answerToo) {
            const Bytes real = acceptedLogin("127.0.0.9");
            std::memcpy(d.ReplyBuffer, real.data(), real.size());
            d.ReplyLength = static_cast<int32_t>(real.size());
        }
    };

    EXPECT_FALSE(svc.session->Login());
    EXPECT_EQ(requests.load(), 3);
    EXPECT_FALSE(svc.session->Online());
    EXPECT_EQ(svc.session->Identity().OutsideIp, 0u);

    answerToo = true;
    EXPECT_TRUE(svc.session->Login());
    EXPECT_TRUE(svc.session->Online());
    EXPECT_EQ(svc.session->Identity().OutsideIp, ip("127.0.0.9"));
    EXPECT_EQ(svc.session->Identity().CmdServerPort, command.Port());
    EXPECT_EQ(svc.session->NatType(), 0);
    for (const TNotice& n : svc.host.Notices())
        EXPECT_NE(n.Code, NOTIFY_SESSION_STATE);
}

TEST_F(ServerSession, LoginAnswersShortRefusedAndAccepted) {
    struct Case {
        const char* name;
        std::string reply;  // hex of the stand-in's fixed answer
        bool online;
    };
    const std::string accepted =
        "0200000001"
        "7f000002"
        "1027"
        "0000000000000000"
        "aabbccdd"
        "0200"
        "0100";
    const Case cases[] = {
        {"short", accepted.substr(0, 52), false},  // 26 bytes: an answer that changes nothing
        {"refused", "0200000002" + accepted.substr(10), false},
        {"accepted", accepted, true},
    };
    for (const Case& c : cases) {
        test::TempFolder own;
        TServers servers(own, "[cmd.2]\nReply=" + c.reply + "\n");
        TService svc(own, "svc", servers);
        svc.settings.UID = 4242;
        svc.session->StartUp();
        EXPECT_EQ(servers.Count(CMD_LOGIN), 1u) << c.name;  // any answer ends the attempts
        EXPECT_EQ(svc.session->FailedLogins(), 0) << c.name;
        EXPECT_EQ(svc.session->Online(), c.online) << c.name;
        EXPECT_EQ(svc.session->SessionValue(), c.online ? 0xddccbbaau : 0u) << c.name;
        EXPECT_EQ(svc.session->Identity().OutsideIp, c.online ? ip("127.0.0.2") : 0u) << c.name;
    }
}

TEST_F(ServerSession, FinishReports) {
    TServers servers(dir, "[server]\nListVersion=2\n");
    TService svc(dir, "svc", servers);
    TServerSession& s = *svc.session;
    s.StartUp();
    ASSERT_TRUE(s.Online());

    // Traffic: nothing to say, then a finished task with counts beyond 32 bits.
    TTaskTraffic traffic;
    traffic.ContentHash.fill(0x11);
    traffic.FileSize = 0x123456789;
    EXPECT_FALSE(s.ReportTaskTraffic(traffic));
    traffic.Complete = true;
    traffic.PeerBytes = 0x100000005;
    traffic.NetDiskBytes = 6;
    traffic.OtherBytes = 7;
    EXPECT_TRUE(s.ReportTaskTraffic(traffic));
    const Bytes t = servers.AwaitRecv(CMD_TRAFFIC_REPORT, 1).at(0).Body;
    ASSERT_EQ(t.size(), 54u);
    EXPECT_EQ(t[2], 1);
    EXPECT_EQ(le32(t, 5), s.UserId());
    EXPECT_EQ(t[13], 1);
    EXPECT_EQ(t[14], 0x11);
    EXPECT_EQ(le32(t, 34), 0x23456789u);
    EXPECT_EQ(le32(t, 42), 5u);
    EXPECT_EQ(le32(t, 46), 6u);
    EXPECT_EQ(le32(t, 50), 7u);

    // Source URL: credentials never go out in clear; the key hash is still the address's own.
    TFinishedFile file;
    file.ComputedHash.fill(0x22);
    file.QuickHash.fill(0x33);
    file.FileSize = 1000;
    file.MainUrl = "HTTP://user:secret@127.0.0.1:8080/Dir/a.bin?x=1";
    file.Referrer = "http://u:p@127.0.0.1/page";
    EXPECT_TRUE(s.ReportSourceUrl(file));
    const Bytes u = servers.AwaitRecv(CMD_REPORT_URL, 1).at(0).Body;
    TSHA1Digest key{};
    SHA1OfText("http://user:secret@127.0.0.1:8080/dir/a.bin?x=1", key);
    EXPECT_EQ(Bytes(u.begin() + 52, u.begin() + 72), Bytes(key.begin(), key.end()));
    EXPECT_EQ(u[72], 1);
    TCmdStream r;
    r.SetReadBuffer(u.data(), static_cast<int32_t>(u.size()));
    r.Seek(73, 0);
    EXPECT_EQ(r.ReadString(), "HTTP://127.0.0.1:8080/Dir/a.bin?x=1");
    EXPECT_EQ(r.ReadString(), "http://127.0.0.1/page");
    file.Sha1Field.fill(0x44);  // a known SHA-1 of the file goes in place of the address's hash
    EXPECT_TRUE(s.ReportSourceUrl(file));
    const auto urls = servers.AwaitRecv(CMD_REPORT_URL, 2);
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_TRUE(urls[0].Body[52] == 0x44 || urls[1].Body[52] == 0x44);
    TFinishedFile link = file;
    link.MainUrl = "SORREL://abc";
    EXPECT_FALSE(s.ReportSourceUrl(link));
    TFinishedFile unhashed = file;
    unhashed.ComputedHash = {};
    EXPECT_FALSE(s.ReportSourceUrl(unhashed));

    // Segment hashes: 61 segments go out as 0-59 and 60.
    file.SegmentCount = 61;
    for (int i = 0; i < 61; ++i) {
        TSHA1Digest h{};
        h.fill(static_cast<uint8_t>(i + 1));
        file.SegmentHashes.push_back(h);
    }
    TFinishedFile supplied = file;
    supplied.ServersSuppliedSegmentHashes = true;
    EXPECT_EQ(s.ReportSegmentHashes(supplied), 0);
    TFinishedFile missing = file;
    missing.SegmentHashes.pop_back();
    EXPECT_EQ(s.ReportSegmentHashes(missing), 0);
    TFinishedFile unhashedSegment = file;
    unhashedSegment.SegmentHashes[30] = {};
    EXPECT_EQ(s.ReportSegmentHashes(unhashedSegment), 0);
    EXPECT_EQ(s.ReportSegmentHashes(file), 2);
    const auto segments = servers.AwaitRecv(CMD_REPORT_SEGMENT_HASHES, 2);
    ASSERT_EQ(segments.size(), 2u);
    const Bytes& first = segments[0].Body.size() == 1244 ? segments[0].Body : segments[1].Body;
    const Bytes& second = segments[0].Body.size() == 1244 ? segments[1].Body : segments[0].Body;
    ASSERT_EQ(first.size(), 1244u);
    ASSERT_EQ(second.size(), 64u);
    EXPECT_EQ(le32(first, 32), 0u);
    EXPECT_EQ(le32(first, 36), 59u);
    EXPECT_EQ(le32(first, 40), 61u);
    EXPECT_EQ(first[44 + 20 * 59], 60);
    EXPECT_EQ(le32(second, 32), 60u);
    EXPECT_EQ(le32(second, 36), 60u);
    EXPECT_EQ(second[44], 61);

    // The 10 MB offer: one hash, a single report.
    TSHA1Digest offered{};
    offered.fill(0x55);
    EXPECT_TRUE(s.ReportSingleShare(offered));
    const Bytes share = servers.AwaitRecv(CMD_SHARE_REPORT, 1).at(0).Body;
    ASSERT_EQ(share.size(), 37u);
    EXPECT_EQ(le32(share, 4), s.UserId());
    EXPECT_LT(le32(share, 8), 999u);
    EXPECT_EQ(share[12], 0);
    EXPECT_EQ(le32(share, 13), s.SessionValue());
    EXPECT_EQ(share[17], 0x55);
    EXPECT_FALSE(s.ReportSingleShare(TSHA1Digest{}));
}

TEST_F(ServerSession, ReportsNeedAServerOfTheirGroup) {
    TServers servers(dir);
    servers.Configure("[serverlist]\nEntry1=0:127.0.0.1:" + std::to_string(servers.Port()) + "\n");
    TService svc(dir, "svc", servers);
    svc.settings.UID = 4242;
    svc.session->StartUp();
    TTaskTraffic traffic;
    traffic.Complete = true;
    TFinishedFile file;
    file.ComputedHash.fill(1);
    file.MainUrl = "http://127.0.0.1/a";
    file.SegmentCount = 1;
    file.SegmentHashes.resize(1);
    EXPECT_FALSE(svc.session->ReportTaskTraffic(traffic));
    EXPECT_FALSE(svc.session->ReportSourceUrl(file));
    EXPECT_EQ(svc.session->ReportSegmentHashes(file), 0);
    EXPECT_FALSE(svc.session->ReportSingleShare(file.ComputedHash));
}

TEST(StripUrlCredentials, RemovesOnlyTheUserPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host/a", "http://host/a"},
        {"ftp://user@host:21/a@b", "ftp://host:21/a@b"},
        {"http://a:b@c@host?q=@", "http://host?q=@"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://host", "http://host"},
        {"u:p@host/x", "host/x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StripUrlCredentials(in), out) << in;
}

// ---------------------------------------------------------------------------------------------------
// The keep-alive thread

TEST_F(ServerSession, KeepAliveThreadRunsRoundsAtTheShortIntervalAndStopsAtOnce) {
    TServers servers(dir);
    TServerSessionOptions options;
    options.ShortIntervalMs = 50;
    options.LongIntervalMs = 600000;
    TService svc(dir, "svc", servers, options);
    svc.session->StartUp();
    svc.session->UpdateIdentity([](TSessionIdentity& id) { id.NatType = 2; });
    TKeepLiveThread thread(*svc.session, &svc.stop);
    thread.Start();
    EXPECT_TRUE(svc.host.Await(NOTIFY_SESSION_STATE, 3));  // one notice a round
    svc.session->UpdateIdentity([](TSessionIdentity& id) { id.NatType = 0; });
    const auto started = Clock::now();
    thread.WaitFor();  // in the middle of a ten-minute pause
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(ServerSession, KeepAliveThreadStopsAtOnceDuringAWaitingRequest) {
    TServers servers(dir);
    TServerSessionOptions options;
    options.RequestTimeoutMs = 5000;
    TService svc(dir, "svc", servers, options);
    svc.session->StartUp();
    ASSERT_TRUE(svc.session->Online());
    servers.Configure("[cmd.4]\nSilent=1\n");
    TKeepLiveThread thread(*svc.session, &svc.stop);
    thread.Start();
    ASSERT_EQ(servers.AwaitRecv(CMD_KEEP_ALIVE, 1).size(), 1u);
    const auto started = Clock::now();
    thread.WaitFor();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(thread.Rounds(), 1u);
    // Ended by the stop, not by the server: the session is unchanged.
    EXPECT_EQ(svc.session->FailedLogins(), 0);
    EXPECT_TRUE(svc.session->Online());
}

// The stop flag gives no signal: the thread sees it when anything wakes its pause.
TEST_F(ServerSession, KeepAliveThreadEndsOnTheStopFlagWhenWoken) {
    TServers servers(dir);
    TService svc(dir, "svc", servers);
    svc.session->StartUp();
    TKeepLiveThread thread(*svc.session, &svc.stop);
    thread.Start();
    ASSERT_TRUE(svc.host.Await(NOTIFY_SESSION_STATE));
    svc.stop = true;
    thread.ServerChanged();
    EXPECT_TRUE(test::PollUntil([&] { return !thread.Running(); }, 10s));
    EXPECT_FALSE(thread.Terminated());
    EXPECT_EQ(thread.Rounds(), 1u);
}

// Without a server the pause has no deadline (a round would reach nobody); the settings naming one
// wake it and its round runs at once, though the interval is ten minutes.
TEST_F(ServerSession, KeepAliveThreadWithoutAServerSleepsUntilOneIsSet) {
    TServers servers(dir);
    TServerSessionOptions options;
    options.ShortIntervalMs = options.LongIntervalMs = 600000;
    TService svc(dir, "svc", servers, options);
    svc.settings.RIP = "";
    ASSERT_FALSE(svc.session->ServerSet());
    TKeepLiveThread thread(*svc.session, &svc.stop);
    thread.Start();
    ASSERT_TRUE(test::PollUntil([&] { return thread.WaitingForServer(); }, 10s));
    EXPECT_EQ(thread.Rounds(), 1u);

    svc.settings.RIP = servers.Address();
    thread.ServerChanged();
    EXPECT_EQ(servers.AwaitRecv(CMD_GET_USER_ID, 1).size(), 1u);
    EXPECT_TRUE(test::PollUntil([&] { return thread.Rounds() == 2u; }, 10s));
    EXPECT_NE(svc.session->UserId(), 0u);
    // With a server it waits for its due time, not for one.
    EXPECT_TRUE(test::PollUntil([&] { return !thread.WaitingForServer(); }, 10s));
    const auto started = Clock::now();
    thread.WaitFor();
    EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace sorrel
