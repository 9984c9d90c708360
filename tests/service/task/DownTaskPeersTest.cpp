// Peer sources of a download task on a task clock: how a candidate is queried and when it is dropped,
// which blocks it is asked for, and how its blocks are taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "common/ByteOrder.h"
#include "common/TaskIndexFile.h"
#include "platform/Tick.h"
#include "service/task/DownTask.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

struct TSentPeer {
    uint32_t Ip;
    uint16_t Port;
    uint16_t Code;
    std::vector<uint8_t> Message;
};

class TPeerHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    bool SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) override {
        Sent.push_back({ip, port, PeerCommandCode(message.data(), int64_t(message.size())), message});
        return true;
    }
    TLookupIdentity LookupIdentity() override { return {4242, 1, 99, htonl(0x7F000009), 5000, 1171}; }
    bool AutoGetBestName() override { return AutoNames; }
    std::vector<TSentPeer> Sent;
    bool AutoNames = false;
};

// A peer behind NAT type 3 is asked through its address and its relay: the short query above client
// version 1152, the relayed one up to it; two unanswered rounds 2.5 s apart, and the third drops it.
TEST(DownTaskPeers, ARelayedPeerIsQueriedInTheFormItsVersionReadsAndDroppedAtTheThirdAttempt) {
    for (const auto& [version, code] : {std::pair<uint16_t, uint16_t>{1153, CMD_QUERY_FILE_SHORT},
                                        std::pair<uint16_t, uint16_t>{1152, CMD_QUERY_FILE_RELAYED}}) {
        SCOPED_TRACE(version);
        test::TempFolder dir;
        TPeerHost host(dir.File("Data/DownTask.lst"));
        std::atomic<uint32_t> now{GetTickCount() + 1000};
        TDownTaskParam p;
        p.FileSize = 100 * 1024;
        p.BrenmoorHash.fill(0x21);
        p.FileName = "p.bin";
        p.DestFileName = dir.File("p.bin");
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = "http://127.0.0.1/p.bin";
        auto task = TDownTask::Create(host, "", p);
        ASSERT_TRUE(task);
        task->SetTickSource([&] { return now.load(); });
        ASSERT_TRUE(task->CreateFiles());
        task->Move(TTaskEvent::Seek);
        TPeerEntry peer;
        peer.UserId = 9;
        peer.OutsideIp = htonl(0x7F000003);
        peer.OutsidePort = 6001;
        peer.LocalIp = htonl(0x0A000003);
        peer.LocalPort = 6002;
        peer.RelayIp = htonl(0x7F000004);
        peer.RelayPort = 7001;
        peer.ClientVersion = version;
        peer.NatType = 3;
        task->AddPeerSource(peer);
        for (int round = 0; round < 3; ++round) {
            now += 2600;
            task->ManageSources();
        }
        // Two rounds, each to the outside address and to the relay.
        std::vector<TSentPeer> queries;
        for (const TSentPeer& s : host.Sent)
            if (s.Code == code) queries.push_back(s);
        ASSERT_EQ(queries.size(), 4u);
        EXPECT_EQ(queries[0].Ip, peer.OutsideIp);
        EXPECT_EQ(queries[0].Port, peer.OutsidePort);
        EXPECT_EQ(queries[1].Ip, peer.RelayIp);
        EXPECT_EQ(queries[1].Port, peer.RelayPort);
        EXPECT_EQ(task->PeerSourceCount(), 0u);
    }
}

// One task fed by one direct peer (NAT type 0) whose answers and blocks the test hands in the way the
// manager's dispatcher does, on a task clock.
class DownTaskPeerSteps : public ::testing::Test {
protected:
    static constexpr uint32_t kPeer = 9;
    static constexpr uint32_t kPeerIp = 0x0300007F;  // 127.0.0.3 in network order
    static constexpr uint16_t kPeerPort = 6001;

    DownTaskPeerSteps() { host.UseCache = false; }

