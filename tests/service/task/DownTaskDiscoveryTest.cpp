// Source discovery of a download task: look-up timing on an injected clock, the answers and whom they
// are taken from, the limits on pending infos and range workers, dropping silent sources, and the cut
// of server sources when peers carry the task; then mirrors from the servers stand-in over UDP.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <set>

#include "common/Common.h"
#include "common/UDPClientClass.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/manager/TaskManager.h"
#include "service/sources/P2SDownFile.h"
#include "service/task/DownTask.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

using test::TempFolder;

// Segments of files up to 128 MiB.
constexpr int64_t kSeg = 262144;

struct TSent {
    int32_t Group;
    uint32_t KeySum;
    std::vector<uint8_t> Message;
    uint16_t Code() const { return uint16_t(Message[0] | Message[1] << 8); }
};

const TLookupServer kServer{htonl(0x7F000009), 7000};

// The test host that keeps the look-ups it is asked to send.
class TLookupHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    bool SendServerLookup(int32_t group, uint32_t keySum, const std::vector<uint8_t>& message,
                          TLookupServer& sentTo) override {
        std::lock_guard guard(sentLock_);
        sent_.push_back({group, keySum, message});
        sentTo = kServer;
        if (Forward) Forward(message, sentTo);
        return true;
    }
    TLookupIdentity LookupIdentity() override { return {4242, 1, 99}; }
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override {
        if (RealWorkers) return TDownTaskHost::NewServerWorker(task, source);
        return TTestHost::NewServerWorker(task, source);
    }
    bool RealWorkers = false;
    int32_t MaxSeaFileCount() override { return SeaFileCount; }
    int32_t MaxSourceCount() override { return MaxSources; }
    int32_t MaxSources = 20;
    int32_t MaxPeerCandidates() override { return CandidateCap; }
    int32_t CandidateCap = 256;
    std::vector<TSent> Sent(uint16_t code) {
        std::lock_guard guard(sentLock_);
        std::vector<TSent> out;
        for (const TSent& s : sent_)
            if (s.Code() == code) out.push_back(s);
        return out;
    }
    std::function<void(const std::vector<uint8_t>&, TLookupServer&)> Forward;
    int32_t SeaFileCount = 10;

private:
    std::mutex sentLock_;
    std::vector<TSent> sent_;
};

TSHA1Digest digest(uint8_t fill) {
    TSHA1Digest d{};
    d.fill(fill);
    return d;
}

class DownTaskDiscovery : public ::testing::Test {
protected:
    DownTaskDiscovery() : host(dir.File("Data/DownTask.lst")) { host.ManualWorkers = true; }

    std::shared_ptr<TDownTask> make(int64_t size, TSHA1Digest content = {}, bool files = true) {
        resetClock();
        TDownTaskParam p;
        p.FileSize = size;
        p.BrenmoorHash = content;
        p.TaskType = 1;
        p.CheckFile = 1;
        p.FileName = "d.bin";
        p.DestFileName = dir.File("d.bin");
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = "http://User:Secret@Example.COM/Files/d.bin";
        std::string error;
        auto task = TDownTask::Create(host, "", p, &error);
        EXPECT_TRUE(task) << error;
        task->SetTickSource([this] { return now.load(); });
        if (files) {
            EXPECT_TRUE(task->CreateFiles());
        }
        return task;
    }
    static TP2SSourceInfo info(const std::string& url, uint8_t direct = 1, uint8_t resume = 1) {
        TP2SSourceInfo i;
        i.Url = i.EffectiveUrl = url;
        i.Resume = resume;
        i.Origin = direct;
        return i;
    }

    // A task notes the real time when it is made: its clock starts a little after that.
    void resetClock() { now = GetTickCount() + 1000; }

    TempFolder dir;
    TLookupHost host;
    std::atomic<uint32_t> now{0};
};

