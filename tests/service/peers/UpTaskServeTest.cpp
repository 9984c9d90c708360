// Serving peers on the real transport: a real task manager with a real share list (UserData.db) on one
// socket, and test-side peers on others that query, ask for blocks and count what reaches them. A second
// real task manager downloads a shared file from the first one alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/UDPClientClass.h"
#include "platform/UniqueFd.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"
#include "service/shares/ShareFileManagerClass.h"
#include "service/shares/UpTaskShares.h"
#include "tests/common/DanteServer.h"
#include "tests/support/Deadline.h"
#include "tests/support/SpoofedUdp.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kServerUser = 600;
constexpr uint32_t kPeerUser = 91;

// The share manager's host: never online, so nothing is reported; the list serves look-ups only.
class TOfflineHost : public TShareFilesHost {
public:
    bool Online() override { return false; }
    uint32_t UserId() override { return kServerUser; }
    uint32_t SessionValue() override { return 1; }
    double ServerTime() override { return 0; }
    int32_t ShareServerCount() override { return 0; }
    bool ShareServer(int32_t, uint32_t&, uint16_t&) override { return false; }
    bool SendToServer(uint32_t, uint16_t, const uint8_t*, int32_t) override { return false; }
};

// A peer on its own socket: sends queries and block requests, keeps every answer and block it receives.
// Like an installation it answers the queries it is sent, unless told not to.
class TPeer {
public:
    explicit TPeer(int lastOctet = 1, uint32_t userId = kPeerUser, bool answersQueries = true)
        : userId_(userId), answersQueries_(answersQueries) {
        socket_.UserID = userId;
        socket_.WorkThreadCount = 1;
        socket_.BindAddress = test::LoopbackIP(lastOctet);
        socket_.SetDefaultPort(test::FreeUdpPort());
        socket_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onMessage(d); };
        socket_.OnUDPClientFTPData = [this](TUDP&, const uint8_t* b, int32_t n, uint32_t, uint16_t) {
            onBlock(b, n);
        };
        socket_.SetActive(true);
    }
    ~TPeer() { socket_.SetActive(false); }
    uint32_t Ip() const { return socket_.BindAddress; }
    uint16_t Port() const { return uint16_t(socket_.DefaultPort()); }
    // Every byte of every message and block body it received, and every body it sent.
    int64_t BytesIn() {
        std::lock_guard guard(lock_);
        return bytesIn_;
    }
    int64_t BytesOut() {
        std::lock_guard guard(lock_);
        return bytesOut_;
    }
    void ClearBlocks() {
        std::lock_guard guard(lock_);
        blocks_.clear();
    }
    uint32_t UserId() const { return userId_; }

    void Send(uint32_t ip, uint16_t port, const TBytes& message) {
        {
            std::lock_guard guard(lock_);
            bytesOut_ += int64_t(message.size());
        }
        socket_.SendData(ip, port, message.data(), int32_t(message.size()));
    }
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, pred);
    }
    size_t Replies() {
        std::lock_guard guard(lock_);
        return replies_.size();
    }
    TQueryFileReply Reply(size_t i) {
        std::lock_guard guard(lock_);
        return replies_.at(i);
    }
    TQueryFileReply LastReply() {
        std::lock_guard guard(lock_);
        return replies_.back();
    }
    size_t Bitmaps() {
        std::lock_guard guard(lock_);
        return bitmaps_.size();
    }
    TBitmapMessage LastBitmap() {
        std::lock_guard guard(lock_);
        return bitmaps_.back();
    }
    int Datagrams() {
        std::lock_guard guard(lock_);
        return datagrams_;
    }
    std::map<int32_t, TBlockDatagram> Blocks() {
        std::lock_guard guard(lock_);
        return blocks_;
    }
    int NotAvailable() {
        std::lock_guard guard(lock_);
        return notAvailable_;
    }
    // Waits for the answer to one more query (a marker that everything sent before was handled).
    bool WaitReplies(size_t count) {
        return WaitFor([&] { return replies_.size() >= count; });
    }

private:
    void onMessage(TRecvData& d) {
        std::lock_guard guard(lock_);
        ++datagrams_;
        bytesIn_ += d.BodyLength;
        const uint16_t code = PeerCommandCode(d.Body, d.BodyLength);
        TQueryFile query;
        if (code == CMD_QUERY_FILE && answersQueries_ && DecodeQueryFile(d.Body, d.BodyLength, query)) {
            // As an installation that does not share the file: "not found", the hash and size echoed.
            TQueryFileReply reply;
            reply.Hash = query.Hash;
            reply.FileSize = query.FileSize;
            reply.UserId = userId_;
            const TBytes bytes = EncodeQueryFileReply(reply);
            socket_.SendData(d.PeerIP, d.PeerPort, bytes.data(), int32_t(bytes.size()));
        } else if (code == CMD_QUERY_FILE_REPLY) {
            TQueryFileReply reply;
            if (DecodeQueryFileReply(d.Body, d.BodyLength, reply)) replies_.push_back(reply);
        } else if (code == CMD_BITMAP) {
            TBitmapMessage bitmap;
            if (DecodeBitmap(d.Body, d.BodyLength, bitmap)) bitmaps_.push_back(bitmap);
        }
        changed_.notify_all();
    }
    void onBlock(const uint8_t* payload, int32_t length) {
        std::lock_guard guard(lock_);
        ++datagrams_;
        bytesIn_ += length + 5;
        TBlockDatagram block;
        if (DecodeBlockPayload(payload, length, block)) {
            if (block.Index < 0)
                ++notAvailable_;
            else
                blocks_[block.Index] = block;
        }
        changed_.notify_all();
    }

    uint32_t userId_;
    bool answersQueries_;
    int64_t bytesIn_ = 0;
    int64_t bytesOut_ = 0;
    TUDPClient socket_;
    // Recursive: the predicates a waiter passes read through the accessors.
    std::recursive_mutex lock_;
    std::condition_variable_any changed_;
    std::vector<TQueryFileReply> replies_;
    std::vector<TBitmapMessage> bitmaps_;
    std::map<int32_t, TBlockDatagram> blocks_;
    int notAvailable_ = 0;
    int datagrams_ = 0;
};

