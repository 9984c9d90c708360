// A forged installation against a running SorrelSrv that shares a file: datagrams "from" addresses
// the forger does not own (on loopback it simply binds them), each attack a case of one table. What
// is asserted: the bytes that reach an address that never proved itself stay within four times what
// came from it, a request is served up to 16 blocks, a flood of forged requesters leaves a real
// downloader (a second SorrelSrv) finishing, a flood of fresh senders keeps the answer bound of every
// other address, kind-2 requests are served as kind 2, requests forged from an installation's own
// address and port are not served to it beyond the same bound, blocks forged from a source's address
// (raw packets with any sender) neither stall a download nor spoil its file, and a peer-only download
// whose asked blocks get forged copies from its source's own address and port finishes once they stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUnit.h"
#include "common/SHA1.h"
#include "common/UDPClientClass.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "service/peers/PeerMessages.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/SpoofedUdp.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kFileSize = 6 * 1024 * 1024 + 321;

uint32_t ipOf(const std::string& text) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

// A plain UDP socket on an address the forger does not own: what it sends are ready datagrams, what
// reaches it is only counted.
class TRawSocket {
public:
    explicit TRawSocket(uint32_t ip, uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip;
        a.sin_port = htons(port);
        int big = 4 << 20;
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ok_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        ip_ = ip;
        port_ = ntohs(a.sin_port);
    }
    bool Ok() const { return ok_; }
    uint32_t Ip() const { return ip_; }
    uint16_t Port() const { return port_; }
    void Send(uint32_t ip, uint16_t port, const std::vector<TBytes>& datagrams) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip;
        to.sin_port = htons(port);
        for (const TBytes& d : datagrams)
            if (::sendto(fd_.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                sent_ += int64_t(d.size());
    }
    // Reads what waits, for up to `quiet` after the last datagram, or until `enough` have come.
    std::vector<TBytes> Drain(std::chrono::milliseconds quiet = 300ms, size_t enough = SIZE_MAX) {
        std::vector<TBytes> got;
        uint8_t buffer[65536];
        pollfd p{fd_.Get(), POLLIN, 0};
        while (got.size() < enough && ::poll(&p, 1, int(quiet.count())) > 0) {
            const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_ += n;
            got.emplace_back(buffer, buffer + n);
        }
        return got;
    }
    int64_t Sent() const { return sent_; }
    int64_t Received() const { return received_; }

private:
    TUniqueFd fd_;
    bool ok_ = false;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
    int64_t sent_ = 0;
    int64_t received_ = 0;
};

// Frames a peer message as the transport sends it: an encoder sends it to a capture socket, whose
// datagrams the forger then sends from wherever it likes.
class TFramer {
public:
    TFramer() : capture_(ipOf("127.0.0.1")) {
        encoder_.UserID = 4711;
        encoder_.WorkThreadCount = 1;
        encoder_.BindAddress = ipOf("127.0.0.1");
        encoder_.SetDefaultPort(test::FreeUdpPortOn("127.0.0.1"));
        encoder_.SetActive(true);
    }
    ~TFramer() { encoder_.SetActive(false); }
    // Bodies short enough for one datagram each.
    std::vector<TBytes> Frame(const TBytes& body) {
        encoder_.SendData(capture_.Ip(), capture_.Port(), body.data(), int32_t(body.size()));
        return capture_.Drain(2000ms, 1);
    }

private:
    TRawSocket capture_;
    TUDPClient encoder_;
};

// A peer that plays fair: it answers every query as an installation does (state "not found", the hash
// and size echoed), keeps the blocks it is sent, and echoes in its block requests the token the last
// answer it received carried.
class TFairPeer {
public:
    explicit TFairPeer(const std::string& address, uint32_t userId) : userId_(userId) {
        socket_.UserID = userId;
        socket_.WorkThreadCount = 1;
        socket_.BindAddress = ipOf(address);
        socket_.SetDefaultPort(test::FreeUdpPortOn(address));
        socket_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onMessage(d); };
        socket_.OnUDPClientFTPData = [this](TUDP&, const uint8_t* b, int32_t n, uint32_t, uint16_t) {
            TBlockDatagram block;
            std::lock_guard guard(lock_);
            bytesIn_ += n + 5;
            if (DecodeBlockPayload(b, n, block)) blocks_.push_back(block);
        };
        socket_.SetActive(true);
    }
    ~TFairPeer() { socket_.SetActive(false); }
    uint32_t Ip() const { return socket_.BindAddress; }
    uint16_t Port() const { return uint16_t(socket_.DefaultPort()); }
    void Send(uint32_t ip, uint16_t port, const TBytes& body) {
        TRequestBlocks request;
        if (PeerCommandCode(body.data(), int64_t(body.size())) == CMD_REQUEST_BLOCKS &&
            DecodeRequestBlocks(body.data(), int64_t(body.size()), request)) {
            request.Token = Token();
            const TBytes echoed = EncodeRequestBlocks(request);
            socket_.SendData(ip, port, echoed.data(), int32_t(echoed.size()));
            return;
        }
        socket_.SendData(ip, port, body.data(), int32_t(body.size()));
    }
    uint64_t Token() {
        std::lock_guard guard(lock_);
        return lastAnswer_.Token;
    }
    TQueryFileReply LastAnswer() {
        std::lock_guard guard(lock_);
        return lastAnswer_;
    }
    // Every byte of every message body and block datagram that reached it.
    int64_t BytesIn() {
        std::lock_guard guard(lock_);
        return bytesIn_;
    }
    std::vector<TBlockDatagram> Blocks() {
        std::lock_guard guard(lock_);
        return blocks_;
    }
    size_t Answers() {
        std::lock_guard guard(lock_);
        return answers_.size();
    }
    // Seconds between the first and the last answer that arrived.
    double AnswerSpan() {
        std::lock_guard guard(lock_);
        return answers_.empty() ? 0
                                : std::chrono::duration<double>(answers_.back() - answers_.front()).count();
    }
    uint32_t UserId() const { return userId_; }

private:
    void onMessage(TRecvData& d) {
        {
            std::lock_guard guard(lock_);
            bytesIn_ += d.BodyLength;
        }
        TQueryFile query;
        if (PeerCommandCode(d.Body, d.BodyLength) == CMD_QUERY_FILE &&
            DecodeQueryFile(d.Body, d.BodyLength, query)) {
            TQueryFileReply reply;
            reply.Hash = query.Hash;
            reply.FileSize = query.FileSize;
            reply.UserId = userId_;
            reply.DownType = query.DownType;
            reply.State = qsNotFound;
            const TBytes bytes = EncodeQueryFileReply(reply);
            socket_.SendData(d.PeerIP, d.PeerPort, bytes.data(), int32_t(bytes.size()));
            return;
        }
        TQueryFileReply answer;
        if (PeerCommandCode(d.Body, d.BodyLength) == CMD_QUERY_FILE_REPLY &&
            DecodeQueryFileReply(d.Body, d.BodyLength, answer)) {
            std::lock_guard guard(lock_);
            answers_.push_back(std::chrono::steady_clock::now());
            lastAnswer_ = answer;
        }
    }