// No answer from the group-1 server: four sends 10 s apart, then a pause of 120 s.
TEST_F(DownTaskDiscovery, UnansweredPeerLookupIsSentFourTimesThenPauses) {
    auto task = make(3 << 20, digest(0x11));
    for (int second = 0; second < 200; ++second) {
        task->ManagePeerSources();
        now += 1000;
        if (second == 100) {
            EXPECT_EQ(host.Sent(CMD_FIND_PEERS).size(), 4u);
        }
    }
    const auto sent = host.Sent(CMD_FIND_PEERS);
    ASSERT_EQ(sent.size(), 5u);  // the fifth after the pause
    TFindPeers m;
    ASSERT_TRUE(DecodeFindPeers(sent[0].Message.data(), int64_t(sent[0].Message.size()), m));
    EXPECT_EQ(m.Hash, digest(0x11));
    EXPECT_EQ(m.UserId, 4242u);
    EXPECT_EQ(sent[0].Group, 1);
    EXPECT_EQ(sent[0].KeySum, 20u * 0x11);
    // Without a content hash nothing goes out.
    auto unknown = make(3 << 20, {}, false);
    unknown->ManagePeerSources();
    EXPECT_EQ(host.Sent(CMD_FIND_PEERS).size(), 5u);
}

// A source found without a size (a stream with no length) is not asked again at once for ever: the task
// waits with the reason until the resolve spacing has passed, and fails after a few such answers.
TEST_F(DownTaskDiscovery, ASourceWithoutASizeWaitsWithTheReasonAndFailsAfterAFewAnswers) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "stream.bin", 5000);
    resetClock();
    TDownTaskParam p;
    p.TaskType = 1;
    p.FileName = "stream.bin";
    p.DestFileName = dir.File("stream.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = nginx.Url("/chunked/stream.bin");
    std::string error;
    auto task = TDownTask::Create(host, "", p, &error);
    ASSERT_TRUE(task) << error;
    task->SetTickSource([this] { return now.load(); });
    constexpr int kAnswers = 6;
    for (int answer = 1; answer <= kAnswers; ++answer) {
        SCOPED_TRACE(answer);
        task->Start();  // as the scheduler starts a waiting task that is due
        ASSERT_TRUE(task->BeginResolveIfDue(TTaskManager::kResolveRetryMs));
        ASSERT_TRUE(host.RunMainLoopUntil([&] { return !task->Resolving(); }));
        EXPECT_NE(task->FailReason().find("how large"), std::string::npos) << task->FailReason();
        if (answer == kAnswers) break;
        ASSERT_EQ(task->State(), tsWaiting);
        EXPECT_FALSE(task->WaitingDue());
        now += TDownTask::kNoSizeRetryMs - 1000;
        EXPECT_FALSE(task->WaitingDue());
        now += 1000;
        EXPECT_TRUE(task->WaitingDue());
    }
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_FALSE(task->FilesCreated());
}

// URL look-up: sent again after 5 s, after two in a row the next waits 60 s; an answer counts whatever
// its count, and only addresses it names (up to 100) become pending infos.
TEST_F(DownTaskDiscovery, UrlLookupRetriesAndItsAnswers) {
    auto task = make(3 << 20, digest(0x22));
    for (int i = 0; i < 20; ++i) {
        task->ManageServerSources();
        now += 1000;
    }
    // Sent at 0 s, again after 5 s; after the second the next waits a minute.
    EXPECT_EQ(host.Sent(CMD_FIND_URLS).size(), 2u);
    EXPECT_EQ(host.Sent(CMD_FIND_URLS)[0].Group, 3);
    for (int i = 0; i < 70; ++i) {
        task->ManageServerSources();
        now += 1000;
    }
    EXPECT_GE(host.Sent(CMD_FIND_URLS).size(), 3u);

    // Answers of 0 and 101 addresses: answered, nothing added.
    for (int count : {0, 101}) {
        TFindUrlsReply reply;
        reply.Hash = digest(0x22);
        for (int i = 0; i < count; ++i)
            reply.Urls.push_back({"http://127.0.0.1/m" + std::to_string(i), ""});
        task->TakeUrls(reply, kServer);
        EXPECT_TRUE(task->SourceSearch().UrlAnswered) << count;
        EXPECT_EQ(task->PendingInfoCount(), 0u) << count;
    }
    TFindUrlsReply reply;
    reply.Hash = digest(0x22);
    reply.Urls = {
        {"http://127.0.0.1/a", "http://ref/"}, {"sorrel://file|x", ""}, {"", ""}, {"http://127.0.0.1/b", ""}};
    task->TakeUrls(reply, kServer);
    ASSERT_EQ(task->PendingInfoCount(), 1u);  // stops at the empty address; the own link is never a source
    EXPECT_EQ(task->PendingInfos()[0].Referer, "http://ref/");
    EXPECT_EQ(task->PendingInfos()[0].Origin, 0);
}