TBytes query17(const TSHA1Digest& hash, int64_t size, uint8_t downType = 0, const std::string& name = "") {
    TQueryFile q;
    q.Hash = hash;
    q.FileSize = size;
    q.SenderUserId = kPeerUser;
    q.ClientVersion = 1171;
    q.NatType = 0;
    q.DownType = downType;
    q.Name = name;
    q.ReadsToken = true;  // as this build asks
    return EncodeQueryFile(q);
}

TBytes query39(const TSHA1Digest& hash, int64_t size, uint32_t replyIp, uint16_t replyPort) {
    TQueryFileRelayed q;
    q.TargetUserId = kServerUser;
    q.SenderUserId = kPeerUser;
    q.SenderIp = replyIp;
    q.SenderPort = replyPort;
    q.ClientVersion = 1171;
    q.Hash = hash;
    q.FileSize = size;
    return EncodeQueryFileRelayed(q, true);
}

TBytes request19(const TSHA1Digest& hash, std::vector<int32_t> blocks, uint32_t userId = kPeerUser,
                 uint8_t downType = 0, const std::string& name = "", uint64_t token = 0) {
    TRequestBlocks r;
    r.Token = token;
    r.Hash = hash;
    r.SenderUserId = userId;
    r.DownType = downType;
    r.Name = name;
    r.Blocks = std::move(blocks);
    return EncodeRequestBlocks(r);
}

std::vector<int32_t> range(int32_t first, int32_t count) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < count; ++i)
        v.push_back(first + i);
    return v;
}

std::string dataFile(const std::string& dir) {
    fs::create_directories(dir + "/Data");
    return dir + "/Data/UserData.db";
}

// A task manager that serves the files of a real share list on its own socket.
class TServingSide {
public:
    explicit TServingSide(const std::string& dir, int lastOctet = 1) : shares(host, dataFile(dir), nullptr) {
        transport.UserID = kServerUser;
        transport.WorkThreadCount = 1;  // requests handled in order: a later answer marks earlier ones done
        transport.BindAddress = test::LoopbackIP(lastOctet);
        transport.SetDefaultPort(test::FreeUdpPort());
        transport.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            BytesIn += d.BodyLength;
            manager.DispatchPeerCommand(PeerCommandCode(d.Body, d.BodyLength), d.PeerIP, d.PeerPort, d.Body,
                                        d.BodyLength);
        };
        transport.OnUDPClientFTPData = [this](TUDP&, const uint8_t*, int32_t n, uint32_t, uint16_t) {
            BytesIn += n + 5;
        };
        transport.SetActive(true);
        manager.SetDownListFileName(dir + "/Data/DownTask.lst");
        manager.OnUDPSendBuffer = [this](TTaskManager&, uint32_t ip, uint16_t port, const uint8_t* b,
                                         int32_t n, bool encrypt) {
            return encrypt ? transport.SendData(ip, port, b, n) : transport.SendBuffer(ip, port, b, n);
        };
        manager.OnLocateFile = [this](TTaskManager&, const TSHA1Digest& hash, std::string& path,
                                      int64_t& size) { shares.LocateFile(hash, path, size); };
        manager.OnIMLocalFile = [this](TTaskManager&, const std::string& name, std::string& path,
                                       int64_t& size) {
            return LocateSharedFileByName(shares, name, path, size);
        };
        TSessionIdentity me;
        me.UserId = kServerUser;
        me.OutsideIp = test::LoopbackIP(9);  // not the peers' address: every block goes through the budget
        me.OutsidePort = Port();
        manager.SetSessionIdentity(me, 1);
        manager.SetActive(true);
    }
    ~TServingSide() {
        manager.SetActive(false);
        transport.SetActive(false);
    }
    uint32_t Ip() const { return transport.BindAddress; }
    uint16_t Port() const { return uint16_t(transport.DefaultPort()); }
    // Shares a file (its content hash given, so nothing is hashed).
    void Share(const std::string& path, const TSHA1Digest& hash) {
        ASSERT_TRUE(shares.AddFile(path, SHA1DigestToHex(hash), int64_t(fs::file_size(path))));
    }

    TOfflineHost host;
    TShareFilesManager shares;
    TTaskManager manager;
    TUDPClient transport;
    // Every message body and block datagram that reached it.
    std::atomic<int64_t> BytesIn{0};
};

// Frames peer messages as the transport sends them, for a forger to send from any address.
class TFramer {
public:
    TFramer() : capture_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = test::LoopbackIP();
        socklen_t len = sizeof a;
        ::bind(capture_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(capture_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        capturePort_ = ntohs(a.sin_port);
        encoder_.UserID = kPeerUser;
        encoder_.WorkThreadCount = 1;
        encoder_.BindAddress = test::LoopbackIP();
        encoder_.SetDefaultPort(test::FreeUdpPort());
        encoder_.SetActive(true);
    }
    ~TFramer() { encoder_.SetActive(false); }
    // The one datagram a short body makes; empty when none came.
    TBytes Frame(const TBytes& body) {
        encoder_.SendData(test::LoopbackIP(), capturePort_, body.data(), int32_t(body.size()));
        pollfd p{capture_.Get(), POLLIN, 0};
        TBytes datagram(2048);
        if (::poll(&p, 1, 2000) <= 0) return {};
        const ssize_t n = ::recv(capture_.Get(), datagram.data(), datagram.size(), 0);
        datagram.resize(size_t(std::max<ssize_t>(n, 0)));
        return datagram;
    }

private:
    TUniqueFd capture_;
    uint16_t capturePort_ = 0;
    TUDPClient encoder_;
};

class UpTaskServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.File("share/folder/shared.bin");
        test::WritePatternFile(source, uint64_t(kSize));
        ASSERT_TRUE(CalcFileSegmentedHash(source, hash, nullptr, nullptr, true, nullptr));
        bytes = test::ReadFile(source);
        server = std::make_unique<TServingSide>(dir.path().string());
        server->Share(source, hash);
    }
    void TearDown() override { server.reset(); }

    // Asks with 17 and waits for the answer; asked again every half second, as a flood before it may
    // have filled the socket's buffer.
    TQueryFileReply ask(TPeer& peer, const TBytes& query) {
        const size_t before = peer.Replies();
        bool answered = false;
        for (int round = 0; round < 20 && !answered; ++round) {
            peer.Send(server->Ip(), server->Port(), query);
            answered = peer.WaitFor([&] { return peer.Replies() > before; }, 500ms);
        }
        EXPECT_TRUE(answered);
        return answered ? peer.Reply(before) : TQueryFileReply{};
    }
    // A marker round trip: everything the peer sent before has been handled once it returns.
    void settle(TPeer& peer) { ask(peer, query17(TSHA1Digest{}, 0)); }
    // The peer learns its token from an answer and echoes it in a block request, which proves that
    // request; the upload it made (under another user id, so that its stop holds back no request of the
    // test) is stopped and its block forgotten. The token, which the peer's requests echo from then on.
    uint64_t prove(TPeer& peer) {
        const TQueryFileReply reply = ask(peer, query17(hash, kSize));
        EXPECT_NE(reply.Token, 0u);
        const uint32_t prover = peer.UserId() + 1000;
        peer.Send(server->Ip(), server->Port(), request19(hash, {0}, prover, 0, "", reply.Token));
        EXPECT_TRUE(test::PollUntil([&] { return server->manager.PeerProven(peer.Ip()); }));
        peer.Send(server->Ip(), server->Port(), request19(hash, {}, prover));
        settle(peer);
        peer.ClearBlocks();
        return reply.Token;
    }

    static constexpr int64_t kSize = 700 * 1024 + 333;
    test::TempFolder dir;
    std::string source;
    TSHA1Digest hash{};
    std::string bytes;
    std::unique_ptr<TServingSide> server;
};