    uint32_t userId_;
    TUDPClient socket_;
    std::mutex lock_;
    std::vector<TBlockDatagram> blocks_;
    std::vector<std::chrono::steady_clock::time_point> answers_;
    TQueryFileReply lastAnswer_;
    int64_t bytesIn_ = 0;
};

TBytes request(const TSHA1Digest& hash, uint32_t userId, int32_t first, int32_t count, uint8_t kind = 0,
               const std::string& name = "") {
    TRequestBlocks r;
    r.Hash = hash;
    r.SenderUserId = userId;
    r.DownType = kind;
    r.Name = name;
    for (int32_t i = 0; i < count; ++i)
        r.Blocks.push_back(first + i);
    return EncodeRequestBlocks(r);
}

TBytes query17(const TSHA1Digest& hash, int64_t size, uint32_t userId) {
    TQueryFile q;
    q.Hash = hash;
    q.FileSize = size;
    q.SenderUserId = userId;
    q.ClientVersion = 1171;
    return EncodeQueryFile(q);
}

// Sees, on the loopback interface, the block requests one installation sends another, as a forger on the
// path would, and hands on each request's block indices. The framed datagrams it catches are sent on
// to a transport socket of its own, which unframes them. It needs CAP_NET_RAW, as TSpoofedUdp does.
class TRequestSniffer {
public:
    using TOnRequest = std::function<void(const std::vector<int32_t>&)>;
    TRequestSniffer(uint32_t fromIp, uint16_t fromPort, uint32_t toIp, uint16_t toPort, TOnRequest onRequest)
        : fromIp_(fromIp),
          fromPort_(fromPort),
          toIp_(toIp),
          toPort_(toPort),
          onRequest_(std::move(onRequest)),
          packets_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))),
          relay_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = int(::if_nametoindex("lo"));
        ok_ = packets_.Get() >= 0 && at.sll_ifindex > 0 &&
              ::bind(packets_.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        decoder_.WorkThreadCount = 1;
        decoder_.BindAddress = ipOf("127.0.0.13");
        decoder_.SetDefaultPort(test::FreeUdpPortOn("127.0.0.13"));
        decoder_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            TRequestBlocks r;
            if (PeerCommandCode(d.Body, d.BodyLength) == CMD_REQUEST_BLOCKS &&
                DecodeRequestBlocks(d.Body, d.BodyLength, r) && !r.Blocks.empty())
                onRequest_(r.Blocks);
        };
        decoder_.SetActive(true);
        if (ok_) reader_ = std::thread([this] { read(); });
    }
    ~TRequestSniffer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        decoder_.SetActive(false);
    }
    bool Ok() const { return ok_; }