// Answers count only from the server the look-up went to: another address or port changes nothing.
TEST_F(DownTaskDiscovery, AnswersFromAnotherServerChangeNothing) {
    auto task = make(3 << 20, digest(0x33));
    task->FindPeers();
    task->FindUrls();
    task->RequestSegmentHashes();
    const std::vector<TLookupServer> strangers{{kServer.Ip, uint16_t(kServer.Port + 1)},
                                               {htonl(0x7F00000A), kServer.Port}};
    for (const TLookupServer& from : strangers) {
        TFindPeersReply peers;
        peers.Hash = digest(0x33);
        TPeerEntry peer;
        peer.UserId = 5;
        peer.OutsideIp = htonl(0x7F000002);
        peer.OutsidePort = 6000;
        peers.Peers.push_back(peer);
        task->TakePeers(peers, from);
        task->TakeUrls(TFindUrlsReply{digest(0x33), {{"http://127.0.0.1/x", ""}}}, from);
        TSegmentHashes hashes;
        hashes.Hash = digest(0x33);
        hashes.FileSize = 3 << 20;
        hashes.First = 0;
        hashes.Last = 5;
        hashes.Segments = 6;
        hashes.Hashes.assign(6, digest(0x44));
        task->TakeSegmentHashes(hashes, from);
    }
    EXPECT_TRUE(task->Candidates().empty());
    EXPECT_EQ(task->PendingInfoCount(), 0u);
    EXPECT_FALSE(task->SourceSearch().UrlAnswered);
    EXPECT_TRUE(task->SourceSearch().PeerWaiting);
    EXPECT_FALSE(task->Storage().ServerHashesSupplied);
    // The by-URL answer, for a task without a content hash.
    auto byUrl = make(0, {}, false);
    byUrl->FindFileByUrl();
    const auto sent = host.Sent(CMD_FIND_FILE_BY_URL);
    ASSERT_EQ(sent.size(), 1u);
    TFindFileByUrl answer;
    std::copy(sent[0].Message.begin() + 4, sent[0].Message.begin() + 24, answer.Key.begin());
    answer.FileSize = 777;
    answer.ContentHash = digest(0x55);
    for (const TLookupServer& from : strangers)
        byUrl->TakeFileByUrlReply(answer, from);
    EXPECT_EQ(byUrl->Record().BrenmoorHash, TSHA1Digest{});
    // From the right server it counts, and a peer look-up goes out at once.
    byUrl->TakeFileByUrlReply(answer, kServer);
    EXPECT_EQ(byUrl->Record().BrenmoorHash, digest(0x55));
    EXPECT_EQ(byUrl->Record().FileSize, 777);
    EXPECT_EQ(host.Sent(CMD_FIND_PEERS).back().KeySum, 20u * 0x55);
    task->TakeUrls(TFindUrlsReply{digest(0x33), {{"http://127.0.0.1/x", ""}}}, kServer);
    EXPECT_EQ(task->PendingInfoCount(), 1u);
}

// The by-URL key is the SHA-1 of the address in lower case, without its user name and password.
TEST_F(DownTaskDiscovery, ByUrlKeyCarriesNoCredentials) {
    auto task = make(0, {}, false);
    task->FindFileByUrl();
    task->FindFileByUrl();  // sent once
    const auto sent = host.Sent(CMD_FIND_FILE_BY_URL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Group, 2);
    TSHA1Digest key{};
    SHA1OfText("http://example.com/files/d.bin", key);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), sent[0].Message.begin() + 4));
    const std::string wire(sent[0].Message.begin(), sent[0].Message.end());
    EXPECT_EQ(wire.find("ecret"), std::string::npos);
}