// Asked by content hash, the file is answered as a complete copy under its name (never its folders) and
// served block by block to the byte, the tail at its true length, reading the file once per 128 blocks;
// the peer's stop frees the upload.
TEST_F(UpTaskServeTest, ASharedFileIsAnsweredAndServedBlockByBlock) {
    TPeer peer;
    const uint64_t token = prove(peer);
    const TQueryFileReply reply = ask(peer, query17(hash, kSize));
    EXPECT_EQ(reply.State, qsComplete);
    EXPECT_EQ(reply.Name, "shared.bin");
    EXPECT_EQ(reply.FileSize, kSize);
    EXPECT_EQ(reply.UserId, kServerUser);
    EXPECT_TRUE(SHA1DigestEqual(reply.Hash, hash));

    const int32_t blocks = int32_t((kSize + 1023) / 1024);
    for (int32_t first = 0; first < blocks; first += 16) {
        const int32_t count = std::min(16, blocks - first);
        peer.Send(server->Ip(), server->Port(),
                  request19(hash, range(first, count), kPeerUser, 0, "", token));
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() >= size_t(first + count); })) << first;
    }
    std::string got;
    for (const auto& [index, block] : peer.Blocks()) {
        EXPECT_TRUE(SHA1DigestEqual(block.Hash, hash));
        EXPECT_EQ(block.UserId, kServerUser);
        got.append(block.Data.begin(), block.Data.end());
    }
    EXPECT_EQ(peer.Blocks().at(blocks - 1).Data.size(), 333u);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(peer.NotAvailable(), 0);
    {
        auto hold = server->manager.LockUploadList();
        ASSERT_EQ(server->manager.UploadCount(), 1);
        TUpTask* upload = server->manager.UploadByIndex(0);
        EXPECT_EQ(upload->BytesServed.load(), kSize);
        EXPECT_EQ(upload->FileReads(), (blocks + 127) / 128);
        EXPECT_EQ(upload->PeerUserId, kPeerUser);
    }
    peer.Send(server->Ip(), server->Port(), request19(hash, {}));
    settle(peer);
    EXPECT_EQ(server->manager.UploadCount(), 0);
}

// Who gets which state: a size of 0 or another size is "not found" (size 0 learns the real size), an
// unknown hash is not found and names nothing, a full upload list makes a shared file "busy".
TEST_F(UpTaskServeTest, QueriesGetTheStateTheirFileAndTheUploadsGive) {
    TPeer peer;
    struct TCase {
        const char* What;
        bool KnownHash;
        int64_t Asked;
        uint8_t State;
        int64_t Size;
        const char* Name;
    };
    const TCase cases[] = {
        {"size 0", true, 0, qsNotFound, kSize, "shared.bin"},
        {"another size", true, kSize + 1, qsNotFound, kSize + 1, "shared.bin"},
        {"unknown hash", false, kSize, qsNotFound, kSize, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TSHA1Digest asked = hash;
        if (!c.KnownHash) asked[0] ^= 0xFF;
        const TQueryFileReply reply = ask(peer, query17(asked, c.Asked));
        EXPECT_EQ(reply.State, c.State);
        EXPECT_EQ(reply.FileSize, c.Size);
        EXPECT_EQ(reply.Name, c.Name);
    }
    // One upload slot, taken by this peer: the next query is answered busy, a new peer is refused.
    server->manager.SetMaxUpFileCount(1);
    ask(peer, query17(hash, kSize));
    peer.Send(server->Ip(), server->Port(), request19(hash, {0}));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() == 1; }));
    // The answer to a query sent twice, or the unasked answer to the unproven request, may still be on
    // its way: answers are read until a fresh one says busy.
    EXPECT_TRUE(test::PollUntil([&] { return ask(peer, query17(hash, kSize)).State == qsBusy; }, 60s));
    TPeer other(1, kPeerUser + 1);
    ask(other, query17(hash, kSize));
    other.Send(server->Ip(), server->Port(), request19(hash, {0}, other.UserId()));
    settle(other);
    EXPECT_EQ(other.Blocks().size(), 0u);
    EXPECT_EQ(server->manager.UploadCount(), 1);
}

// A query cut to 295 bytes, and a 16 whose byte 21 is not 0, get no answer; whole, both are answered.
TEST_F(UpTaskServeTest, ShortOrRelayMarkedQueriesAreNotAnswered) {
    TPeer peer;
    TBytes cut = query17(hash, kSize);
    cut.resize(295);
    peer.Send(server->Ip(), server->Port(), cut);
    TQueryFileRelayed q;
    q.TargetUserId = kServerUser;
    q.SenderUserId = kPeerUser;
    q.SenderIp = peer.Ip();
    q.SenderPort = peer.Port();
    q.Hash = hash;
    q.FileSize = kSize;
    TBytes marked = EncodeQueryFileRelayed(q, false);
    ASSERT_EQ(marked.size(), 307u);
    marked[21] = 1;
    peer.Send(server->Ip(), server->Port(), marked);
    settle(peer);
    EXPECT_EQ(peer.Replies(), 1u);  // the marker's
    marked[21] = 0;
    EXPECT_EQ(ask(peer, marked).State, qsComplete);
    EXPECT_EQ(ask(peer, query17(hash, kSize)).State, qsComplete);
}

