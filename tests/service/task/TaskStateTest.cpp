// Who may change a download task's state: the table of allowed moves, and the race it closes (a stop
// pressed while a peer's blocks stream in over real loopback UDP must stand).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/UDPClientClass.h"
#include "platform/Tick.h"
#include "service/task/DownTask.h"
#include "service/task/TaskStateRule.h"
#include "tests/common/DanteServer.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using E = TTaskEvent;
constexpr uint8_t kRefused = 0xFF;

// Every state × event: the state after, or kRefused.
TEST(TaskStateRule, EveryMoveIsTheTablesOrRefused) {
    struct TRow {
        E Event;
        std::array<uint8_t, 9> After;  // from states 0..7 and removed
    };
    constexpr uint8_t X = kRefused, R = kRemovedState;
    const TRow rows[] = {
        //                  0  1  2  3  4  5  6  7  removed
        {E::Queue, {1, 1, 1, 1, X, X, X, X, X}},       {E::Start, {0, 0, 0, X, X, 0, X, 0, X}},
        {E::StartQueued, {1, 1, 1, X, X, 1, X, 1, X}}, {E::Seek, {2, 2, 2, 2, X, X, X, X, X}},
        {E::Data, {3, 3, 3, 3, X, X, X, X, X}},        {E::AllData, {4, 4, 4, 4, X, X, X, X, X}},
        {E::Finish, {6, X, X, X, 6, 6, 6, 6, X}},      {E::Recheck, {X, X, X, X, 2, X, X, X, X}},
        {E::Stop, {5, 5, 5, 5, 5, 5, X, 5, X}},        {E::Remove, {R, R, R, R, R, R, R, R, X}},
        {E::Fail, {7, 7, 7, 7, 7, X, X, 7, X}},
    };
    for (const TRow& row : rows)
        for (uint8_t from = 0; from <= kRemovedState; ++from) {
            SCOPED_TRACE(testing::Message() << "event " << int(row.Event) << " from " << int(from));
            const std::optional<uint8_t> after = TaskStateAfter(from, row.Event);
            EXPECT_EQ(after.value_or(kRefused), row.After[from]);
        }
    EXPECT_EQ(ReportedTaskState(kRemovedState), tsStopped);
}