    TDownTaskParam record(const std::string& name, int64_t size, uint8_t downType = 0) {
        TDownTaskParam p;
        p.FileSize = size;
        p.BrenmoorHash.fill(0x31);
        p.DownType = downType;
        p.FileName = name;
        p.DestFileName = dir.File(name);
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = "http://127.0.0.1/" + name;
        return p;
    }
    void adopt(std::shared_ptr<TDownTask> made) {
        task = std::move(made);
        ASSERT_TRUE(task);
        task->SetTickSource([this] { return now.load(); });
    }
    void create(const TDownTaskParam& p) {
        // The task takes its last data tick from the real clock when it is made: the task clock stays
        // ahead of it (a busy machine may take over a second to get here), yet short of a stall, which
        // would start the task again and leave answers and blocks untaken.
        now = GetTickCount() + 10000;
        adopt(TDownTask::Create(host, "", p));
        ASSERT_TRUE(task->CreateFiles());
        task->Move(TTaskEvent::Seek);
    }
    // The peer joins, and answers the query with `state` and `bitmap`.
    void answer(const TBytes& bitmap, uint8_t state = qsPartial, uint32_t userId = kPeer,
                const std::string& name = "", uint16_t port = kPeerPort) {
        TPeerEntry peer;
        peer.UserId = userId;
        peer.OutsideIp = peer.LocalIp = kPeerIp;
        peer.OutsidePort = peer.LocalPort = port;
        peer.ClientVersion = 1171;
        task->AddPeerSource(peer);
        TQueryFileReply reply;
        reply.Hash = task->Record().BrenmoorHash;
        reply.UserId = userId;
        reply.State = state;
        reply.Bitmap = bitmap;
        reply.Name = name;
        task->TakeQueryReply(kPeerIp, port, reply);
    }
    // One source-management step, 2.6 s after the last.
    void step() {
        now += 2600;
        task->ManageSources();
    }
    std::vector<TSentPeer> sent(uint16_t code) const {
        std::vector<TSentPeer> out;
        for (const TSentPeer& s : host.Sent)
            if (s.Code == code) out.push_back(s);
        return out;
    }
    std::vector<std::vector<int32_t>> requests() const {
        std::vector<std::vector<int32_t>> out;
        for (const TSentPeer& s : sent(CMD_REQUEST_BLOCKS)) {
            TRequestBlocks r;
            EXPECT_TRUE(DecodeRequestBlocks(s.Message.data(), int64_t(s.Message.size()), r));
            if (!r.Blocks.empty()) out.push_back(r.Blocks);
        }
        return out;
    }
    // A block datagram from its sixth byte on, as the manager hands it to the task.
    void deliver(int32_t index, const TBytes& data, uint32_t ip = kPeerIp, uint16_t port = kPeerPort,
                 uint32_t userId = kPeer) {
        TBlockDatagram block;
        block.Hash = task->Record().BrenmoorHash;
        block.UserId = userId;
        block.Index = index;
        block.Data = data;
        const TBytes d = EncodeBlockDatagram(block);
        task->ReceiveBlock(ip, port, d.data() + 5, int32_t(d.size() - 5));
    }
    TBytes readData(int64_t offset, size_t length) const {
        TBytes out(length);
        const int fd = ::open(task->Record().TempFileName.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, out.data(), length, offset), ssize_t(length));
        ::close(fd);
        return out;
    }

    test::TempFolder dir;
    TPeerHost host{dir.File("Data/DownTask.lst")};
    std::atomic<uint32_t> now{GetTickCount() + 1000};
    std::shared_ptr<TDownTask> task;
};