// A request that reaches past the file sends the blocks before it, nothing for it, and frees the upload.
TEST_F(UpTaskServeTest, ABlockOutsideTheFileFreesTheUpload) {
    TPeer peer;
    const std::string seven = dir.File("share/seven.bin");
    test::WritePatternFile(seven, 7 * 1024);
    TSHA1Digest sevenHash{};
    ASSERT_TRUE(CalcFileSegmentedHash(seven, sevenHash, nullptr, nullptr, true, nullptr));
    server->Share(seven, sevenHash);
    const uint64_t token = prove(peer);
    ask(peer, query17(sevenHash, 7 * 1024));
    peer.Send(server->Ip(), server->Port(), request19(sevenHash, {5, 6, 7}, kPeerUser, 0, "", token));
    settle(peer);
    const auto blocks = peer.Blocks();
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks.count(5) && blocks.count(6));
    EXPECT_EQ(peer.NotAvailable(), 0);
    EXPECT_EQ(server->manager.UploadCount(), 0);
}

// A shared file cut shorter while it is served: blocks it no longer holds whole go out as not available,
// never short; blocks it still holds are served.
TEST_F(UpTaskServeTest, AFileCutShorterServesWhatItLostAsNotAvailable) {
    TPeer peer;
    ask(peer, query17(hash, kSize));
    fs::resize_file(source, 300 * 1024 + 500);
    // Block 300 is now cut to 500 bytes, 400 is gone, 10 is whole (the read-ahead starts at 300).
    peer.Send(server->Ip(), server->Port(), request19(hash, {300, 400}));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.NotAvailable() == 2; }));
    peer.Send(server->Ip(), server->Port(), request19(hash, {10}));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() == 1; }));
    const TBlockDatagram block = peer.Blocks().at(10);
    EXPECT_EQ(std::string(block.Data.begin(), block.Data.end()), bytes.substr(10 * 1024, 1024));
    EXPECT_EQ(peer.NotAvailable(), 2);
}

// A file past 4 GiB is answered as a complete copy and its last block read at its 64-bit offset, at
// its true length.
TEST_F(UpTaskServeTest, AFilePastFourGiBServesItsLastBlockAtItsTrueLength) {
    TPeer peer;
    const std::string big = dir.File("share/big.bin");
    const int64_t size = 5LL * 1024 * 1024 * 1024 + 777;
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(size - 777);
        out.write(std::string(777, 'Z').data(), 777);
    }
    ASSERT_EQ(int64_t(fs::file_size(big)), size);
    TSHA1Digest bigHash{};
    bigHash.fill(0x5A);
    server->Share(big, bigHash);
    EXPECT_EQ(ask(peer, query17(bigHash, size)).State, qsComplete);
    const int32_t last = int32_t(size / 1024);
    peer.Send(server->Ip(), server->Port(), request19(bigHash, {last}));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() == 1; }));
    const TBlockDatagram block = peer.Blocks().at(last);
    EXPECT_EQ(block.Data, TBytes(777, 'Z'));
}

// A peer asking for /etc/passwd by name or by path, by query or by block request, gets "not found",
// no name, no size and no block: names are looked up among the shared files only. The shared file
// itself can be asked for by its name.
TEST_F(UpTaskServeTest, APeerAskingForFilesOutsideTheShareListGetsNothing) {
    TPeer peer;
    for (const std::string name : {"/etc/passwd", "passwd", "../../../../etc/passwd", "folder/shared.bin"}) {
        SCOPED_TRACE(name);
        const TQueryFileReply reply = ask(peer, query17(TSHA1Digest{}, 0, 2, name));
        EXPECT_EQ(reply.State, qsNotFound);
        EXPECT_EQ(reply.Name, "");
        EXPECT_EQ(reply.FileSize, 0);
        peer.Send(server->Ip(), server->Port(), request19(TSHA1Digest{}, {0, 1}, kPeerUser, 2, name));
    }
    settle(peer);
    EXPECT_EQ(peer.Blocks().size(), 0u);
    EXPECT_EQ(peer.NotAvailable(), 0);
    EXPECT_EQ(server->manager.UploadCount(), 0);

    // By its own name the shared file is found; its blocks carry the hash of that name.
    const TQueryFileReply reply = ask(peer, query17(TSHA1Digest{}, 0, 2, "shared.bin"));
    EXPECT_EQ(reply.Name, "shared.bin");
    EXPECT_EQ(reply.FileSize, 0);
    peer.Send(server->Ip(), server->Port(), request19(TSHA1Digest{}, {0}, kPeerUser, 2, "shared.bin"));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() == 1; }));
    TSHA1Digest nameHash{};
    SHA1OfText("shared.bin", nameHash);
    const TBlockDatagram block = peer.Blocks().at(0);
    EXPECT_TRUE(SHA1DigestEqual(block.Hash, nameHash));
    EXPECT_EQ(std::string(block.Data.begin(), block.Data.end()), bytes.substr(0, 1024));
}

// The upload view's speed and remaining time: nothing in the first tenth of a second (no division by
// zero), then bytes served over the time since creation.
TEST_F(UpTaskServeTest, UploadSpeedsAreZeroAtFirstAndNeverDivideByZero) {
    TUpTask upload(false, 2, kPeerUser, hash, kSize, source, 128);
    const TUpTaskInfo first = upload.GetInfo(upload.CreateTick);
    EXPECT_EQ(first.Speed, 0);
    EXPECT_EQ(first.RemainingSeconds, 0);
    EXPECT_EQ(first.FileName, "shared.bin");
    uint8_t block[1024];
    for (int64_t i = 0; i < 8; ++i)
        ASSERT_EQ(upload.ReadBlock(i, block), 1024);
    const TUpTaskInfo later = upload.GetInfo(upload.CreateTick + 2000);
    EXPECT_EQ(later.BytesServed, 8192);
    EXPECT_EQ(later.Speed, 4096);
    EXPECT_EQ(later.RemainingSeconds, (kSize - 8192) / 4096);
    EXPECT_EQ(later.NatType, 2);
}

