// Peer sources of a download task on a task clock: how a candidate is queried and when it is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/Tick.h"
#include "service/DownTask.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/service/TempDir.h"

namespace sorrel {
namespace {

struct TSentPeer {
    uint32_t Ip;
    uint16_t Port;
    uint16_t Code;
};

class TPeerHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    bool SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) override {
        Sent.push_back({ip, port, PeerCommandCode(message.data(), int64_t(message.size()))});
        return true;
    }
    TLookupIdentity LookupIdentity() override { return {4242, 1, 99, htonl(0x7F000009), 5000, 1171}; }
    std::vector<TSentPeer> Sent;
};

// A peer behind NAT type 3 is asked through its address and its relay: the short query above client
// version 1152, the relayed one up to it; two unanswered rounds 2.5 s apart, and the third drops it.
TEST(DownTaskPeers, ARelayedPeerIsQueriedInTheFormItsVersionReadsAndDroppedAtTheThirdAttempt) {
    for (const auto& [version, code] : {std::pair<uint16_t, uint16_t>{1153, CMD_QUERY_FILE_SHORT},
                                        std::pair<uint16_t, uint16_t>{1152, CMD_QUERY_FILE_RELAYED}}) {
        SCOPED_TRACE(version);
        test::TTempDir dir;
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
        task->SetState(tsConnecting);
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

}  // namespace
}  // namespace sorrel