// For 20 segments a bitmap of 3 bytes is used and limits the picks to the segments it holds; one of 2
// bytes (or none) leaves the peer counted as holding everything. A bitmap that holds none of the first
// four segments considered leaves nothing to ask: state 4.
TEST_F(DownTaskPeerSteps, ABitmapOfTheRightLengthLimitsThePicksAndOneOfAnotherIsIgnored) {
    struct TCase {
        TBytes Bitmap;
        int32_t FirstBlock;  // -1: nothing requested
    };
    const TCase cases[] = {
        {{0x02, 0x00, 0x00}, 256},  // segment 1 only
        {{0x02, 0x00}, 0},          // wrong length: everything
        {{}, 0},                    // none: everything
        {{0x00, 0x00, 0x08}, -1},   // segment 19 only
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(n);
        host.Sent.clear();
        create(record("twenty" + std::to_string(n++) + ".bin", 20 * 256 * 1024));
        ASSERT_EQ(task->Storage().SegmentCount(), 20);
        answer(c.Bitmap);
        task->ManageSources();
        const auto asked = requests();
        const auto states = task->PeerStates();
        ASSERT_EQ(states.size(), 1u);
        if (c.FirstBlock < 0) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(states[0].second, 4);
        } else {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].front(), c.FirstBlock);
            EXPECT_EQ(asked[0].size(), 8u);  // the first window
            EXPECT_EQ(states[0].second, 3);
        }
        task.reset();
    }
}

// A peer with nothing left to give is asked for its bitmap every 2.5 s, twice, and dropped at the third
// attempt; its taken segments stay free for others.
TEST_F(DownTaskPeerSteps, APeerWithNothingToGiveIsAskedForItsBitmapAndDroppedAtTheThirdAttempt) {
    create(record("nothing.bin", 20 * 256 * 1024));
    answer({0x00, 0x00, 0x00});
    task->ManageSources();
    ASSERT_EQ(task->PeerStates().at(0).second, 4);
    EXPECT_TRUE(sent(CMD_GET_BITMAP).empty());
    step();
    EXPECT_EQ(sent(CMD_GET_BITMAP).size(), 1u);
    task->ManageSources();  // within 2.5 s: nothing
    EXPECT_EQ(sent(CMD_GET_BITMAP).size(), 1u);
    step();
    EXPECT_EQ(sent(CMD_GET_BITMAP).size(), 2u);
    EXPECT_EQ(task->PeerSourceCount(), 1u);
    step();
    EXPECT_EQ(sent(CMD_GET_BITMAP).size(), 2u);
    EXPECT_EQ(task->PeerSourceCount(), 0u);
    EXPECT_TRUE(requests().empty());
}

// A block that arrives twice is written and counted once: the second copy changes neither the file
// nor the done bytes, the bytes of this run or the peer bytes, and requests no further batch.
TEST_F(DownTaskPeerSteps, ABlockThatArrivesTwiceIsWrittenAndCountedOnce) {
    create(record("twice.bin", 40 * 1024));
    answer({}, qsComplete);
    task->ManageSources();
    ASSERT_EQ(requests().size(), 1u);
    deliver(0, TBytes(1024, 0xA1));
    // The first block of the batch asks for the next one.
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(task->DoneBytes(), 1024);
    deliver(0, TBytes(1024, 0xB2));
    EXPECT_EQ(task->DoneBytes(), 1024);
    EXPECT_EQ(task->BytesThisRun(), 1024);
    EXPECT_EQ(task->PeerBytes(), 1024);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(readData(0, 1024), TBytes(1024, 0xA1));
}