// The rules the table exists for, on a task: a stop stands against data and waiting, a failure of the
// disk after a stop leaves the task stopped with the reason, a removed task is never started again, and
// a finished one never runs again.
TEST(TaskStateRule, ATaskKeepsAStopARemovalAndAFinish) {
    test::TempFolder dir;
    test::TTestHost host(dir.File("Data/DownTask.lst"));
    host.UseCache = false;
    TDownTaskParam p;
    p.FileSize = 64 * 1024;
    p.BrenmoorHash.fill(0x41);
    p.FileName = "s.bin";
    p.DestFileName = dir.File("s.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = "http://127.0.0.1/s.bin";
    auto task = TDownTask::Create(host, "", p);
    ASSERT_TRUE(task && task->CreateFiles());
    ASSERT_TRUE(task->Move(E::Data));
    ASSERT_TRUE(task->Stop());
    EXPECT_FALSE(task->Move(E::Data));
    EXPECT_FALSE(task->Move(E::Queue));
    task->StorageFailed("disk gone");
    EXPECT_EQ(task->State(), tsStopped);
    EXPECT_EQ(task->ErrorText(), "disk gone");

    task->Start();
    EXPECT_EQ(task->State(), tsInit);
    ASSERT_TRUE(task->Move(E::AllData) && task->Move(E::Finish));
    task->Start();
    EXPECT_FALSE(task->Move(E::Data));
    EXPECT_EQ(task->State(), tsFinished);

    task->TakeThreads();
    EXPECT_EQ(task->State(), tsStopped);
    task->Start();
    for (E e : {E::Start, E::StartQueued, E::Seek, E::Data, E::Finish, E::Fail})
        EXPECT_FALSE(task->Move(e));
    EXPECT_EQ(task->State(), tsStopped);
}

// A peer on its own loopback socket that answers every block request with the blocks asked for, and a
// task whose listener socket hands each block datagram to the task as the manager's listener does.
class StopWhileBlocksStream : public ::testing::Test {
protected:
    static constexpr int64_t kSize = 16LL << 20;
    static constexpr uint32_t kPeerUser = 9;

    class THost : public test::TTestHost {
    public:
        THost(std::string list, TUDPClient& socket, uint16_t peerPort)
            : TTestHost(std::move(list)), socket_(socket), peerPort_(peerPort) {}
        bool SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) override {
            if (port != peerPort_) return true;
            return socket_.SendData(ip, port, message.data(), int32_t(message.size()));
        }
        TLookupIdentity LookupIdentity() override { return {4242, 1, 99, test::LoopbackIP(9), 5000, 1171}; }

    private:
        TUDPClient& socket_;
        uint16_t peerPort_;
    };

    void SetUp() override {
        peer_.UserID = kPeerUser;
        peer_.BindAddress = test::LoopbackIP();
        peer_.SetDefaultPort(test::FreeUdpPort());
        peer_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { serve(d); };
        ASSERT_NO_THROW(peer_.SetActive(true));
        side_.UserID = 500;
        side_.BindAddress = test::LoopbackIP();
        side_.SetDefaultPort(test::FreeUdpPort());
        side_.OnUDPClientFTPData = [this](TUDP&, const uint8_t* b, int32_t n, uint32_t ip, uint16_t port) {
            ++arrived_;
            if (auto* t = task_.load()) t->ReceiveBlock(ip, port, b, n);
            std::lock_guard guard(lock_);
            ++handled_;
            wake_.notify_all();
        };
        ASSERT_NO_THROW(side_.SetActive(true));
        host_ = std::make_unique<THost>(dir_.File("Data/DownTask.lst"), side_, peerPort());
        host_->UseCache = false;
    }
    void TearDown() override {
        // The sockets' threads end before the task goes.
        side_.SetActive(false);
        peer_.SetActive(false);
        task_ = nullptr;
        owned_.reset();
    }
    uint16_t peerPort() const { return uint16_t(peer_.DefaultPort()); }

    void serve(const TRecvData& d) {
        if (PeerCommandCode(d.Body, d.BodyLength) != CMD_REQUEST_BLOCKS) return;
        TRequestBlocks request;
        if (!DecodeRequestBlocks(d.Body, d.BodyLength, request)) return;
        for (int32_t index : request.Blocks) {
            TBlockDatagram block;
            block.Hash = hash_;
            block.UserId = kPeerUser;
            block.Index = index;
            block.Data.assign(1024, uint8_t(index));
            const TBytes datagram = EncodeBlockDatagram(block);
            std::lock_guard guard(lock_);
            if (peer_.SendBuffer(d.PeerIP, d.PeerPort, datagram.data(), int32_t(datagram.size()))) ++sent_;
        }
    }
    // The peer joins the task and answers its query holding the whole file; the next step asks it for
    // blocks, and each block that arrives asks for more.
    void joinPeer(TDownTask& task) {
        TPeerEntry entry;
        entry.UserId = kPeerUser;
        entry.OutsideIp = entry.LocalIp = test::LoopbackIP();
        entry.OutsidePort = entry.LocalPort = peerPort();
        entry.ClientVersion = 1171;
        task.AddPeerSource(entry);
        TQueryFileReply reply;
        reply.Hash = hash_;
        reply.UserId = kPeerUser;
        reply.State = qsComplete;
        task.TakeQueryReply(entry.OutsideIp, entry.OutsidePort, reply);
        now_ += 2600;
        task.ManageSources();
    }
    // Every block the peer sent has been through the task.
    bool drained() {
        std::unique_lock guard(lock_);
        return wake_.wait_for(guard, 20s, [&] { return handled_ == sent_; });
    }

    test::TempFolder dir_;
    TUDPClient peer_;
    TUDPClient side_;
    std::unique_ptr<THost> host_;
    std::atomic<TDownTask*> task_{nullptr};
    // Owned here, so it goes after the sockets' threads end (TearDown), never under a block's arrival.
    std::shared_ptr<TDownTask> owned_;
    std::atomic<uint32_t> now_{GetTickCount() + 1000};
    std::atomic<int64_t> arrived_{0};
    TSHA1Digest hash_{};
    std::mutex lock_;
    std::condition_variable wake_;
    int64_t sent_ = 0;     // under lock_
    int64_t handled_ = 0;  // under lock_
};

// 2,000 stops, each the moment a block of the stream is in: not one task runs on after its stop, and
// every stream really carried data into the task.
TEST_F(StopWhileBlocksStream, AStopStandsAgainstTheBlocksArrivingWithIt) {
    hash_.fill(0x31);
    TDownTaskParam p;
    p.FileSize = kSize;
    p.BrenmoorHash = hash_;
    p.FileName = "race.bin";
    p.DestFileName = dir_.File("race.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = "http://127.0.0.1/race.bin";
    owned_ = TDownTask::Create(*host_, "", p);
    const std::shared_ptr<TDownTask>& task = owned_;
    ASSERT_TRUE(task);
    task->SetTickSource([this] { return now_.load(); });
    ASSERT_TRUE(task->CreateFiles());
    task_ = task.get();
    int ranOn = 0;
    constexpr int kStops = 2000;
    for (int i = 0; i < kStops; ++i) {
        task->Start();
        ASSERT_TRUE(task->Move(TTaskEvent::Seek));
        const int64_t before = arrived_.load();
        joinPeer(*task);
        // A few blocks into the stream, varied, so the stop meets blocks at every point of their way.
        const int64_t target = before + 1 + i % 4;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (arrived_.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GE(arrived_.load(), target) << "stop " << i << ": the peer's blocks never came";
        task->BeginStop();
        ASSERT_TRUE(drained()) << "stop " << i;
        if (task->State() != tsStopped) ++ranOn;
        // The next stream finds the file empty again, however many blocks this one brought.
        task->ResetProgress();
    }
    EXPECT_EQ(ranOn, 0) << "of " << kStops << " stops";
    EXPECT_GT(task->PeerBytes(), 0);
}

}  // namespace
}  // namespace sorrel