// Queries naming another address than their sender's are answered only when a known server relays
// them, and then at a bounded rate per address; the named address is told nothing otherwise.
TEST_F(UpTaskServeTest, ForgedReplyAddressesGetNothingOrABoundedRate) {
    TPeer attacker(1);
    TPeer victim(3);
    for (int i = 0; i < 50; ++i)
        attacker.Send(server->Ip(), server->Port(), query39(hash, kSize, victim.Ip(), victim.Port()));
    // Its own address is answered (and marks the flood as handled).
    attacker.Send(server->Ip(), server->Port(), query39(hash, kSize, attacker.Ip(), attacker.Port()));
    ASSERT_TRUE(attacker.WaitReplies(1));
    EXPECT_EQ(attacker.LastReply().State, qsComplete);
    EXPECT_EQ(victim.Datagrams(), 0);

    // Now the sender counts as a server: a flood through it reaches the victim at the bounded rate.
    std::atomic<uint32_t> serverIp{attacker.Ip()};
    server->manager.OnIsKnownServer = [&](TTaskManager&, uint32_t ip, uint16_t port) {
        return ip == serverIp.load() && port == attacker.Port();
    };
    const int kFlood = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i)
        attacker.Send(server->Ip(), server->Port(), query39(hash, kSize, victim.Ip(), victim.Port()));
    settle(attacker);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int bound = TServeLimits::kAnswersPerSecond * int(seconds.count() + 2);
    EXPECT_TRUE(victim.WaitFor([&] { return victim.Replies() >= 1; }));
    EXPECT_LE(victim.Datagrams(), bound);
    // The socket may drop some of the flood; of what arrived, all beyond the bound was refused.
    EXPECT_GT(server->manager.RefusedPeerAnswers(), 0u);
}

// An address that never echoes its token (a forged sender, or a victim named by one) is sent no more
// than four times the bytes that came from it; a request that echoes it is served whole.
TEST_F(UpTaskServeTest, AnAddressThatNeverProvesItselfGetsFourTimesWhatItSentAtMost) {
    TPeer stranger(4, kPeerUser + 4, false);
    for (int i = 0; i < 20; ++i)
        stranger.Send(server->Ip(), server->Port(), request19(hash, range(16 * i, 16), stranger.UserId()));
    // Blocks leave on the upload's own thread, so they may come after the answer that settles the queue.
    EXPECT_TRUE(stranger.WaitFor([&] { return !stranger.Blocks().empty(); }, 60s));
    settle(stranger);
    EXPECT_LE(stranger.BytesIn(), TServeLimits::kAmplification * stranger.BytesOut());
    EXPECT_FALSE(server->manager.PeerProven(stranger.Ip()));

    TPeer fair(6, kPeerUser + 6);
    const uint64_t token = prove(fair);
    fair.Send(server->Ip(), server->Port(), request19(hash, range(0, 16), fair.UserId(), 0, "", token));
    EXPECT_TRUE(fair.WaitFor([&] { return fair.Blocks().size() == 16; }));
}

// One real exchange opens no door: after it, requests without the token, from the very address and
// port that proved itself or from another port of that address (as a forger sends them), get no more
// than four times what was sent without one.
TEST_F(UpTaskServeTest, RequestsWithoutTheTokenAfterOneValidExchangeStayWithinTheBound) {
    TPeer victim(7, kPeerUser + 7, false);
    TPeer otherPort(7, kPeerUser + 8, false);
    prove(victim);
    ASSERT_TRUE(server->manager.PeerProven(victim.Ip()));
    // Whatever the exchange left as credit: four times all the victim ever sent before.
    const int64_t credit = TServeLimits::kAmplification * (victim.BytesOut() + otherPort.BytesOut());
    const int64_t inBefore = victim.BytesIn() + otherPort.BytesIn();
    const int64_t outBefore = victim.BytesOut() + otherPort.BytesOut();
    for (int i = 0; i < 40; ++i)
        for (TPeer* p : {&victim, &otherPort})
            p->Send(server->Ip(), server->Port(), request19(hash, range(16 * i, 16), p->UserId()));
    settle(victim);
    settle(otherPort);
    const auto received = [&] { return victim.BytesIn() + otherPort.BytesIn() - inBefore; };
    const auto sent = [&] { return victim.BytesOut() + otherPort.BytesOut() - outBefore; };
    // Blocks leave on the upload's own thread: a while for late ones.
    EXPECT_FALSE(
        test::PollUntil([&] { return received() > TServeLimits::kAmplification * sent() + credit; }, 1000ms))
        << received() << " bytes for " << sent() << " sent";
}

// A download of the serving side, given to it as a peer link (TaskType 0: laid out at once, its data file
// sparse) or as an address that answers nothing (TaskType 1: not laid out while it resolves).
std::shared_ptr<TDownTask> addDownload(TTaskManager& manager, const std::string& folder,
                                       const std::string& name, int64_t size, const TSHA1Digest& hash,
                                       bool laidOut) {
    TDownTaskParam p;
    p.FileSize = size;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.BrenmoorHash = hash;
    p.TaskType = laidOut ? 0 : 1;
    p.MainUrl =
        laidOut ? "sorrel://|file|" + name + "|" + std::to_string(size) + "|" + SHA1DigestToHex(hash) + "|/"
                : "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/" + name;
    return manager.AddDownTask(p, "");
}