// Senders can be forged: a block that does not come from exactly where the requests go, that was not
// asked of the peer, or that is not whole changes nothing (not the file, no block's state, not the
// peer's address, state or attempts, not the task's state), and the awaited block from the peer's own
// address and port is still taken afterwards.
TEST_F(DownTaskPeerSteps, BlocksNotAskedForOrFromElsewhereChangeNothing) {
    struct TCase {
        const char* Name;
        uint32_t Ip;
        uint16_t Port;
        int32_t Index;
        size_t Length;
    };
    const uint32_t otherIp = 0x0400007F;  // 127.0.0.4
    const TCase cases[] = {
        {"the peer's address from another port", kPeerIp, kPeerPort + 1, 0, 1024},
        {"another address from the peer's port", otherIp, kPeerPort, 0, 1024},
        {"a block not asked for", kPeerIp, kPeerPort, 30, 1024},
        {"a block cut short", kPeerIp, kPeerPort, 0, 100},
        {"a block marked not available", kPeerIp, kPeerPort, -1, 0},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        host.Sent.clear();
        create(record("forged" + std::to_string(n++) + ".bin", 40 * 1024));
        answer({}, qsComplete);
        task->ManageSources();
        ASSERT_EQ(requests().size(), 1u);
        const auto states = task->PeerStates();
        const uint8_t taskState = task->State();
        const uint8_t blockState = c.Index >= 0 ? task->Storage().BlockState(c.Index) : 0;
        deliver(c.Index, TBytes(c.Length, 0xEE), c.Ip, c.Port);
        EXPECT_EQ(task->DoneBytes(), 0);
        EXPECT_EQ(requests().size(), 1u);
        EXPECT_EQ(task->PeerStates(), states);
        EXPECT_EQ(task->State(), taskState);
        if (c.Index >= 0) {
            EXPECT_EQ(task->Storage().BlockState(c.Index), blockState);
        }
        // The peer is asked again where it was.
        step();
        const auto again = sent(CMD_REQUEST_BLOCKS);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again.back().Ip, kPeerIp);
        EXPECT_EQ(again.back().Port, kPeerPort);
        deliver(0, TBytes(1024, 0xA1));
        EXPECT_EQ(task->DoneBytes(), 1024);
        EXPECT_EQ(readData(0, 1024), TBytes(1024, 0xA1));
        EXPECT_EQ(task->PeerSourceCount(), 1u);
        task.reset();
    }
}

// A peer whose blocks fail their segment's check is dropped (the segment is reset), and the download
// goes on with another peer.
TEST_F(DownTaskPeerSteps, APeerWhoseDataFailsTheSegmentCheckIsDroppedAndTheDownloadGoesOn) {
    host.UseCache = true;  // segment checks run with the write cache
    const int64_t size = 2 * 256 * 1024;
    create(record("checked.bin", size));
    auto good = [](int32_t index) { return TBytes(size_t(BlockLengthOf(size, index)), uint8_t(index)); };
    TBytes whole;
    for (int32_t i = 0; i < int32_t(size / 1024); ++i) {
        const TBytes b = good(i);
        whole.insert(whole.end(), b.begin(), b.end());
    }
    task->Lock();
    ASSERT_EQ(task->Storage().SegmentCount(), 2);
    SHA1Buffer(whole.data(), 256 * 1024, task->Storage().Segment(0).ExpectedHash);
    task->Unlock();
    // Serves every block a peer was asked for (and is asked next) until nothing new is asked; the
    // spoiling peer serves segment 0 alone, so its check comes before the file is complete, and the
    // other peer serves segment 1.
    auto serve = [&](uint32_t userId, uint16_t port, bool spoiled) {
        std::set<int32_t> served;
        for (bool more = true; more;) {
            more = false;
            const auto asked = sent(CMD_REQUEST_BLOCKS);
            for (const TSentPeer& m : asked) {
                TRequestBlocks r;
                if (m.Port != port || !DecodeRequestBlocks(m.Message.data(), int64_t(m.Message.size()), r))
                    continue;
                for (const int32_t b : r.Blocks)
                    if ((!spoiled || b < 256) && served.insert(b).second) {
                        deliver(b, spoiled ? TBytes(good(b).size(), 0xEE) : good(b), kPeerIp, port, userId);
                        more = true;
                    }
            }
        }
    };
    answer({}, qsComplete);
    task->ManageSources();
    serve(kPeer, kPeerPort, true);
    // The check runs on the hashing pool: the segment is reset, and the peer leaves at its next step.
    ASSERT_TRUE(host.RunMainLoopUntil([&] {
        task->ManageSources();
        return task->PeerSourceCount() == 0;
    }));
    EXPECT_EQ(task->DoneBytes(), 0);
    // Another peer goes on with the rest, the failed segment fetched again too.
    host.Sent.clear();
    answer({}, qsComplete, kPeer + 1, "", kPeerPort + 7);
    ASSERT_TRUE(host.RunMainLoopUntil([&] {
        task->ManageSources();
        serve(kPeer + 1, kPeerPort + 7, false);
        return task->DoneBytes() == size;
    })) << task->DoneBytes();
}

