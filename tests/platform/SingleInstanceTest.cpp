/*
 * Tests the single-instance pieces: message framing, where TInstanceMessageReader buffers whatever
 * bytes are fed and yields whole messages or marks the stream failed; claiming a named instance,
 * so only one holder exists at a time; and a client connection that posts messages or sends one
 * and waits for its result. The fixture points XDG_RUNTIME_DIR at a temporary folder, so each test
 * gets its own socket and lock files.
 */
#include "platform/SingleInstance.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

TEST(InstanceFrame, ReadsFramesFedInAnyPieces) {
    // Data holds embedded NUL bytes, so its length must travel in the frame rather than end at the
    // first NUL.
    TInstanceMessage a{0x4A, 1, -2, 3, std::string("s\0o\0", 4), true};
    TInstanceMessage b{0x416, 77, 0, 0, "", false};
    const std::string bytes = EncodeInstanceMessage(a) + EncodeInstanceMessage(b);
    // Pieces of 1 and 3 bytes split fields across Feed calls, while the whole size hands both
    // frames in at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{36}, bytes.size()}) {
        TInstanceMessageReader reader;
        std::vector<TInstanceMessage> got;
        for (size_t i = 0; i < bytes.size(); i += piece) {
            reader.Feed(std::string_view(bytes).substr(i, piece));
            // Next yields nothing until a whole frame is buffered, so draining after every Feed
            // catches each frame that piece completed.
            while (auto m = reader.Next())
                got.push_back(*m);
        }
        ASSERT_EQ(got.size(), 2u) << piece;
        EXPECT_EQ(got[0].Msg, 0x4Au);
        EXPECT_EQ(got[0].LParam, -2);
        EXPECT_EQ(got[0].DwData, 3u);
        EXPECT_EQ(got[0].Data, std::string("s\0o\0", 4));
        EXPECT_TRUE(got[0].WantsResult);
        EXPECT_EQ(got[1].WParam, 77u);
        EXPECT_FALSE(got[1].WantsResult);
        EXPECT_FALSE(reader.Failed());
    }
}

TEST(InstanceFrame, BadMarkAndOversizedPayloadFailTheConnection) {
    std::string bad = EncodeInstanceMessage({});
    bad[0] = 'X';
    std::string big = EncodeInstanceMessage({});
    // Bytes 33 to 36, read little-endian, now give 0x00200000, and the reader must refuse that
    // size rather than wait for the payload.
    big[33] = 0;
    big[34] = 0;
    big[35] = 0x20;  // 2 MiB announced
    big[36] = 0;
    for (const std::string& bytes : {bad, big}) {
        TInstanceMessageReader reader;
        reader.Feed(bytes);
        // Neither input yields a message, and Failed stays set so the caller can drop the
        // connection.
        EXPECT_FALSE(reader.Next().has_value());
        EXPECT_TRUE(reader.Failed());
    }
}

class SingleInstanceTest : public ::testing::Test {
protected:
    test::TempFolder dir;
    // Declared after dir, so it is set once the folder exists and restored before the folder is
    // removed.
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST_F(SingleInstanceTest, SecondClaimFailsUntilTheFirstEnds) {
    auto first = std::make_unique<TSingleInstance>("Probe");
    ASSERT_TRUE(first->Claim());
    EXPECT_GE(first->ListenFd(), 0);
    TSingleInstance second("Probe");
    EXPECT_FALSE(second.Claim());
    // Destroying the holder releases the claim, so the same refused object can claim on its next
    // try.
    first.reset();
    EXPECT_TRUE(second.Claim());
}

TEST_F(SingleInstanceTest, SocketIsPrivateAndCarriesMessagesBothWays) {
    TSingleInstance first("Probe");
    ASSERT_TRUE(first.Claim());
    struct stat info {};
    ASSERT_EQ(stat(first.SocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The listener runs on its own thread because Send blocks until the result frame comes back.
    std::jthread server([fd = first.ListenFd()] {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        int peer = accept(fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(PeerIsSameUser(peer));
        TInstanceMessageReader reader;
        int seen = 0;
        char buffer[256];
        while (seen < 2) {
            ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
            while (auto m = reader.Next()) {
                ++seen;
                if (m->WantsResult) {
                    // The result is the payload size plus 1000, so "abcd" gives 4 + 1000 = 1004,
                    // tying each reply to its own message.
                    const std::string r = EncodeInstanceResult(static_cast<int64_t>(m->Data.size()) + 1000);
                    send(peer, r.data(), r.size(), MSG_NOSIGNAL);
                }
            }
        }
        close(peer);
    });
    TInstanceConnection connection;
    ASSERT_TRUE(connection.Connect("Probe", 2000));
    // Both ends live in this process, so the peer's pid is our own.
    EXPECT_EQ(connection.PeerPid(), getpid());
    EXPECT_TRUE(connection.Post({0x416, 1, 0, 0, "", false}, 2000));
    EXPECT_EQ(connection.Send({0x4A, 0, 0, 0, "abcd", true}, 5000), 1004);
    server.join();
}

TEST_F(SingleInstanceTest, WhatACrashLeavesBehindDoesNotBlockTheNextStart) {
    const std::string path = TSingleInstance::SocketPathFor("Probe");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child claims, reports over the pipe and then pauses, holding the claim until SIGKILL
    // ends it without running destructors.
    if (child == 0) {
        TSingleInstance held("Probe");
        const char claimed = held.Claim() ? 1 : 0;
        (void)!write(ready[1], &claimed, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char claimed = 0;
    // Waits up to 10 s for the child's answer before checking that a second claim is blocked.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(ready[0], &claimed, 1), 1);
    close(ready[0]);
    ASSERT_EQ(claimed, 1);
    TSingleInstance blocked("Probe");
    EXPECT_FALSE(blocked.Claim());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Lock file and socket file are both still there; neither stops the next holder.
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    TSingleInstance next("Probe");
    ASSERT_TRUE(next.Claim());
    TInstanceConnection connection;
    EXPECT_TRUE(connection.Connect("Probe", 1000));
}

TEST_F(SingleInstanceTest, ConnectGivesUpAtItsLimitWhenNobodyListens) {
    TInstanceConnection connection;
    const auto start = std::chrono::steady_clock::now();
    // With nobody listening, Connect must give up near its 200 ms limit; the 3 s bound leaves room
    // for slow machines.
    EXPECT_FALSE(connection.Connect("Nobody", 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace sorrel