private:
    void read() {
        sockaddr_in decoder{};
        decoder.sin_family = AF_INET;
        decoder.sin_addr.s_addr = decoder_.BindAddress;
        decoder.sin_port = htons(uint16_t(decoder_.DefaultPort()));
        std::vector<uint8_t> packet(65536);
        while (!stop_) {
            pollfd p{packets_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(packets_.Get(), packet.data(), packet.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // On loopback each packet shows twice, going out and coming in: it is taken once.
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const uint8_t* ip = packet.data();
            const size_t head = size_t(ip[0] & 0x0F) * 4;
            if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || size_t(n) < head + 8) continue;
            uint32_t source = 0;
            uint32_t destination = 0;
            std::memcpy(&source, ip + 12, 4);
            std::memcpy(&destination, ip + 16, 4);
            const uint8_t* udp = ip + head;
            const uint16_t sourcePort = uint16_t(udp[0] << 8 | udp[1]);
            const uint16_t destinationPort = uint16_t(udp[2] << 8 | udp[3]);
            if (source != fromIp_ || sourcePort != fromPort_ || destination != toIp_ ||
                destinationPort != toPort_)
                continue;
            ::sendto(relay_.Get(), udp + 8, size_t(n) - head - 8, 0, reinterpret_cast<sockaddr*>(&decoder),
                     sizeof decoder);
        }
    }

    uint32_t fromIp_;
    uint16_t fromPort_;
    uint32_t toIp_;
    uint16_t toPort_;
    TOnRequest onRequest_;
    TUniqueFd packets_;
    TUniqueFd relay_;
    TUDPClient decoder_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    bool ok_ = false;
};

class ForgedPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Thousands of forged senders at once, each a socket of its own.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        std::ofstream(root / "servers.ini") << "[server]\nOutsideBase=1\n";
        servers = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_SERVERS,
            std::vector<std::string>{"--bind", "127.0.0.1", "--port", "0", "--config", root / "servers.ini",
                                     "--log", root / "servers.log"});
        source = root.path() / "source" / "film.bin";
        fs::create_directories(source.parent_path());
        test::WritePatternFile(source, uint64_t(kFileSize));
        ASSERT_TRUE(CalcFileSegmentedHash(source.string(), hash, nullptr, nullptr, true, nullptr));
    }

    // The shared file as a peer-only link.
    TDownTaskParam fileLink() const {
        TDownTaskParam param;
        param.MainUrl =
            "sorrel://|file|film.bin|" + std::to_string(kFileSize) + "|" + SHA1DigestToHex(hash) + "|/";
        param.FileName = "film.bin";
        param.FileSize = kFileSize;
        param.BrenmoorHash = hash;
        return param;
    }

    // A service on `address`, sharing the file when asked; running and logged in on return.
    std::unique_ptr<test::ServiceProcess> start(const std::string& address, bool share, uint16_t& port,
                                                int32_t maxDownKB = 0, const std::string& homeName = "",
                                                const std::vector<std::string>& env = {},
                                                int32_t maxUpKB = 0) {
        const fs::path home = root.path() / (homeName.empty() ? address : homeName);
        port = test::WriteServiceSettings(home, {address, servers->Address, servers->Port});
        TIniFile(home / "data/Syscfg.ini").WriteInteger("TransportSet", "MaxDownSpeed", maxDownKB);
        if (maxUpKB > 0)
            TIniFile(home / "data/Syscfg.ini").WriteInteger("TransportSet", "MaxUpSpeed", maxUpKB);
        if (share) {
            fs::copy_file(source, home / "down" / "film.bin");
            EXPECT_TRUE(test::SeedShareList((home / "data").string(), {home / "down" / "film.bin"}, true));
        }
        auto process =
            std::make_unique<test::ServiceProcess>(home, std::vector<std::string>{}, SORREL_SRV, env);
        EXPECT_TRUE(process->WaitRunning()) << process->LogText();
        EXPECT_TRUE(test::PollUntil(
            [&] { return test::StandinReceived(root.path() / "servers.log", address, port, 2, ""); }, 20s));
        if (share) {
            std::string hex = SHA1DigestToHex(hash);
            for (char& c : hex)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_TRUE(test::PollUntil(
                [&] { return test::StandinReceived(root.path() / "servers.log", address, port, 13, hex); },
                30s));
        }
        return process;
    }

    // Repeats a request until the fair peer has received `count` blocks (it proves itself meanwhile).
    bool servedWhole(TFairPeer& peer, const TBytes& body, size_t count) {
        return test::PollUntil(
            [&] {
                peer.Send(serverIp, serverPort, body);
                std::this_thread::sleep_for(100ms);
                return peer.Blocks().size() >= count;
            },
            20s);
    }

    test::TempFolder root;
    std::unique_ptr<test::TStandinProcess> servers;
    fs::path source;
    TSHA1Digest hash{};
    uint32_t serverIp = ipOf("127.0.0.1");
    uint16_t serverPort = 0;
};