// Forged blocks from the peer's own address and port spoil a segment while the peer is the only
// source: the peer, its only writer, is dropped, comes back as a candidate a while later, and the reset
// segment is asked of it again, so the download finishes. The spoiled segment's check fails either
// while the peer still serves, or only after its last block completed the file and the peer was let go
// with the data all in: it comes back either way.
TEST_F(DownTaskPeerSteps, AFailedSegmentIsFetchedAgainAndItsDroppedOnlySourceComesBack) {
    host.UseCache = true;  // segment checks run with the write cache
    const int64_t size = 2 * 256 * 1024;
    auto good = [](int32_t index) { return TBytes(size_t(BlockLengthOf(size, index)), uint8_t(index)); };
    TBytes whole;
    for (int32_t i = 0; i < int32_t(size / 1024); ++i) {
        const TBytes b = good(i);
        whole.insert(whole.end(), b.begin(), b.end());
    }
    // The record names the file's true content hash (of its segments' hashes), so the good data finishes.
    TSHA1Digest segmentHashes[2];
    SHA1Buffer(whole.data(), 256 * 1024, segmentHashes[0]);
    SHA1Buffer(whole.data() + 256 * 1024, 256 * 1024, segmentHashes[1]);
    TBytes collected(segmentHashes[0].begin(), segmentHashes[0].end());
    collected.insert(collected.end(), segmentHashes[1].begin(), segmentHashes[1].end());
    constexpr int32_t kLastOfSegment0 = 255;
    struct TCase {
        bool SpoiledLast;
        int SpoiledRounds;  // the second spoils the segment fetched again, and fails its check again
    };
    for (const auto& [spoiledLast, spoiledRounds] : {TCase{false, 1}, TCase{true, 2}}) {
        SCOPED_TRACE(spoiledLast ? "the spoiled segment completes the file"
                                 : "the spoiled segment comes first");
        host.Sent.clear();
        TDownTaskParam p = record(spoiledLast ? "again-last.bin" : "again.bin", size);
        SHA1Buffer(collected.data(), collected.size(), p.BrenmoorHash);
        create(p);
        task->Lock();
        task->Storage().Segment(0).ExpectedHash = segmentHashes[0];
        task->Storage().Segment(1).ExpectedHash = segmentHashes[1];
        task->Unlock();
        // Delivers every block asked of the peer since the last call, segment 0 spoiled when told; held,
        // the last block of segment 0 comes only once nothing else is asked.
        size_t seen = 0;
        auto serve = [&](bool spoilSegment0, bool holdLast) {
            bool held = false;
            for (bool more = true; more;) {
                more = false;
                const auto asked = sent(CMD_REQUEST_BLOCKS);
                for (; seen < asked.size(); ++seen) {
                    TRequestBlocks r;
                    if (!DecodeRequestBlocks(asked[seen].Message.data(), int64_t(asked[seen].Message.size()),
                                             r))
                        continue;
                    for (const int32_t b : r.Blocks) {
                        if (holdLast && b == kLastOfSegment0) {
                            held = true;
                            continue;
                        }
                        deliver(b, spoilSegment0 && b < 256 ? TBytes(good(b).size(), 0xEE) : good(b));
                        more = true;
                    }
                }
            }
            if (held) {
                ASSERT_EQ(task->DoneBytes(), size - 1024);
                deliver(kLastOfSegment0, TBytes(1024, 0xEE));
            }
        };
        TPeerEntry entry;
        entry.UserId = kPeer;
        entry.OutsideIp = entry.LocalIp = kPeerIp;
        entry.OutsidePort = entry.LocalPort = kPeerPort;
        entry.ClientVersion = 1171;
        task->AddPeerSource(entry);
        task->ManageSources();
        TQueryFileReply reply;
        reply.Hash = task->Record().BrenmoorHash;
        reply.UserId = kPeer;
        reply.State = qsComplete;
        task->TakeQueryReply(kPeerIp, kPeerPort, reply);
        ASSERT_EQ(task->PeerSourceCount(), 1u);
        task->ManageSources();
        for (int round = 1; round <= spoiledRounds; ++round) {
            serve(true, spoiledLast);
            // The check runs on the hashing pool: the peer has left (dropped at its step, or let go with
            // the data all in), and the task goes back to fetching the segment.
            ASSERT_TRUE(host.RunMainLoopUntil([&] {
                task->ManageSources();
                const uint8_t state = task->State();
                return task->FailedSegmentChecks() == round && task->PeerSourceCount() == 0 &&
                       (state == tsConnecting || state == tsDownloading);
            })) << "round "
                << round << ", state " << int(task->State()) << ", failed checks "
                << task->FailedSegmentChecks() << ", peers " << task->PeerSourceCount() << ", done "
                << task->DoneBytes();
            EXPECT_LT(task->DoneBytes(), size);
            // A while later the peer is a candidate again, is asked again, and serves the reset segment.
            now += TTaskPeers::kReadmitMs + 1000;
            ASSERT_TRUE(host.RunMainLoopUntil([&] {
                step();
                return task->PeerSourceCount() == 1;
            }));
            task->TakeQueryReply(kPeerIp, kPeerPort, reply);
            task->ManageSources();
        }
        ASSERT_TRUE(host.RunMainLoopUntil([&] {
            task->ManageSources();
            serve(false, false);
            // The scheduler's statistics step starts a finish that waited for an earlier one to end.
            if (task->DoneBytes() == size) {
                now += 1100;
                task->UpdateStatistics();
            }
            return task->State() == tsFinished;
        })) << task->DoneBytes()
            << " state " << int(task->State());
        EXPECT_EQ(task->FailedSegmentChecks(), spoiledRounds);
        task.reset();
    }
}