// Segment hashes: the first run without an expected hash is asked, at most six times and 10 s apart;
// the answer fills it.
TEST_F(DownTaskDiscovery, SegmentHashesAreAskedForTheFirstRunWithoutOne) {
    auto task = make(12 * kSeg, digest(0x66));  // twelve segments
    // CreateFiles asked once already.
    ASSERT_EQ(host.Sent(CMD_GET_SEGMENT_HASHES).size(), 1u);
    task->RequestSegmentHashes();
    EXPECT_EQ(host.Sent(CMD_GET_SEGMENT_HASHES).size(), 1u);  // within 10 s
    TSegmentHashes answer;
    answer.Hash = digest(0x66);
    answer.FileSize = 12 * kSeg;
    answer.First = 0;
    answer.Last = 2;
    answer.Segments = 12;
    answer.Hashes.assign(3, digest(0x77));
    task->TakeSegmentHashes(answer, kServer);
    now += 10001;
    task->RequestSegmentHashes();
    const auto sent = host.Sent(CMD_GET_SEGMENT_HASHES);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].Message[32], 3);   // first
    EXPECT_EQ(sent[1].Message[36], 11);  // last
    EXPECT_EQ(sent[1].Group, 5);
    // An answer for another number of segments is ignored; the right one completes the set.
    answer.First = 3;
    answer.Last = 11;
    answer.Hashes.assign(9, digest(0x78));
    answer.Segments = 13;
    task->TakeSegmentHashes(answer, kServer);
    EXPECT_FALSE(task->Storage().ServerHashesSupplied);
    answer.Segments = 12;
    // An answer 20 bytes short does not decode at all.
    TBytes wire = EncodeSegmentHashes(answer);
    TSegmentHashes decoded;
    EXPECT_FALSE(DecodeSegmentHashes(wire.data(), int64_t(wire.size()) - 20, decoded));
    ASSERT_TRUE(DecodeSegmentHashes(wire.data(), int64_t(wire.size()), decoded));
    task->TakeSegmentHashes(decoded, kServer);
    EXPECT_TRUE(task->Storage().ServerHashesSupplied);
    EXPECT_EQ(task->Storage().Segment(11).ExpectedHash, digest(0x78));
    for (int i = 0; i < 10; ++i) {
        now += 10001;
        task->RequestSegmentHashes();
    }
    EXPECT_EQ(host.Sent(CMD_GET_SEGMENT_HASHES).size(), 2u);
}

// Pending infos: at most 31 wait (the 32nd is refused, the first ones stay); the own link, pick codes
// and duplicates (any case) are never added.
TEST_F(DownTaskDiscovery, AtMost31InfosWaitAndTheFirstOnesStay) {
    auto task = make(3 << 20);
    task->AddSourceInfo(info("sorrel://file|a|1|x"), true);
    task->AddSourceInfo(info(""), true);
    for (int i = 0; i < 40; ++i)
        task->AddSourceInfo(info("http://127.0.0.1/m" + std::to_string(i)), true);
    task->AddSourceInfo(info("HTTP://127.0.0.1/M0"), true);
    const auto infos = task->PendingInfos();
    ASSERT_EQ(infos.size(), 31u);
    EXPECT_EQ(infos.back().Url, "http://127.0.0.1/m0");
    EXPECT_EQ(infos.front().Url, "http://127.0.0.1/m30");
}

// Workers: a further one on an address starts a second after the last; at most 5 and never more than
// segments; two at most on the net-disk's download hosts; and the start-up sequence as the step runs it.
TEST_F(DownTaskDiscovery, WorkerLimits) {
    {
        SCOPED_TRACE("four segments, four addresses");
        auto task = make(4 * kSeg);
        for (int i = 0; i < 6; ++i)
            task->AddSourceInfo(info("http://127.0.0.1/f" + std::to_string(i)), true);
        for (int step = 0; step < 10; ++step) {
            task->ManageSources();
            now += 1000;
        }
        EXPECT_EQ(task->ServerSourceCount(), 4u);
    }
    {
        SCOPED_TRACE("one address, many segments");
        auto task = make(20 * kSeg);
        task->AddSourceInfo(info("http://127.0.0.1/one"), true);
        task->ManageSources();
        EXPECT_EQ(task->ServerSourceCount(), 1u);
        now += 500;
        task->ManageSources();
        EXPECT_EQ(task->ServerSourceCount(), 1u);  // not within a second
        now += 600;
        task->ManageSources();
        EXPECT_EQ(task->ServerSourceCount(), 2u);
        for (int step = 0; step < 5; ++step) {
            now += 1100;
            task->ManageSources();
        }
        EXPECT_EQ(task->ServerSourceCount(), 5u);  // a second apart, five at most
    }
    {
        SCOPED_TRACE("net-disk download host");
        const TNetDiskHosts saved = NetDiskHosts();
        TNetDiskHosts hosts = saved;
        hosts.DownloadDomain = "dl.example.test";
        SetNetDiskHosts(hosts);
        auto task = make(20 * kSeg);
        task->AddSourceInfo(info("http://node1.dl.example.test/f"), true);
        task->AddSourceInfo(info("http://127.0.0.1/plain"), true);
        for (int step = 0; step < 10; ++step) {
            now += 1100;
            task->ManageSources();
        }
        // Two on the download host, three on the other address; the download host's info is not
        // taken again.
        EXPECT_EQ(task->ServerSourceCount(), 5u);
        for (const TP2SSourceInfo& pending : task->PendingInfos())
            EXPECT_EQ(pending.Url, "http://127.0.0.1/plain");
        SetNetDiskHosts(saved);
    }
    {
        SCOPED_TRACE("update package");
        auto task = make(20 * kSeg);
        task->Storage().Param.DownType = 1;
        task->AddSourceInfo(info("http://127.0.0.1/u1"), true);
        task->AddSourceInfo(info("http://127.0.0.1/u2"), true);
        for (int step = 0; step < 5; ++step) {
            now += 1100;
            task->ManageSources();
        }
        EXPECT_EQ(task->ServerSourceCount(), 1u);
    }
}