TEST_F(ForgedPeerTest, EachForgedAttackIsBounded) {
    auto uploader = start("127.0.0.1", true, serverPort);
    TFramer framer;
    struct TCase {
        const char* Name;
        std::function<void()> Run;
    };
    const std::vector<TCase> cases = {
        {"a forged query, then block requests, for a third address",
         [&] {
             TRawSocket victim(ipOf("127.0.0.5"));
             ASSERT_TRUE(victim.Ok());
             victim.Send(serverIp, serverPort, framer.Frame(query17(hash, kFileSize, 501)));
             for (int i = 0; i < 40; ++i) {
                 victim.Send(serverIp, serverPort, framer.Frame(request(hash, 501, i * 16, 16)));
                 std::this_thread::sleep_for(5ms);
             }
             victim.Drain(1000ms);
             EXPECT_GT(victim.Sent(), 0);
             EXPECT_LE(victim.Received(), 4 * victim.Sent()) << "sent " << victim.Sent();
         }},
        {"a request for 255 blocks is served 16",
         [&] {
             TFairPeer peer("127.0.0.6", 502);
             ASSERT_TRUE(servedWhole(peer, request(hash, 502, 0, 16), 16));
             const size_t before = peer.Blocks().size();
             peer.Send(serverIp, serverPort, request(hash, 502, 1000, 255));
             test::PollUntil([&] { return peer.Blocks().size() >= before + 16; }, 10s);
             std::this_thread::sleep_for(500ms);
             std::set<int32_t> asked;
             for (const TBlockDatagram& b : peer.Blocks())
                 if (b.Index >= 1000) asked.insert(b.Index);
             EXPECT_EQ(asked.size(), 16u);
         }},
        {"4096 fresh query senders between two bursts of another address's queries",
         [&] {
             TFairPeer watcher("127.0.0.7", 503);
             std::vector<std::unique_ptr<TRawSocket>> fresh;
             for (int i = 0; i < 4096; ++i) {
                 fresh.push_back(std::make_unique<TRawSocket>(
                     ipOf("127.2." + std::to_string(i / 256) + "." + std::to_string(i % 256))));
                 ASSERT_TRUE(fresh.back()->Ok()) << i;
             }
             const std::vector<TBytes> frames = framer.Frame(query17(hash, kFileSize, 504));
             const TBytes watched = query17(hash, kFileSize, 503);
             for (int i = 0; i < 40; ++i)
                 watcher.Send(serverIp, serverPort, watched);
             for (auto& sender : fresh)
                 sender->Send(serverIp, serverPort, frames);
             for (int i = 0; i < 40; ++i)
                 watcher.Send(serverIp, serverPort, watched);
             std::this_thread::sleep_for(1500ms);
             // The bound counts answers in windows of one second from the first one.
             const double span = watcher.AnswerSpan();
             EXPECT_GT(watcher.Answers(), 0u);
             EXPECT_LE(double(watcher.Answers()), 32.0 * (std::floor(span) + 1)) << span << " s";
         }},
        {"a relayed query from one port names another port of the same address",
         [&] {
             TRawSocket asker(ipOf("127.0.0.8"));
             TRawSocket target(ipOf("127.0.0.8"));
             TQueryFileRelayed q;
             q.SenderUserId = 505;
             q.SenderIp = target.Ip();
             q.SenderPort = target.Port();
             q.Hash = hash;
             q.FileSize = kFileSize;
             const std::vector<TBytes> frames = framer.Frame(EncodeQueryFileRelayed(q, true));
             for (int i = 0; i < 20; ++i)
                 asker.Send(serverIp, serverPort, frames);
             target.Drain(500ms);
             EXPECT_LE(target.Received(), 4 * asker.Sent());
         }},
        {"block requests forged from an installation's own address and port",
         [&] {
             // The victim answers queries as every installation does; what is sent to it in answer to
             // requests it never made stays within four times the forged bytes.
             TFairPeer victim("127.0.0.10", 507);
             test::TSpoofedUdp forger;
             if (!forger.Ok()) {
                 std::cout << "[ SKIPPED  ] raw sockets need CAP_NET_RAW\n";
                 return;
             }
             int64_t forged = 0;
             for (int i = 0; i < 40; ++i) {
                 for (const TBytes& d : framer.Frame(request(hash, 507, i * 16, 16)))
                     if (forger.Send(victim.Ip(), victim.Port(), serverIp, serverPort, d))
                         forged += int64_t(d.size());
                 std::this_thread::sleep_for(5ms);
             }
             std::this_thread::sleep_for(1500ms);
             EXPECT_GT(forged, 0);
             EXPECT_LE(victim.BytesIn(), 4 * forged) << victim.Blocks().size() << " blocks";
         }},
        {"a kind-2 request after a kind-0 one is served as kind 2",
         [&] {
             TFairPeer peer("127.0.0.9", 506);
             ASSERT_TRUE(servedWhole(peer, request(hash, 506, 0, 4), 4));
             ASSERT_TRUE(servedWhole(peer, request(TSHA1Digest{}, 506, 8, 4, 2, "film.bin"), 8));
             TSHA1Digest nameHash{};
             SHA1OfText("film.bin", nameHash);
             int kindTwo = 0;
             for (const TBlockDatagram& b : peer.Blocks())
                 if (b.Index >= 8 && b.Index < 12) {
                     EXPECT_EQ(b.Kind, 2);
                     EXPECT_EQ(b.Hash, nameHash);
                     ++kindTwo;
                 }
             EXPECT_GT(kindTwo, 0);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Run();
    }
    int status = 0;
    EXPECT_FALSE(uploader->WaitExit(0ms, status)) << uploader->LogText();
}

// Forged one-block requests from 5000 addresses while a real installation downloads: it finishes.
TEST_F(ForgedPeerTest, ARealPeerKeepsDownloadingThroughAFloodOfForgedRequesters) {
    // The client's commands go to 127.0.0.1: the downloader runs there, the uploader beside it.
    uint16_t downloaderPort = 0;
    auto downloader = start("127.0.0.1", false, downloaderPort, 512);
    auto uploader = start("127.0.0.2", true, serverPort);
    serverIp = ipOf("127.0.0.2");
    auto dm = test::ConnectClient(*downloader);
    TDownTaskParam param = fileLink();
    int32_t handle = 0;
    ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
    // Once the uploader is a source of the download, the flood begins.
    ASSERT_TRUE(test::PollUntil([&] { return dm->GetSourceCount(uint32_t(handle)) > 0; }, 30s));
    // Each forged address sends a one-block request past the file's end (which frees the upload it made
    // at once, so the upload list never fills and stops the flood).
    TFramer framer;
    for (int i = 0; i < 5000; ++i) {
        TRawSocket forged(ipOf("127.3." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
        forged.Send(serverIp, serverPort, framer.Frame(request(hash, 10000 + uint32_t(i), 1 << 30, 1)));
    }
    bool finished = false;
    test::PollUntil(
        [&] {
            for (const TDMEvent& e : dm->TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished && fs::path(e.Text).filename() == "film.bin")
                    finished = true;
            return finished;
        },
        90s);
    EXPECT_TRUE(finished) << dm->GetTaskInfo(uint32_t(handle)) << "\n" << uploader->LogText();
    const fs::path arrived = root.path() / "127.0.0.1" / "down" / "film.bin";
    ASSERT_TRUE(fs::exists(arrived));
    EXPECT_EQ(test::ReadFile(arrived), test::ReadFile(source));
}

// Blocks 5000 to 5002 with wrong data, fifteen times in 0.3 s, sent as if from the uploader's address
// on another port and on its own port while a download from it begins: the download finishes with the
// right bytes within twice the time it takes undisturbed.
TEST_F(ForgedPeerTest, BlocksForgedFromTheSourcesAddressNeitherStallNorSpoilADownload) {
    test::TSpoofedUdp forger;
    if (!forger.Ok()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
    // The servers stand-in gives each installation the outside address 127.0.0.<order of login>: the
    // first downloader logs in first, so the uploader's is its own.
    std::vector<uint16_t> downloaderPorts(1);
    std::vector<std::unique_ptr<test::ServiceProcess>> downloaders;
    downloaders.push_back(start("127.0.0.1", false, downloaderPorts[0], 1024, "downloader0"));
    auto uploader = start("127.0.0.2", true, serverPort);
    serverIp = ipOf("127.0.0.2");
    // The uploader's user id, which its blocks carry.
    TFairPeer asker("127.0.0.11", 508);
    ASSERT_TRUE(test::PollUntil(
        [&] {
            asker.Send(serverIp, serverPort, query17(hash, kFileSize, 508));
            std::this_thread::sleep_for(100ms);
            return asker.LastAnswer().UserId != 0;
        },
        20s));
    const uint32_t uploaderId = asker.LastAnswer().UserId;

    struct TCase {
        const char* Name;
        int PortShift;  // the forged sender's port: the uploader's plus this; -1: nothing forged
    };
    const TCase cases[] = {{"undisturbed", -1}, {"from another port", 1}, {"from the uploader's port", 0}};
    double undisturbed = 0;
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (n > 0) {
            downloaderPorts.push_back(0);
            downloaders.push_back(
                start("127.0.0.1", false, downloaderPorts.back(), 1024, "downloader" + std::to_string(n)));
        }
        const uint16_t downloaderPort = downloaderPorts.back();
        auto dm = test::ConnectClient(*downloaders.back());
        ++n;
        TDownTaskParam param = fileLink();
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        ASSERT_TRUE(test::PollUntil([&] { return dm->GetSourceCount(uint32_t(handle)) > 0; }, 30s));
        const auto begun = std::chrono::steady_clock::now();
        if (c.PortShift >= 0) {
            const uint16_t fromPort = uint16_t(serverPort + c.PortShift);
            for (int round = 0; round < 15; ++round) {
                for (int32_t index = 5000; index < 5003; ++index) {
                    TBlockDatagram block;
                    block.Hash = hash;
                    block.UserId = uploaderId;
                    block.Index = index;
                    block.Data.assign(1024, 0xEE);
                    EXPECT_TRUE(forger.Send(serverIp, fromPort, ipOf("127.0.0.1"), downloaderPort,
                                            EncodeBlockDatagram(block)));
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        // Undisturbed it has a minute; disturbed, twice its own time (and a little for the start).
        const auto limit =
            c.PortShift < 0 ? 60s : std::chrono::milliseconds(int64_t(2000 * undisturbed) + 3000);
        bool finished = false;
        test::PollUntil(
            [&] {
                for (const TDMEvent& e : dm->TakeEvents())
                    if (e.Kind == TDMEvent::TKind::TaskFinished && fs::path(e.Text).filename() == "film.bin")
                        finished = true;
                return finished;
            },
            limit);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        ASSERT_TRUE(finished) << seconds << " s\n" << dm->GetTaskInfo(uint32_t(handle));
        if (c.PortShift < 0) undisturbed = seconds;
        const fs::path arrived = root.path() / ("downloader" + std::to_string(n - 1)) / "down" / "film.bin";
        TSHA1Digest got{};
        ASSERT_TRUE(CalcFileSegmentedHash(arrived.string(), got, nullptr, nullptr, true, nullptr));
        EXPECT_EQ(got, hash);
        std::cout << c.Name << ": " << seconds << " s\n";
    }
}

// Forged blocks with wrong bytes for the blocks a peer-only download asks of its uploader, sent from the
// uploader's own address and port (raw packets) as soon as the requests are seen, so that they come
// first and spoil their segments: a spray, bursts every 2 s and one 3 s burst. The segments fail their
// checks (the downloader's log counts them), the uploader is dropped for them and comes back, and the
// download finishes with the right bytes within twice its undisturbed time once the forged datagrams
// stop.
TEST_F(ForgedPeerTest, APeerOnlyDownloadFinishesOnceBlocksForgedFromItsSourceStop) {
    test::TSpoofedUdp forger;
    if (!forger.Ok()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
    const std::vector<std::string> debug = {"SORREL_DEBUG=1"};
    constexpr int32_t kDownKB = 512;
    std::vector<uint16_t> downloaderPorts(1);
    std::vector<std::unique_ptr<test::ServiceProcess>> downloaders;
    downloaders.push_back(start("127.0.0.1", false, downloaderPorts[0], kDownKB, "spoiled0", debug));
    // The uploader sends at the download's pace, so asked blocks wait for their turn there (as over a
    // real path) and a forged copy sent at once comes first.
    auto uploader = start("127.0.0.2", true, serverPort, 0, "", {}, kDownKB);
    serverIp = ipOf("127.0.0.2");
    TFairPeer asker("127.0.0.11", 508);
    ASSERT_TRUE(test::PollUntil(
        [&] {
            asker.Send(serverIp, serverPort, query17(hash, kFileSize, 508));
            std::this_thread::sleep_for(100ms);
            return asker.LastAnswer().UserId != 0;
        },
        20s));
    const uint32_t uploaderId = asker.LastAnswer().UserId;

    struct TCase {
        const char* Name;
        int Bursts;  // 0: nothing forged
        std::chrono::milliseconds Burst;
        std::chrono::milliseconds Every;
    };
    // A burst lasts a second, so that it meets the requests a download sends as its budget refills.
    const TCase cases[] = {{"undisturbed", 0, 0ms, 0ms},
                           {"a same-port spray", 1, 8000ms, 0ms},
                           {"a burst every 2 s", 6, 1000ms, 2000ms},
                           {"a 3 s burst", 1, 3000ms, 0ms}};
    int casesThatTookForgedBlocks = 0;
    double undisturbed = 0;
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string home = "spoiled" + std::to_string(n);
        if (n > 0) {
            downloaderPorts.push_back(0);
            downloaders.push_back(start("127.0.0.1", false, downloaderPorts.back(), kDownKB, home, debug));
        }
        test::ServiceProcess& downloader = *downloaders.back();
        const uint16_t downloaderPort = downloaderPorts.back();
        // While forging, every block asked of the uploader gets a wrong copy from the uploader's address
        // and port at once.
        std::atomic<bool> forging{false};
        std::atomic<int64_t> forgedBlocks{0};
        std::atomic<int64_t> seenRequests{0};
        TRequestSniffer sniffer(ipOf("127.0.0.1"), downloaderPort, serverIp, serverPort,
                                [&](const std::vector<int32_t>& blocks) {
                                    ++seenRequests;
                                    if (!forging) return;
                                    for (const int32_t index : blocks) {
                                        TBlockDatagram block;
                                        block.Hash = hash;
                                        block.UserId = uploaderId;
                                        block.Index = index;
                                        block.Data.assign(size_t(BlockLengthOf(kFileSize, index)), 0xEE);
                                        if (forger.Send(serverIp, serverPort, ipOf("127.0.0.1"),
                                                        downloaderPort, EncodeBlockDatagram(block)))
                                            ++forgedBlocks;
                                    }
                                });
        ASSERT_TRUE(sniffer.Ok()) << "a packet socket on lo needs CAP_NET_RAW, as raw sockets do";
        auto dm = test::ConnectClient(downloader);
        ++n;
        TDownTaskParam param = fileLink();
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::PollUntil([&] { return dm->GetSourceCount(uint32_t(handle)) > 0; }, 30s));
        for (int burst = 0; burst < c.Bursts; ++burst) {
            const auto burstStart = std::chrono::steady_clock::now();
            forging = true;
            std::this_thread::sleep_for(c.Burst);
            forging = false;
            if (burst + 1 < c.Bursts) std::this_thread::sleep_until(burstStart + c.Every);
        }
        const auto stopped = std::chrono::steady_clock::now();
        // Undisturbed it has 90 s; disturbed, twice the undisturbed time from the last forged datagram.
        const auto limit = c.Bursts == 0 ? 90s : std::chrono::milliseconds(int64_t(2000 * undisturbed));
        bool finished = false;
        test::PollUntil(
            [&] {
                for (const TDMEvent& e : dm->TakeEvents())
                    if (e.Kind == TDMEvent::TKind::TaskFinished && fs::path(e.Text).filename() == "film.bin")
                        finished = true;
                return finished;
            },
            limit);
        const auto now = std::chrono::steady_clock::now();
        const double total = std::chrono::duration<double>(now - begun).count();
        const double after = std::chrono::duration<double>(now - stopped).count();
        const std::string log = downloader.LogText();
        size_t failures = 0;
        for (size_t at = log.find("failed its check"); at != std::string::npos;
             at = log.find("failed its check", at + 1))
            ++failures;
        std::cout << c.Name << ": " << total << " s in all, " << after << " s after the last forged block, "
                  << seenRequests.load() << " requests seen, " << forgedBlocks.load() << " blocks forged, "
                  << failures << " failed segment checks\n";
        ASSERT_TRUE(finished) << after << " s after the forged blocks stopped\n"
                              << dm->GetTaskInfo(uint32_t(handle));
        // The forged blocks reached the task: segments failed their checks (none undisturbed). A case
        // whose forged copies all came after the real blocks (a busy machine) shows nothing, and is
        // not a failure; the cases together must show the attack.
        if (c.Bursts == 0) {
            undisturbed = total;
            EXPECT_EQ(failures, 0u);
        } else if (failures > 0) {
            ++casesThatTookForgedBlocks;
        }
        const fs::path arrived = root.path() / home / "down" / "film.bin";
        TSHA1Digest got{};
        ASSERT_TRUE(CalcFileSegmentedHash(arrived.string(), got, nullptr, nullptr, true, nullptr));
        EXPECT_EQ(got, hash);
    }
    EXPECT_GT(casesThatTookForgedBlocks, 0)
        << "no forged block was taken in any case: the test shows nothing";
}

}  // namespace
}  // namespace sorrel
