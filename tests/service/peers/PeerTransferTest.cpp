// A download fed by a peer on the real transport: a test-side peer on its own UDP socket answers the
// peer look-up, the file query and block requests with raw block datagrams, and a real task manager on
// another socket downloads the file from it alone. Misbehaving peers send blocks of the wrong length,
// past the file's end, cut short, or from another address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/ByteOrder.h"
#include "common/Encrypt.h"
#include "common/UDPClientClass.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"
#include "tests/common/DanteServer.h"
#include "tests/support/Deadline.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kPeerUser = 77;
constexpr uint32_t kOwnUser = 500;

// How a test peer answers queries and block requests.
enum class TServe {
    Good,
    ShortBlock,
    LongTail,
    PastEnd,
    CutDatagram,
    FromOtherAddress,
    HugeSize,        // answers a size of 1 PiB
    EmptyKeyAnswer,  // answers with no hash, kind 2 and an empty name
    EmptyKeyBlocks,  // kind-2 blocks under the SHA-1 of an empty key text
};

// A peer (and the look-up server of group 1) on its own transport, serving one file.
class TTestPeer {
public:
    TTestPeer(std::string bytes, const TSHA1Digest& hash, TServe mode, uint32_t bindIp = test::LoopbackIP())
        : bytes_(std::move(bytes)), hash_(hash), mode_(mode) {
        socket_.UserID = kPeerUser;
        socket_.WorkThreadCount = 1;
        socket_.BindAddress = bindIp;
        socket_.SetDefaultPort(test::FreeUdpPort());
        socket_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onMessage(d); };
        socket_.SetActive(true);
        if (mode == TServe::FromOtherAddress) {
            other_.BindAddress = test::LoopbackIP(2);
            other_.SetDefaultPort(test::FreeUdpPort());
            other_.SetActive(true);
        }
    }
    ~TTestPeer() {
        socket_.SetActive(false);
        other_.SetActive(false);
    }
    uint16_t Port() const { return uint16_t(socket_.DefaultPort()); }

    std::atomic<int> Queries{0};
    std::atomic<int> Requests{0};
    std::atomic<int> BlocksSent{0};
    std::atomic<int> Stops{0};

private:
    void onMessage(TRecvData& d) {
        const uint16_t code = PeerCommandCode(d.Body, d.BodyLength);
        if (code == CMD_FIND_PEERS) {
            TFindPeersReply reply;
            reply.Hash = hash_;
            TPeerEntry self;
            self.UserId = kPeerUser;
            self.OutsideIp = self.LocalIp = test::LoopbackIP();
            self.OutsidePort = self.LocalPort = Port();
            self.ClientVersion = 1171;
            self.NatType = 0;
            reply.Peers = {self};
            send(d, EncodeFindPeersReply(reply));
        } else if (code == CMD_QUERY_FILE) {
            ++Queries;
            TQueryFileReply reply;
            reply.Hash = hash_;
            reply.FileSize = int64_t(bytes_.size());
            reply.UserId = kPeerUser;
            reply.State = qsComplete;
            if (mode_ == TServe::HugeSize) reply.FileSize = int64_t(1) << 50;
            if (mode_ == TServe::EmptyKeyAnswer) reply.Hash = {}, reply.DownType = 2;
            send(d, EncodeQueryFileReply(reply));
        } else if (code == CMD_REQUEST_BLOCKS) {
            TRequestBlocks request;
            if (!DecodeRequestBlocks(d.Body, d.BodyLength, request)) return;
            if (request.Blocks.empty()) {
                ++Stops;
                return;
            }
            ++Requests;
            for (int32_t index : request.Blocks)
                serve(d, index);
        }
    }
    void send(const TRecvData& d, const TBytes& message) {
        socket_.SendData(d.PeerIP, d.PeerPort, message.data(), int32_t(message.size()));
    }
    void serve(const TRecvData& d, int32_t index) {
        const int64_t size = int64_t(bytes_.size());
        const int64_t blocks = (size + 1023) / 1024;
        TBlockDatagram block;
        block.Hash = hash_;
        block.UserId = kPeerUser;
        block.Index = index;
        const int64_t offset = int64_t(index) * 1024;
        int64_t length = std::min<int64_t>(1024, size - offset);
        if (mode_ == TServe::ShortBlock) length = std::min<int64_t>(length, 1000);
        if (mode_ == TServe::LongTail && index == blocks - 1) length = 1024;
        if (mode_ == TServe::PastEnd) block.Index = int32_t(blocks), length = 1024;
        if (mode_ == TServe::EmptyKeyBlocks) SHA1OfText("", block.Hash), block.Kind = 2;
        for (int64_t i = 0; i < length; ++i)
            block.Data.push_back(offset + i < size ? uint8_t(bytes_[size_t(offset + i)]) : 0);
        TBytes datagram = EncodeBlockDatagram(block);
        if (mode_ == TServe::CutDatagram) {
            // The length field still says the whole block; the checksum covers what is sent.
            datagram.resize(datagram.size() - 100);
            PutLE(datagram.data() + 1, CalcCRC32(datagram.data() + 5, int(datagram.size() - 5)), 4);
        }
        TUDPClient& from = mode_ == TServe::FromOtherAddress ? other_ : socket_;
        if (from.SendBuffer(d.PeerIP, d.PeerPort, datagram.data(), int32_t(datagram.size()))) ++BlocksSent;
    }

    TUDPClient socket_;
    TUDPClient other_;
    std::string bytes_;
    TSHA1Digest hash_;
    TServe mode_;
};

class PeerTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        transport_.UserID = kOwnUser;
        transport_.BindAddress = test::LoopbackIP();
        transport_.SetDefaultPort(test::FreeUdpPort());
        transport_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            manager.DispatchPeerCommand(PeerCommandCode(d.Body, d.BodyLength), d.PeerIP, d.PeerPort, d.Body,
                                        d.BodyLength);
        };
        transport_.OnUDPClientFTPData = [this](TUDP&, const uint8_t* b, int32_t n, uint32_t ip,
                                               uint16_t port) { manager.QueueRawDatagram(b, n, ip, port); };
        transport_.SetActive(true);
        manager.SetDownListFileName(dir.File("Data/DownTask.lst"));
        manager.OnUDPSendBuffer = [this](TTaskManager&, uint32_t ip, uint16_t port, const uint8_t* b,
                                         int32_t n, bool encrypt) {
            return encrypt ? transport_.SendData(ip, port, b, n) : transport_.SendBuffer(ip, port, b, n);
        };
        manager.OnGetCmdAddr = [this](TTaskManager&, uint32_t, uint16_t group, uint32_t& ip, uint16_t& port) {
            if (group != 1 || serverPort_ == 0) return false;
            ip = test::LoopbackIP();
            port = serverPort_;
            return true;
        };
        TSessionIdentity me;
        me.UserId = kOwnUser;
        me.OutsideIp = test::LoopbackIP(9);  // another network than the peer's
        me.OutsidePort = uint16_t(transport_.DefaultPort());
        manager.SetSessionIdentity(me, 1);
    }
    void TearDown() override {
        manager.SetActive(false);
        transport_.SetActive(false);
    }

    // A file of the given size, its content hash, and a task for it fed by the peer alone.
    std::shared_ptr<TDownTask> startTask(const std::string& name, int64_t size, TSHA1Digest& hash) {
        const std::string source = dir.File("source/" + name);
        fs::create_directories(fs::path(source).parent_path());
        test::WritePatternFile(source, uint64_t(size));
        EXPECT_TRUE(CalcFileSegmentedHash(source, hash, nullptr, nullptr, true, nullptr));
        bytes = test::ReadFile(source);
        TDownTaskParam p;
        p.FileSize = size;
        p.FileName = name;
        p.DestFileName = dir.File("down/" + name);
        p.IndexFileName = p.DestFileName + ".sdd";
        p.BrenmoorHash = hash;
        p.MainUrl =
            "sorrel://|file|" + name + "|" + std::to_string(size) + "|" + SHA1DigestToHex(hash) + "|/";
        manager.SetActive(true);
        return manager.AddDownTask(p, "");
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            manager.MainThreadQueue().WaitAndDrain(5);
        }
        return true;
    }

    test::TempFolder dir;
    TTaskManager manager;
    TUDPClient transport_;
    uint16_t serverPort_ = 0;
    std::string bytes;
};

// Found through the look-up, queried, and downloaded block by block to a file equal to the source; the
// tail block is shorter than 1 KB. The peer is told to stop when the file is complete.
// The size a peer answers never replaces the link's.
TEST_F(PeerTransferTest, AFileComesFromOnePeerAloneByteForByte) {
    std::atomic<int> finished{0};
    manager.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
    int n = 0;
    for (TServe mode : {TServe::Good, TServe::HugeSize}) {
        SCOPED_TRACE(n);
        // Sizes differ so the content hashes do: a known hash would find the first task again.
        const int64_t size = 700 * 1024 + 333 + n;
        const std::string name = "peer" + std::to_string(n++) + ".bin";
        TSHA1Digest hash{};
        // The peer is made first so the task's first look-up reaches it.
        test::WritePatternFile(dir.File("source/" + name), uint64_t(size));
        ASSERT_TRUE(CalcFileSegmentedHash(dir.File("source/" + name), hash, nullptr, nullptr, true, nullptr));
        TTestPeer peer(test::ReadFile(dir.File("source/" + name)), hash, mode);
        serverPort_ = peer.Port();
        auto task = startTask(name, size, hash);
        ASSERT_TRUE(task);
        ASSERT_TRUE(waitFor([&] { return finished.load() == n; })) << task->DoneBytes() << " bytes";
        EXPECT_EQ(task->State(), tsFinished);
        EXPECT_EQ(task->Record().FileSize, size);
        EXPECT_EQ(task->PeerBytes(), size);
        EXPECT_EQ(task->DoneBytes(), size);
        EXPECT_EQ(test::ReadFile(dir.File("down/" + name)), bytes);
        EXPECT_GE(peer.Queries.load(), 1);
        EXPECT_TRUE(waitFor([&] { return peer.Stops.load() >= 1; }, 5s));
    }
}