// A source without ranges, found while the task has progress and no other source, starts from zero.
TEST_F(DownTaskDiscovery, SourceWithoutRangesResetsProgress) {
    auto task = make(3 * kSeg);
    task->StartServerSource(info("http://127.0.0.1/seed"));
    ASSERT_EQ(task->ServerSourceCount(), 1u);
    std::vector<uint8_t> bytes(8192, 1);
    ASSERT_EQ(task->TakeServerData(*host.LastWorker, bytes.data(), nullptr, 8192, 0), 8192);
    EXPECT_EQ(task->DoneBytes(), 8192);
    task->Stop();
    task->Start();
    ASSERT_EQ(task->ServerSourceCount(), 0u);
    task->Move(TTaskEvent::Seek);
    task->StartServerSource(info("http://127.0.0.1/noranges", 1, 0));
    EXPECT_EQ(task->DoneBytes(), 0);
    EXPECT_EQ(task->ServerSourceCount(), 1u);
}

// A source without ranges whose connection keeps breaking is read again from its start at once (a
// second apart), three times, and then the task fails with the reason: the service's own restart between
// (after a stall) does not renew that count, as it once did, which kept such a task going for ever. A
// person's start does.
TEST_F(DownTaskDiscovery, ASourceWithoutRangesThatKeepsBreakingFailsAfterThreeReadsAgain) {
    auto task = make(3 * kSeg);
    const auto run = [&](int steps) {
        int reads = 0;
        uint32_t lastId = 0;
        std::vector<uint8_t> bytes(8192, 1);
        for (int step = 0; step < steps && task->State() != tsFailed; ++step) {
            if (task->ServerSourceCount() == 1 && host.LastWorker->SourceId() != lastId) {
                // A new read: some data, then its connection breaks.
                ++reads;
                lastId = host.LastWorker->SourceId();
                EXPECT_EQ(task->TakeServerData(*host.LastWorker, bytes.data(), nullptr, 8192, 0), 8192);
                host.LastWorker->Stop();
                if (reads == 2) {
                    // A stall restart (the probe finds the source again) comes between.
                    task->ManageSources();
                    task->Restart();
                    task->StartServerSource(info("http://127.0.0.1/noranges", 1, 0));
                    task->Move(TTaskEvent::Seek);
                }
            }
            now += 1100;
            task->ManageSources();
        }
        return reads;
    };
    task->StartServerSource(info("http://127.0.0.1/noranges", 1, 0));
    EXPECT_EQ(run(40), 4);
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_EQ(task->FailReason(), TDownTask::kWholeCutText);
    EXPECT_EQ(task->ErrorText(), TDownTask::kWholeCutText);

    task->Start();
    task->StartServerSource(info("http://127.0.0.1/noranges", 1, 0));
    task->Move(TTaskEvent::Seek);
    EXPECT_EQ(run(40), 4);
    EXPECT_EQ(task->State(), tsFailed);
}

// A peer whose speed the statistics report; its byte count grows as the test says.
class TFakePeer : public TPeerSource {
public:
    void Stop() override {}
    void FillSpeedRow(TSpeedInfo&) const override {}
};