// A refusal answer (18) ends a peer only as the answer to its open query, from the exact address and
// port the query went to; a closed upload ends it only once it serves, from where it serves. Any other
// refusal (a forged one from the peer's IPv4 among them) changes nothing.
TEST_F(DownTaskPeerSteps, ARefusalEndsAPeerOnlyAsTheAnswerToItsOpenQueryFromWhereItWent) {
    struct TCase {
        const char* Name;
        bool Answered;  // the peer answered its query first
        uint8_t State;
        uint16_t Port;
        bool Dropped;
    };
    const TCase cases[] = {
        {"not found while querying, from the peer's port", false, qsNotFound, kPeerPort, true},
        {"busy while querying, from the peer's port", false, qsBusy, kPeerPort, true},
        {"not found while querying, from another port", false, qsNotFound, kPeerPort + 1, false},
        {"not found once answered, from the peer's port", true, qsNotFound, kPeerPort, false},
        {"busy once answered, from the peer's port", true, qsBusy, kPeerPort, false},
        {"upload closed while querying, from the peer's port", false, qsUploadClosed, kPeerPort, false},
        {"upload closed once answered, from the peer's port", true, qsUploadClosed, kPeerPort, true},
        {"upload closed once answered, from another port", true, qsUploadClosed, kPeerPort + 1, false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        create(record("refused" + std::to_string(n++) + ".bin", 40 * 1024));
        TPeerEntry entry;
        entry.UserId = kPeer;
        entry.OutsideIp = entry.LocalIp = kPeerIp;
        entry.OutsidePort = entry.LocalPort = kPeerPort;
        entry.ClientVersion = 1171;
        // Queried from here on (the query goes out at its first step; no step is made, so that no range
        // worker starts on the record's address and moves the task).
        task->AddPeerSource(entry);
        TQueryFileReply reply;
        reply.Hash = task->Record().BrenmoorHash;
        reply.UserId = kPeer;
        if (c.Answered) {
            reply.State = qsComplete;
            task->TakeQueryReply(kPeerIp, kPeerPort, reply);
        }
        ASSERT_EQ(task->PeerSourceCount(), 1u) << "state " << int(task->State());
        reply.State = c.State;
        task->TakeQueryReply(kPeerIp, c.Port, reply);
        EXPECT_EQ(task->PeerSourceCount(), c.Dropped ? 0u : 1u) << "state " << int(task->State());
        task.reset();
    }
}

// An answer's token is echoed in every block request to that peer; a later answer from elsewhere
// neither moves the peer nor replaces its token.
TEST_F(DownTaskPeerSteps, RequestsEchoTheTokenOfThePeersAnswer) {
    create(record("token.bin", 40 * 1024));
    answer({}, qsComplete);
    TQueryFileReply reply;
    reply.Hash = task->Record().BrenmoorHash;
    reply.UserId = kPeer;
    reply.State = qsComplete;
    reply.Token = 0x1122334455667788u;
    task->TakeQueryReply(kPeerIp, kPeerPort, reply);
    reply.Token = 0x99;
    task->TakeQueryReply(kPeerIp, kPeerPort + 1, reply);
    task->ManageSources();
    const auto asked = sent(CMD_REQUEST_BLOCKS);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Port, kPeerPort);
    TRequestBlocks r;
    ASSERT_TRUE(DecodeRequestBlocks(asked[0].Message.data(), int64_t(asked[0].Message.size()), r));
    EXPECT_EQ(r.Token, 0x1122334455667788u);
}