// Bitmap requests prove nothing: after one valid exchange, those sent from the prover's address (its own
// port and another) for a large download are answered within four times what they sent, as block
// requests are. A download whose storage is not laid out yet answers a query with what it has: a clear
// bitmap of the length its size gives, never a partial answer without one (which reads as a whole copy).
TEST_F(UpTaskServeTest, BitmapRequestsAfterOneValidExchangeStayWithinTheBoundAndANewDownloadOwnsNothing) {
    constexpr int64_t kBig = 8LL << 30;
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(kBig, layout));
    const size_t bitmapBytes = size_t(layout.SegmentBitmapBytes());
    TSHA1Digest laidHash{}, newHash{};
    SHA1OfText("a download laid out", laidHash);
    SHA1OfText("a download not laid out", newHash);
    server->manager.SetEnableBTType(true);
    const std::string folder = dir.File("downloads");
    fs::create_directories(folder);
    auto laid = addDownload(server->manager, folder, "laid.bin", kBig, laidHash, true);
    auto fresh = addDownload(server->manager, folder, "fresh.bin", kBig, newHash, false);
    ASSERT_TRUE(laid && fresh);
    ASSERT_TRUE(laid->FilesCreated());
    ASSERT_FALSE(fresh->FilesCreated());

    TPeer asker(14, kPeerUser + 14);
    const TQueryFileReply reply = ask(asker, query17(newHash, kBig));
    EXPECT_EQ(reply.State, qsPartial);
    EXPECT_EQ(reply.Bitmap, TBytes(bitmapBytes, 0));

    TPeer victim(13, kPeerUser + 13, false);
    TPeer otherPort(13, kPeerUser + 15, false);
    prove(victim);
    ASSERT_TRUE(server->manager.PeerProven(victim.Ip()));
    // One answer is far more than four times its request: without the bound every one would pass.
    ASSERT_GT(36 + bitmapBytes, size_t(TServeLimits::kAmplification) * EncodeGetBitmap(1, laidHash).size());
    const int64_t credit = TServeLimits::kAmplification * (victim.BytesOut() + otherPort.BytesOut());
    const int64_t inBefore = victim.BytesIn() + otherPort.BytesIn();
    const int64_t outBefore = victim.BytesOut() + otherPort.BytesOut();
    for (int i = 0; i < 60; ++i) {
        for (TPeer* p : {&victim, &otherPort})
            p->Send(server->Ip(), server->Port(), EncodeGetBitmap(p->UserId(), laidHash));
        std::this_thread::sleep_for(40ms);  // within the answer rate, which alone bounds nothing here
    }
    settle(victim);
    settle(otherPort);
    const int64_t received = victim.BytesIn() + otherPort.BytesIn() - inBefore;
    const int64_t sent = victim.BytesOut() + otherPort.BytesOut() - outBefore;
    EXPECT_LE(received, TServeLimits::kAmplification * sent + credit)
        << received << " bytes for " << sent << " sent, " << victim.Bitmaps() + otherPort.Bitmaps()
        << " bitmaps";
    for (TPeer* p : {&victim, &otherPort}) {
        if (p->Bitmaps() > 0) {
            EXPECT_EQ(p->LastBitmap().Bitmap.size(), bitmapBytes);
        }
    }
}