// A source without data is kept for four 30-second periods and then dropped; one whose worker stopped
// goes at the next step.
TEST_F(DownTaskDiscovery, SilentSourcesAreDroppedAfterFourPeriods) {
    auto task = make(20 * kSeg);
    // A peer keeps delivering, so the task as a whole is not stalled.
    auto peer = std::make_unique<TFakePeer>();
    TFakePeer* fake = peer.get();
    task->AddPeerSource(std::move(peer));
    task->StartServerSource(info("http://127.0.0.1/silent"));
    ASSERT_EQ(task->ServerSourceCount(), 1u);
    // Only this one worker: its info does not wait for more.
    task->Lock();
    task->RemoveSourceInfo("http://127.0.0.1/silent");
    task->Unlock();
    uint32_t dropped = 0;
    for (uint32_t s = 1; s <= 200 && !dropped; ++s) {
        now += 1000;
        fake->Stats.BytesReceived += 1000;
        task->UpdateStatistics();
        task->ManageSources();
        if (task->ServerSourceCount() == 0) dropped = s;
    }
    EXPECT_EQ(dropped, 120u);

    task->StartServerSource(info("http://127.0.0.1/stops"));
    ASSERT_EQ(task->ServerSourceCount(), 1u);
    host.LastWorker->Stop();
    task->ManageSources();
    EXPECT_EQ(task->ServerSourceCount(), 0u);
}

// A full 43-entry answer repeated, as a sender passing as the look-up server would send it: only the
// answer to a pending look-up is taken, no user id twice, and the list stops at its cap.
TEST_F(DownTaskDiscovery, PeerAnswersAreTakenOnlyWhenAskedAndStayBounded) {
    auto task = make(3 << 20, digest(0x35));
    TFindPeersReply reply;
    reply.Hash = digest(0x35);
    auto fill = [&](uint32_t firstId) {
        reply.Peers.clear();
        for (uint32_t i = 0; i < 43; ++i) {
            TPeerEntry peer;
            peer.UserId = firstId + i;
            peer.OutsideIp = htonl(0x7F000002 + i);
            peer.OutsidePort = uint16_t(6000 + i);
            peer.NatType = uint8_t(i % 4);
            reply.Peers.push_back(peer);
        }
    };
    fill(100);
    // No look-up sent yet: the answer is nobody's.
    task->TakePeers(reply, kServer);
    EXPECT_TRUE(task->Candidates().empty());
    task->FindPeers();
    for (int i = 0; i < 1000; ++i)
        task->TakePeers(reply, kServer);
    std::vector<TPeerEntry> kept = task->Candidates();
    ASSERT_EQ(kept.size(), 43u);
    // Peers that need no relay go to the front of the list, the others to its end.
    EXPECT_LE(kept.front().NatType, 1);
    EXPECT_GE(kept.back().NatType, 2);
    EXPECT_FALSE(task->SourceSearch().PeerWaiting);
    // The same peers again in a later answer add nothing; new ones stop at the cap.
    host.CandidateCap = 60;
    task->FindPeers();
    task->TakePeers(reply, kServer);
    EXPECT_EQ(task->Candidates().size(), 43u);
    fill(1000);
    task->FindPeers();
    task->TakePeers(reply, kServer);
    EXPECT_EQ(task->Candidates().size(), 60u);
    kept = task->Candidates();
    std::set<uint32_t> ids;
    for (const TPeerEntry& p : kept)
        ids.insert(p.UserId);
    EXPECT_EQ(ids.size(), kept.size());
}

// Peers deliver over 200 KB/s while candidates wait: server sources are cut to one, and that one is held
// to half the task's speed.
TEST_F(DownTaskDiscovery, PeersThatCarryTheTaskCutServerSources) {
    auto task = make(20 * kSeg, digest(0x12));
    for (int i = 0; i < 3; ++i) {
        task->StartServerSource(info("http://127.0.0.1/s" + std::to_string(i)));
        now += 1100;
    }
    ASSERT_EQ(task->ServerSourceCount(), 3u);
    auto peer = std::make_unique<TFakePeer>();
    TFakePeer* fake = peer.get();
    task->AddPeerSource(std::move(peer));
    // Every peer slot is taken, so the candidate below keeps waiting.
    host.MaxSources = 1;
    task->FindPeers();
    TFindPeersReply reply;
    reply.Hash = digest(0x12);
    TPeerEntry candidate;
    candidate.UserId = 9;
    candidate.OutsideIp = htonl(0x7F000003);
    candidate.OutsidePort = 6001;
    candidate.NatType = 3;
    reply.Peers = {candidate};
    task->TakePeers(reply, kServer);
    ASSERT_EQ(task->Candidates().size(), 1u);
    // 2 s at 1 MB/s from the peer: its current speed is then about 500 KB/s.
    task->UpdateStatistics();
    now += 2000;
    fake->Stats.BytesReceived += 1000000;
    task->UpdateStatistics();
    task->ManageSources();
    EXPECT_EQ(task->ServerSourceCount(), 1u);
    // The last one is limited when it carries more than half; here it carries nothing: unlimited stays.
    EXPECT_EQ(task->PeerSourceCount(), 1u);
}