// DownType 3 asks first for the file's last blocks, from the end backwards.
TEST_F(DownTaskPeerSteps, TailFirstDownloadsAskForTheLastBlocksFirst) {
    create(record("tail.bin", 100 * 1024 + 10, 3));
    answer({}, qsComplete);
    task->ManageSources();
    const auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    // 101 blocks; a window of 8 holds blocks 100 down to 93, sent in ascending order.
    EXPECT_EQ(asked[0], (std::vector<int32_t>{93, 94, 95, 96, 97, 98, 99, 100}));
}

// Blocks past 4 GiB land at index × 1024 on a sparse 5 GiB data file, and the last block is taken at
// its true length.
TEST_F(DownTaskPeerSteps, BlocksPastFourGigabytesLandAtTheirSixtyFourBitOffsets) {
    const int64_t size = (int64_t(5) << 30) + 333;
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(size, layout));
    const int32_t above4G = int32_t((int64_t(4) << 30) / 1024) + 5;
    const int32_t last = layout.Blocks - 1;
    TTaskIndex index;
    index.Header.FileSize = size;
    index.Header.BrenmoorHash.fill(0x31);
    index.Header.FileName = "big.iso";
    index.Header.DestFileName = dir.File("big.iso");
    index.Header.TempFileName = dir.File("big.iso.sd");
    index.Header.MainUrl = "http://127.0.0.1/big.iso";
    // Everything is in but three blocks, so the peer is asked for those: two past 4 GiB and the tail.
    index.BlockBitmap.assign(size_t(layout.Blocks + 7) / 8, 0xFF);
    for (const int32_t open : {above4G, above4G + 1, last})
        index.BlockBitmap[size_t(open / 8)] &= uint8_t(~(1u << (open % 8)));
    const TBytes bytes = EncodeTaskIndex(index, layout);
    std::ofstream(dir.File("big.sdd"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::ofstream(index.Header.TempFileName).close();
    ASSERT_EQ(::truncate(index.Header.TempFileName.c_str(), size), 0);  // sparse: no disk used
    TDownTaskParam p;
    p.IndexFileName = dir.File("big.sdd");
    adopt(TDownTask::Create(host, "", p));
    ASSERT_TRUE(task->LoadIndex(true));
    ASSERT_TRUE(task->Move(TTaskEvent::Seek));
    answer({}, qsComplete);
    task->ManageSources();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (std::vector<int32_t>{above4G, above4G + 1, last}));

    const int64_t before = task->DoneBytes();
    deliver(above4G, TBytes(1024, 0x4D));
    deliver(last, TBytes(333, 0x5E));
    EXPECT_EQ(task->DoneBytes(), before + 1024 + 333);
    EXPECT_EQ(readData(int64_t(above4G) * 1024, 1024), TBytes(1024, 0x4D));
    EXPECT_EQ(readData(size - 333, 333), TBytes(333, 0x5E));
    EXPECT_EQ(readData(int64_t(above4G % (1 << 22)) * 1024, 1024), TBytes(1024, 0));  // no 32-bit wrap
    EXPECT_EQ(task->PeerSourceCount(), 1u);
}