// An answer under an empty key (no hash, kind 2, no name) matches no task, though every task's key text
// is empty: the peer is never asked for blocks.
TEST_F(PeerTransferTest, AnAnswerUnderAnEmptyKeyMatchesNoTask) {
    const int64_t size = 40 * 1024;
    TSHA1Digest hash{};
    test::WritePatternFile(dir.File("source/key.bin"), uint64_t(size));
    ASSERT_TRUE(CalcFileSegmentedHash(dir.File("source/key.bin"), hash, nullptr, nullptr, true, nullptr));
    TTestPeer peer(test::ReadFile(dir.File("source/key.bin")), hash, TServe::EmptyKeyAnswer);
    serverPort_ = peer.Port();
    auto task = startTask("key.bin", size, hash);
    ASSERT_TRUE(task);
    // Unanswered, the task asks again 2.5 s later.
    ASSERT_TRUE(waitFor([&] { return peer.Queries.load() >= 2; }));
    EXPECT_EQ(peer.Requests.load(), 0);
    EXPECT_EQ(task->DoneBytes(), 0);
}

// A task without a size takes none from a peer's answer, however large: sizes come from the link or
// the servers, and only they are held against the free disk space.
TEST_F(PeerTransferTest, APeersAnswerNeverSizesATask) {
    manager.SetActive(true);
    TDownTaskParam p;
    p.FileName = "nosize.bin";
    p.DestFileName = dir.File("down/nosize.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.BrenmoorHash.fill(0x44);
    p.MainUrl = "http://127.0.0.1:1/nosize.bin";
    p.TaskType = 1;  // from a source address: no files before the size is known
    auto task = manager.AddDownTask(p, "");
    ASSERT_TRUE(task);
    TQueryFileReply reply;
    reply.Hash = p.BrenmoorHash;
    reply.FileSize = int64_t(1) << 50;
    reply.UserId = kPeerUser;
    reply.State = qsComplete;
    const TBytes message = EncodeQueryFileReply(reply);
    manager.DispatchPeerCommand(CMD_QUERY_FILE_REPLY, test::LoopbackIP(), 6000, message.data(),
                                int32_t(message.size()));
    EXPECT_EQ(task->Record().FileSize, 0);
    EXPECT_FALSE(task->FilesCreated());
}

// A block whose length is not that block's true length, that lies past the file, that the datagram
// does not hold whole, is not written and its peer is dropped; a block from another address than the
// peer's is ignored and the peer kept.
TEST_F(PeerTransferTest, BlocksOfTheWrongLengthOrPlaceDropThePeerAndWriteNothing) {
    struct TCase {
        TServe Mode;
        int64_t Size;
        bool Dropped;
    };
    const TCase cases[] = {
        {TServe::ShortBlock, 40 * 1024, true},
        // One block, the tail: 1024 bytes sent for a block of 500.
        {TServe::LongTail, 500, true},
        {TServe::PastEnd, 40 * 1024, true},
        {TServe::CutDatagram, 40 * 1024, true},
        {TServe::FromOtherAddress, 40 * 1024, false},
        // Kind-2 blocks hashed from an empty key text: no task's key.
        {TServe::EmptyKeyBlocks, 40 * 1024, false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(n);
        const std::string name = "bad" + std::to_string(n++) + ".bin";
        TSHA1Digest hash{};
        test::WritePatternFile(dir.File("source/" + name), uint64_t(c.Size));
        ASSERT_TRUE(CalcFileSegmentedHash(dir.File("source/" + name), hash, nullptr, nullptr, true, nullptr));
        TTestPeer peer(test::ReadFile(dir.File("source/" + name)), hash, c.Mode);
        serverPort_ = peer.Port();
        auto task = startTask(name, c.Size, hash);
        ASSERT_TRUE(task);
        ASSERT_TRUE(waitFor([&] { return peer.BlocksSent.load() > 0; }));
        if (c.Dropped) {
            EXPECT_TRUE(waitFor([&] { return task->PeerSourceCount() == 0; }));
        } else {
            // Sent blocks reached the service's socket and went through the scheduler, which took none.
            waitFor([] { return false; }, 500ms);
            EXPECT_EQ(task->PeerSourceCount(), 1u);
        }
        EXPECT_EQ(task->DoneBytes(), 0);
        EXPECT_EQ(task->PeerBytes(), 0);
        manager.DeleteDownTask(manager.TaskHandle(*task), true);
    }
}

}  // namespace
}  // namespace sorrel