// ---- with the servers stand-in ----

uint32_t loopback(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The URL look-up goes over UDP to the servers stand-in; its answer names two mirrors on nginx and
// lighttpd, which are resolved and fetched by range workers until the file is whole.
TEST(DownTaskDiscoveryStandin, MirrorsFromTheUrlLookupFinishTheFile) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 3 * 1048576 + 4321;
    test::NginxServer nginx;
    test::LighttpdServer lighttpd;
    test::WritePatternFile(nginx.www() / "m.bin", uint64_t(size));
    test::WritePatternFile(lighttpd.www() / "m.bin", uint64_t(size));
    TSHA1Digest content{};
    ASSERT_TRUE(
        CalcFileSegmentedHash((nginx.www() / "m.bin").string(), content, nullptr, nullptr, true, nullptr));

    TFindUrlsReply mirrors;
    mirrors.Hash = content;
    mirrors.Urls = {{nginx.Url("/files/m.bin"), ""}, {lighttpd.Url("/files/m.bin"), ""}};
    TempFolder conf;
    std::ofstream(conf.File("servers.ini"))
        << "[cmd.22]\nReply=" << hex(EncodeFindUrlsReply(mirrors)) << "\n";
    test::TStandinProcess servers(
        SORREL_STANDIN_SERVERS,
        {"--port", "0", "--config", conf.File("servers.ini"), "--log", conf.File("servers.log")});

    TempFolder dir;
    TLookupHost host(dir.File("Data/DownTask.lst"));
    host.RealWorkers = true;
    std::shared_ptr<TDownTask> task;
    std::mutex taskLock;
    TUDPClient udp;
    udp.SetDefaultPort(test::FreePort());
    udp.WorkThreadCount = 2;
    udp.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& d) {
        TFindUrlsReply reply;
        if (!DecodeFindUrlsReply(d.Body, d.BodyLength, reply)) return;
        std::lock_guard guard(taskLock);
        if (task) task->TakeUrls(reply, TLookupServer{d.PeerIP, d.PeerPort});
    };
    udp.SetActive(true);
    host.Forward = [&](const std::vector<uint8_t>& message, TLookupServer& sentTo) {
        sentTo = {loopback("127.0.0.1"), servers.Port};
        udp.SendData(sentTo.Ip, sentTo.Port, message.data(), int32_t(message.size()));
    };

    TDownTaskParam p;
    p.FileSize = size;
    p.BrenmoorHash = content;
    p.TaskType = 0;
    p.FileName = "m.bin";
    p.DestFileName = dir.File("m.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = "sorrel://file|m.bin";
    {
        std::lock_guard guard(taskLock);
        task = TDownTask::Create(host, "", p);
    }
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->CreateFiles());
    ASSERT_TRUE(host.RunMainLoopUntil(
        [&] {
            if (!host.Finished().empty()) return true;
            task->ManageSources();
            return false;
        },
        30000))
        << int(task->State()) << " " << task->ErrorText() << " pending " << task->PendingInfoCount()
        << " answered " << task->SourceSearch().UrlAnswered << " sources " << task->ServerSourceCount()
        << " resolvers " << task->ResolverCount() << " sent " << host.Sent(CMD_FIND_URLS).size() << "\n"
        << test::ReadFile(conf.File("servers.log"));
    task->WaitForFinish();
    EXPECT_EQ(host.Sent(CMD_FIND_URLS).size(), 1u);
    EXPECT_TRUE(task->SourceSearch().UrlAnswered);
    EXPECT_TRUE(test::ReadFile(dir.File("m.bin")) == test::ReadFile(nginx.www() / "m.bin"));
    udp.SetActive(false);
    std::lock_guard guard(taskLock);
    task.reset();
}

}  // namespace
}  // namespace sorrel