// Block requests forged from another installation's own address and port: the victim answers queries
// as every installation does, yet it is never taken to have asked, and what reaches it stays within
// four times the forged bytes.
TEST_F(UpTaskServeTest, RequestsForgedFromAnInstallationReachItWithinTheBound) {
    test::TSpoofedUdp forger;
    if (!forger.Ok()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
    TServingSide victim(dir.File("victim"), 12);
    TFramer framer;
    TPeer marker;
    int64_t forged = 0;
    for (int i = 0; i < 40; ++i) {
        if (i == 4) settle(marker);  // time for the victim to answer whatever it was asked
        const TBytes datagram = framer.Frame(request19(hash, range(16 * i, 16), kPeerUser + 12));
        ASSERT_FALSE(datagram.empty());
        if (forger.Send(victim.Ip(), victim.Port(), server->Ip(), server->Port(), datagram))
            forged += int64_t(datagram.size());
    }
    settle(marker);  // one work thread: every forged request was handled before this answer
    EXPECT_GT(forged, 0);
    EXPECT_FALSE(test::PollUntil([&] { return victim.BytesIn.load() > 4 * forged; }, 500ms))
        << victim.BytesIn.load() << " bytes at the victim for " << forged << " forged";
    EXPECT_FALSE(server->manager.PeerProven(victim.Ip()));
}

// Deactivation tells every peer its upload closed (state 3 with the upload's hash, size and kind);
// an upload idle for over 10 s is dropped by the clean-up.
TEST_F(UpTaskServeTest, UploadsEndIdleOrClosedOnDeactivation) {
    TPeer peer;
    TPeer second(5, kPeerUser + 5);
    for (TPeer* p : {&peer, &second}) {
        ask(*p, query17(hash, kSize));
        p->Send(server->Ip(), server->Port(), request19(hash, {0}, p->UserId()));
        ASSERT_TRUE(p->WaitFor([&] { return p->Blocks().size() == 1; }));
    }
    ASSERT_EQ(server->manager.UploadCount(), 2);
    {
        auto hold = server->manager.LockUploadList();
        TUpTask* idle = server->manager.UploadByIndex(1);
        idle->LastActivity = idle->LastActivity.load() - 60000;
    }
    server->manager.DropIdleUploads();
    ASSERT_EQ(server->manager.UploadCount(), 1);

    const size_t before = peer.Replies();
    server->manager.SetActive(false);
    ASSERT_TRUE(peer.WaitReplies(before + 1));
    const TQueryFileReply closed = peer.LastReply();
    EXPECT_EQ(closed.State, qsUploadClosed);
    EXPECT_TRUE(SHA1DigestEqual(closed.Hash, hash));
    EXPECT_EQ(closed.FileSize, kSize);
    EXPECT_EQ(closed.UserId, kServerUser);
    EXPECT_EQ(server->manager.UploadCount(), 0);
}

// A stop (a request without blocks) ends at once the upload it names and nothing else: with the list
// full of uploads to unproven peers, a proven peer's stop frees none of them; and a request handled
// right after its peer's stop (sent before it, taken after it by another work thread) starts no upload
// that would wait for the idle clean-up. A while later the peer may start again.
TEST_F(UpTaskServeTest, AStopEndsOnlyItsOwnUploadAndOutrunsTheRequestsSentBeforeIt) {
    TPeer peer;
    const uint64_t token = prove(peer);
    TPeer stranger(4, kPeerUser + 4, false);
    for (uint32_t u = 0; u < 5; ++u)
        for (int round = 0; round < 2; ++round) {  // the first goes to the unasked token answer
            stranger.Send(server->Ip(), server->Port(), request19(hash, {int32_t(u)}, 900 + u));
            settle(stranger);
        }
    ASSERT_EQ(server->manager.UploadCount(), 5);
    peer.Send(server->Ip(), server->Port(), request19(hash, {}, peer.UserId()));
    settle(peer);
    EXPECT_EQ(server->manager.UploadCount(), 5);
    server->manager.SetMaxUpFileCount(6);

    peer.Send(server->Ip(), server->Port(), request19(hash, {}, peer.UserId()));
    peer.Send(server->Ip(), server->Port(), request19(hash, range(0, 4), peer.UserId(), 0, "", token));
    settle(peer);
    EXPECT_EQ(server->manager.UploadCount(), 5);
    EXPECT_TRUE(peer.Blocks().empty());
    EXPECT_TRUE(test::PollUntil(
        [&] {
            peer.Send(server->Ip(), server->Port(),
                      request19(hash, range(0, 4), peer.UserId(), 0, "", token));
            return peer.WaitFor([&] { return peer.Blocks().size() == 4; }, 100ms);
        },
        10s));
    EXPECT_EQ(server->manager.UploadCount(), 6);
}

// A second real task manager that downloads from peers alone: its group-1 look-up server names the
// serving side as the one peer of the hash.
class TDownloadingSide {
public:
    TDownloadingSide(const std::string& dir, const TSHA1Digest& hash, uint32_t peerIp, uint16_t peerPort,
                     int lastOctet = 2)
        : dir_(dir + "/down" + std::to_string(lastOctet)) {
        lookup.BindAddress = test::LoopbackIP();
        lookup.SetDefaultPort(test::FreeUdpPort());
        lookup.WorkThreadCount = 1;
        lookup.OnUDPClientRead = [=, this](TUDPWorkThread&, TRecvData& d) {
            if (PeerCommandCode(d.Body, d.BodyLength) != CMD_FIND_PEERS) return;
            TFindPeersReply reply;
            reply.Hash = hash;
            TPeerEntry entry;
            entry.UserId = kServerUser;
            entry.OutsideIp = entry.LocalIp = peerIp;
            entry.OutsidePort = entry.LocalPort = peerPort;
            entry.ClientVersion = 1171;
            reply.Peers = {entry};
            const TBytes bytes = EncodeFindPeersReply(reply);
            lookup.SendData(d.PeerIP, d.PeerPort, bytes.data(), int32_t(bytes.size()));
        };
        lookup.SetActive(true);
        transport.UserID = kPeerUser + uint32_t(lastOctet);
        transport.BindAddress = test::LoopbackIP(lastOctet);
        transport.SetDefaultPort(test::FreeUdpPort());
        transport.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            manager.DispatchPeerCommand(PeerCommandCode(d.Body, d.BodyLength), d.PeerIP, d.PeerPort, d.Body,
                                        d.BodyLength);
        };
        transport.OnUDPClientFTPData = [this](TUDP&, const uint8_t* b, int32_t n, uint32_t ip,
                                              uint16_t port) { manager.QueueRawDatagram(b, n, ip, port); };
        transport.SetActive(true);
        manager.SetDownListFileName(dir_ + "/Data/DownTask.lst");
        manager.OnUDPSendBuffer = [this](TTaskManager&, uint32_t ip, uint16_t port, const uint8_t* b,
                                         int32_t n, bool encrypt) {
            return encrypt ? transport.SendData(ip, port, b, n) : transport.SendBuffer(ip, port, b, n);
        };
        manager.OnGetCmdAddr = [this](TTaskManager&, uint32_t, uint16_t group, uint32_t& ip, uint16_t& port) {
            if (group != 1) return false;
            ip = lookup.BindAddress;
            port = uint16_t(lookup.DefaultPort());
            return true;
        };
        manager.OnDownFinish = [this](TTaskManager&, TDownTask&) { ++Finished; };
        TSessionIdentity me;
        me.UserId = kPeerUser + uint32_t(lastOctet);
        me.OutsideIp = test::LoopbackIP(100 + lastOctet);
        me.OutsidePort = uint16_t(transport.DefaultPort());
        manager.SetSessionIdentity(me, 1);
        manager.SetActive(true);
    }
    ~TDownloadingSide() {
        manager.SetActive(false);
        transport.SetActive(false);
        lookup.SetActive(false);
    }
    uint32_t Ip() const { return transport.BindAddress; }
    uint16_t Port() const { return uint16_t(transport.DefaultPort()); }
    std::shared_ptr<TDownTask> Download(const std::string& name, int64_t size, const TSHA1Digest& hash) {
        TDownTaskParam p;
        p.FileSize = size;
        p.FileName = name;
        p.DestFileName = dir_ + "/" + name;
        p.IndexFileName = p.DestFileName + ".sdd";
        p.BrenmoorHash = hash;
        p.MainUrl =
            "sorrel://|file|" + name + "|" + std::to_string(size) + "|" + SHA1DigestToHex(hash) + "|/";
        return manager.AddDownTask(p, "");
    }
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            manager.MainThreadQueue().WaitAndDrain(5);
        }
        return true;
    }

    std::atomic<int> Finished{0};
    TUDPClient lookup;
    TUDPClient transport;
    TTaskManager manager;

private:
    std::string dir_;
};

// Segments of a download that are complete and checked, under the task's lock.
std::vector<int32_t> verifiedSegments(TDownTask& task) {
    std::vector<int32_t> out;
    task.Lock();
    for (int32_t i = 0; i < task.Storage().SegmentCount(); ++i)
        if (task.Storage().IsSegmentBitSet(i) && task.Storage().IsSegmentVerified(i)) out.push_back(i);
    task.Unlock();
    return out;
}

// A second real task manager finds the first through a peer look-up and downloads its shared file from
// it alone, byte for byte.
TEST_F(UpTaskServeTest, AnotherTaskManagerDownloadsASharedFileFromThisOne) {
    TDownloadingSide downloader(dir.path().string(), hash, server->Ip(), server->Port());
    auto task = downloader.Download("copy.bin", kSize, hash);
    ASSERT_TRUE(task);
    ASSERT_TRUE(downloader.RunUntil([&] { return downloader.Finished.load() == 1; })) << task->DoneBytes();
    EXPECT_EQ(task->PeerBytes(), kSize);
    EXPECT_EQ(test::ReadFile(dir.File("down2/copy.bin")), bytes);
}