// Names in peers' answers vote only with the switch on, never for an update package, and only from
// the task's own peers; the name part alone counts, made safe.
TEST_F(DownTaskPeerSteps, PeersNamesVoteOnlyWithTheSwitchAndOnlyFromTheTasksPeers) {
    struct TCase {
        bool Switch;
        uint8_t DownType;
        bool Strangers;
        std::string Expected;
    };
    const TCase cases[] = {
        {false, 0, false, ""},
        {true, 0, false, "Movie.avi"},
        {true, 1, false, ""},
        {true, 0, true, ""},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(n);
        host.AutoNames = c.Switch;
        const std::string own = "a" + std::to_string(n++) + ".bin";
        const std::string expected = c.Expected.empty() ? own : c.Expected;
        create(record(own, 40 * 1024, c.DownType));
        const std::string folder = dir.path().string() + "/";
        for (uint32_t user = 20; user < 23; ++user) {
            if (c.Strangers) {
                // An answer whose user id is no peer of the task.
                TQueryFileReply reply;
                reply.Hash = task->Record().BrenmoorHash;
                reply.UserId = user;
                reply.State = qsComplete;
                reply.Name = "C:\\share\\Movie.avi";
                task->TakeQueryReply(kPeerIp, kPeerPort, reply);
            } else {
                answer({}, qsComplete, user, "C:\\share\\Movie.avi");
            }
        }
        EXPECT_EQ(task->Record().FileName, expected);
        EXPECT_EQ(task->Record().DestFileName, folder + expected);
        task.reset();
    }
}

// The name most reports agree on (ignoring case) wins once it has more votes than the best so far;
// more than four settle it. Unknown names join up to ten candidates; one from a path never escapes the
// task's folder.
TEST_F(DownTaskPeerSteps, VotesPickTheNameMostPeersReportAndFiveVotesSettleIt) {
    create(record("link.bin", 40 * 1024));
    const std::string folder = dir.path().string() + "/";
    task->VoteFileName("../../etc/Other.iso");
    EXPECT_EQ(task->Record().FileName, "link.bin");  // 1 vote ties the link's own name
    task->VoteFileName("OTHER.ISO");
    EXPECT_EQ(task->Record().FileName, "Other.iso");
    EXPECT_EQ(task->Record().DestFileName, folder + "Other.iso");
    for (int i = 0; i < 4; ++i)
        task->VoteFileName("Late.iso");
    EXPECT_EQ(task->Record().FileName, "Late.iso");  // 4 votes beat 2
    task->VoteFileName("late.ISO");                  // the fifth settles it
    for (int i = 0; i < 8; ++i)
        task->VoteFileName("Crowd.iso");
    EXPECT_EQ(task->Record().FileName, "Late.iso");
    for (const std::string bad : {"", "..", "/"})
        task->VoteFileName(bad);
    EXPECT_EQ(task->Record().DestFileName, folder + "Late.iso");
}

}  // namespace
}  // namespace sorrel