// Five installations download the file at once under an upload budget: each gets an upload slot and all
// finish with the file. (How long they take is not checked: a loaded machine's scheduler may refill the
// budget twice in a short time when it catches up with a late second.)
TEST_F(UpTaskServeTest, FiveDownloadersShareTheUploadBudget) {
    const int32_t budget = 1000;  // blocks a second; the five copies hold 3505 blocks
    server->manager.SetMaxUpBandwide(budget);
    std::vector<std::unique_ptr<TDownloadingSide>> sides;
    std::vector<std::shared_ptr<TDownTask>> tasks;
    for (int i = 0; i < 5; ++i) {
        sides.push_back(std::make_unique<TDownloadingSide>(dir.path().string(), hash, server->Ip(),
                                                           server->Port(), 20 + i));
        tasks.push_back(sides.back()->Download("copy.bin", kSize, hash));
        ASSERT_TRUE(tasks.back());
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sides[size_t(i)]->RunUntil([&] { return sides[size_t(i)]->Finished.load() == 1; }, 60s))
            << i << ": " << tasks[size_t(i)]->DoneBytes();
        EXPECT_EQ(test::ReadFile(dir.File("down" + std::to_string(20 + i) + "/copy.bin")), bytes) << i;
    }
}

// A download still running serves what it has checked: a query for it (10 MB or more) is answered as a
// partial copy with the bitmap of its verified segments, their blocks are served from its file, and any
// other block goes out as not available. The serving side keeps its upload budget meanwhile, and tells
// the downloader its upload closed when it is deactivated.
TEST_F(UpTaskServeTest, ARunningDownloadServesOnlyItsVerifiedSegments) {
    const int64_t size = 12 * 1024 * 1024 + 100;
    const std::string big = dir.File("share/big.bin");
    test::WritePatternFile(big, uint64_t(size));
    TSHA1Digest bigHash{};
    ASSERT_TRUE(CalcFileSegmentedHash(big, bigHash, nullptr, nullptr, true, nullptr));
    server->Share(big, bigHash);
    const int32_t budget = 2000;  // blocks a second: the whole file would take 6 s
    server->manager.SetMaxUpBandwide(budget);

    TDownloadingSide downloader(dir.path().string(), bigHash, server->Ip(), server->Port());
    downloader.manager.SetEnableBTType(true);
    auto task = downloader.Download("partial.bin", size, bigHash);
    ASSERT_TRUE(task);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(downloader.RunUntil([&] { return verifiedSegments(*task).size() >= 2; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A late scheduler second may refill the budget twice in a short time: three budgets of slack.
    EXPECT_LE(task->PeerBytes(), int64_t(budget * 1024 * (seconds + 3)));
    // The serving side goes away: the downloader is told, and keeps what it has.
    server->manager.SetActive(false);
    ASSERT_TRUE(downloader.RunUntil([&] { return task->PeerSourceCount() == 0; }, 10s));
    ASSERT_LT(task->DoneBytes(), size);

    const std::vector<int32_t> verified = verifiedSegments(*task);
    TPeer peer(6);
    TQueryFile q;
    q.Hash = bigHash;
    q.FileSize = size;
    q.SenderUserId = kPeerUser;
    q.ReadsToken = true;
    peer.Send(downloader.Ip(), downloader.Port(), EncodeQueryFile(q));
    ASSERT_TRUE(peer.WaitReplies(1));
    const TQueryFileReply reply = peer.LastReply();
    EXPECT_EQ(reply.State, qsPartial);
    EXPECT_EQ(reply.Name, "partial.bin");
    EXPECT_EQ(reply.FileSize, size);
    task->Lock();
    const int32_t segments = task->Storage().SegmentCount();
    const int32_t segmentBlocks = task->Storage().Layout().SegmentBlocks;
    task->Unlock();
    ASSERT_EQ(reply.Bitmap.size(), size_t(segments + 7) / 8);
    int32_t unverified = -1;
    for (int32_t i = 0; i < segments; ++i) {
        const bool set = (reply.Bitmap[size_t(i / 8)] >> (i % 8)) & 1;
        const bool expected = std::find(verified.begin(), verified.end(), i) != verified.end();
        // A segment may be checked between the two looks; one that was checked stays checked.
        if (expected) {
            EXPECT_TRUE(set) << i;
        }
    }
    // The block asked for as not available comes from a segment of which nothing arrived: one that
    // had all its data could still be checked (and then served) after the bitmap was sent.
    task->Lock();
    const TFileLayout& layout = task->Storage().Layout();
    for (int32_t i = segments - 1; i >= 0 && unverified < 0; --i) {
        bool none = true;
        for (int32_t b = i * segmentBlocks; b < std::min((i + 1) * segmentBlocks, layout.Blocks) && none; ++b)
            none = task->Storage().BlockState(b) != TFileManager::kBlockReceived;
        if (none) unverified = i;
    }
    task->Unlock();
    ASSERT_GE(unverified, 0);
    EXPECT_FALSE((reply.Bitmap[size_t(unverified / 8)] >> (unverified % 8)) & 1);
    const int32_t good = verified.front() * segmentBlocks;
    const int32_t bad = unverified * segmentBlocks;
    TRequestBlocks r;
    r.Hash = bigHash;
    r.SenderUserId = kPeerUser;
    // The token of the answer proves the peer with its first request.
    r.Token = reply.Token;
    r.Blocks = {good};
    peer.Send(downloader.Ip(), downloader.Port(), EncodeRequestBlocks(r));
    ASSERT_TRUE(test::PollUntil([&] { return downloader.manager.PeerProven(peer.Ip()); }));
    r.Blocks = {good, good + 1, bad};
    peer.Send(downloader.Ip(), downloader.Port(), EncodeRequestBlocks(r));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Blocks().size() == 2 && peer.NotAvailable() == 1; }, 60s))
        << peer.Blocks().size() << " blocks, " << peer.NotAvailable() << " not available";
    const std::string source = test::ReadFile(big);
    for (const int32_t index : {good, good + 1}) {
        const TBlockDatagram block = peer.Blocks().at(index);
        EXPECT_EQ(std::string(block.Data.begin(), block.Data.end()),
                  source.substr(size_t(index) * 1024, 1024));
    }
    EXPECT_EQ(downloader.manager.UploadCount(), 1);
    {
        auto hold = downloader.manager.LockUploadList();
        EXPECT_TRUE(downloader.manager.UploadByIndex(0)->RunningDownload);
    }
}

}  // namespace
}  // namespace sorrel
