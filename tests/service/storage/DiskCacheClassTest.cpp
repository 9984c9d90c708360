#include "service/storage/DiskCacheClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "tests/service/FaultStream.h"
#include "tests/support/TestEnv.h"

namespace sorrel {
namespace {

using test::TFaultStream;
using TRun = std::pair<int64_t, int64_t>;  // length, position

// Deterministic content: byte i of the file is a function of i, so misplaced bytes show.
uint8_t patternByte(int64_t i) {
    return uint8_t((i * 131 + (i >> 10) * 7) & 0xFF);
}

std::vector<uint8_t> pattern(int64_t position, int64_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i)
        out[size_t(i)] = patternByte(position + i);
    return out;
}

void addPiece(TWriteCache& cache, int64_t position, int64_t length, int32_t key = 0) {
    const std::vector<uint8_t> bytes = pattern(position, length);
    ASSERT_TRUE(cache.Add(bytes.data(), length, key, position));
}

bool holdsPattern(const std::vector<uint8_t>& bytes, int64_t position, int64_t length) {
    for (int64_t i = position; i < position + length; ++i)
        if (bytes[size_t(i)] != patternByte(i)) return false;
    return true;
}

struct Recorder {
    std::mutex lock;
    std::vector<TRun> runs;
    TWriteCache::TWrittenEvent Event() {
        return [this](TDataStream*, int64_t length, int64_t position) {
            std::lock_guard g(lock);
            runs.emplace_back(length, position);
        };
    }
};

TEST(WriteCache, JoinsAdjacentPiecesIntoSortedRunsOfAtMost256KiB) {
    struct Case {
        const char* name;
        std::vector<int64_t> positions;  // 1 KB pieces, added in this order
        std::vector<TRun> runs;
    };
    std::vector<int64_t> reverse(8), forward300(300), gapped = {0, 1024, 4096, 5120, 2048};
    for (int i = 0; i < 8; ++i)
        reverse[size_t(i)] = (7 - i) * 1024;
    for (int i = 0; i < 300; ++i)
        forward300[size_t(i)] = i * 1024;
    const Case cases[] = {
        {"reverse order is one run", reverse, {{8192, 0}}},
        {"300 pieces are 256 KiB then 44 KiB", forward300, {{262144, 0}, {45056, 262144}}},
        {"a gap splits runs", gapped, {{3072, 0}, {2048, 4096}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFaultStream stream(400 * 1024);
        Recorder written;
        std::mutex dataLock;
        TWriteCache cache(&stream, written.Event(), &dataLock);
        cache.SetRunPause(std::chrono::microseconds(0));
        for (int64_t p : c.positions)
            addPiece(cache, p, 1024);
        EXPECT_EQ(cache.Pending(), int64_t(c.positions.size()) * 1024);
        EXPECT_TRUE(cache.Flush(-1));
        EXPECT_EQ(cache.Pending(), 0);
        EXPECT_EQ(written.runs, c.runs);
        EXPECT_EQ(stream.Calls(), int(c.runs.size()));
        const std::vector<uint8_t> bytes = stream.Bytes();
        for (int64_t p : c.positions)
            EXPECT_TRUE(holdsPattern(bytes, p, 1024)) << p;
    }
}

TEST(WriteCache, FlushByKeyTakesOnlyThatSegmentAndUnknownKeyWritesNothing) {
    TFaultStream stream(16384);
    Recorder written;
    TWriteCache cache(&stream, written.Event(), nullptr);
    addPiece(cache, 0, 1024, 0);
    addPiece(cache, 8192, 1024, 1);
    addPiece(cache, 1024, 1024, 0);

    EXPECT_TRUE(cache.Flush(7));
    EXPECT_EQ(stream.Calls(), 0);
    EXPECT_EQ(cache.Pending(), 3072);

    EXPECT_TRUE(cache.Flush(0));
    EXPECT_EQ(written.runs, (std::vector<TRun>{{2048, 0}}));
    EXPECT_EQ(cache.Pending(), 1024);
}

TEST(WriteCache, LaterPieceForTheSameBytesWins) {
    TFaultStream stream(4096);
    TWriteCache cache(&stream, nullptr, nullptr);
    const std::vector<uint8_t> first(1024, 0xAA), second(1024, 0xBB);
    ASSERT_TRUE(cache.Add(first.data(), 1024, 0, 1024));
    ASSERT_TRUE(cache.Add(second.data(), 1024, 0, 1024));
    ASSERT_TRUE(cache.Flush(-1));
    EXPECT_EQ(stream.Bytes()[1024], 0xBB);
    EXPECT_EQ(stream.Bytes()[2047], 0xBB);
}

TEST(WriteCache, ShortWritesAreCompletedBeforeTheRunCountsAsWritten) {
    TFaultStream stream(300 * 1024);
    stream.SetShortWrites(1000);
    Recorder written;
    TWriteCache cache(&stream, written.Event(), nullptr);
    cache.SetRunPause(std::chrono::microseconds(0));
    for (int i = 0; i < 300; ++i)
        addPiece(cache, i * 1024, 1024);
    ASSERT_TRUE(cache.Flush(-1));
    EXPECT_EQ(written.runs, (std::vector<TRun>{{262144, 0}, {45056, 262144}}));
    EXPECT_TRUE(holdsPattern(stream.Bytes(), 0, 300 * 1024));
}

TEST(WriteCache, FailedRunsAreNeverReportedAndStayUntilTheyAreWritten) {
    struct Case {
        const char* name;
        int error;  // 0: the stream writes nothing and gives no reason
    };
    for (const Case& c : {Case{"EIO", EIO}, Case{"ENOSPC", ENOSPC}, Case{"zero count", 0}}) {
        SCOPED_TRACE(c.name);
        TFaultStream stream(64 * 1024);
        Recorder written;
        TWriteCache cache(&stream, written.Event(), nullptr);
        std::vector<int> errors;
        cache.OnWriteError = [&](int e) { errors.push_back(e); };
        // Two runs: [0, 4 KiB) fails, [16 KiB, 20 KiB) is written.
        for (int i = 0; i < 4; ++i) {
            addPiece(cache, i * 1024, 1024, 0);
            addPiece(cache, 16384 + i * 1024, 1024, 1);
        }
        stream.FailRange(0, 4096, c.error);

        EXPECT_FALSE(cache.Flush(-1));
        EXPECT_EQ(written.runs, (std::vector<TRun>{{4096, 16384}}));
        EXPECT_EQ(cache.Pending(), 4096);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.error == 0 ? ENOSPC : c.error);
        EXPECT_FALSE(cache.Flush(0));  // the segment flush before hashing fails too

        // A cache that cannot write refuses more data instead of piling it up.
        const std::vector<uint8_t> more = pattern(8192, 1024);
        EXPECT_FALSE(cache.Add(more.data(), 1024, 0, 8192));
        EXPECT_EQ(cache.Pending(), 4096);

        stream.Heal();
        EXPECT_TRUE(cache.Add(more.data(), 1024, 0, 8192));  // retries the held pieces first
        EXPECT_FALSE(cache.HasWriteError());
        EXPECT_TRUE(cache.Flush(-1));
        EXPECT_EQ(cache.Pending(), 0);
        const std::vector<uint8_t> bytes = stream.Bytes();
        EXPECT_TRUE(holdsPattern(bytes, 0, 4096));
        EXPECT_TRUE(holdsPattern(bytes, 8192, 1024));
        EXPECT_TRUE(holdsPattern(bytes, 16384, 4096));
    }
}

TEST(WriteCache, SegmentFlushWaitsForAWholeFlushAlreadyWritingItsPieces) {
    TFaultStream stream(8192);
    TWriteCache cache(&stream, nullptr, nullptr);
    addPiece(cache, 0, 1024, 3);
    stream.CloseGate();
    std::jthread whole([&] { EXPECT_TRUE(cache.Flush(-1)); });
    stream.WaitEntered();  // the whole flush holds segment 3's piece, not yet written

    std::atomic<bool> segmentDone{false};
    bool writtenWhenDone = false;
    std::jthread segment([&] {
        EXPECT_TRUE(cache.Flush(3));
        writtenWhenDone = holdsPattern(stream.Bytes(), 0, 1024);
        segmentDone = true;
    });
    // Give a wrong implementation the chance to return before the data is on the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(segmentDone.load());
    stream.OpenGate();
    whole.join();
    segment.join();
    EXPECT_TRUE(writtenWhenDone);
}

// Slices of shared receive buffers are written from where they lie: side by side in one buffer they
// make one run with the slices of another buffer that follow in the file; the run event sees the nodes
// in file order, and once written the buffers go back to the pool.
TEST(WriteCache, SharedSlicesAreWrittenWhereTheyLieAndTheirBuffersComeBack) {
    std::shared_ptr<TReceiveBuffers> buffers = TReceiveBuffers::Create(1 << 20);
    TReceiveBuffer first = buffers->Take(nullptr);
    TReceiveBuffer second = buffers->Take(nullptr);
    const std::vector<uint8_t> a = pattern(0, 65536);
    const std::vector<uint8_t> b = pattern(65536, 32768);
    std::memcpy(first.get(), a.data(), a.size());
    std::memcpy(second.get(), b.data(), b.size());
    TFaultStream stream(1 << 20);
    Recorder written;
    std::mutex dataLock;
    TWriteCache cache(&stream, written.Event(), &dataLock);
    std::vector<int64_t> seen;
    cache.OnRunWritten = [&](int64_t position, const TDataNode* nodes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            seen.push_back(nodes[i].Position);
            EXPECT_EQ(nodes[i].Position, position);
            position += nodes[i].Length;
        }
    };
    // Out of order, the second buffer first; the first buffer in two slices.
    TDataNode tail = TWriteCache::ShareNode(second, second.get(), 32768);
    tail.Position = 65536;
    ASSERT_TRUE(cache.AddNode(std::move(tail)));
    for (const auto& [from, length] : {std::pair<int64_t, int64_t>{16384, 49152}, {0, 16384}}) {
        TDataNode node = TWriteCache::ShareNode(first, first.get() + from, length);
        node.Position = from;
        ASSERT_TRUE(cache.AddNode(std::move(node)));
    }
    first.reset();
    second.reset();
    EXPECT_EQ(buffers->InUse(), 2);
    ASSERT_TRUE(cache.Flush(-1));
    EXPECT_EQ(written.runs, (std::vector<TRun>{{98304, 0}}));
    EXPECT_EQ(stream.Calls(), 1);
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 16384, 65536}));
    EXPECT_TRUE(holdsPattern(stream.Bytes(), 0, 98304));
    EXPECT_EQ(buffers->InUse(), 0);
}

TEST(WriteCacheMsg, LimitIsClampedTo8To64MiB) {
    TWriteCacheMsg registry;
    EXPECT_EQ(registry.Limit(), 32);
    for (auto [given, kept] : {std::pair{100, 64}, {1, 8}, {8, 8}, {64, 64}, {-5, 8}, {40, 40}}) {
        registry.SetLimit(given);
        EXPECT_EQ(registry.Limit(), kept) << given;
    }
}

TEST(WriteCacheMsg, CheckWritesTheLargestCacheWholeWhileOverTheLimit) {
    TFaultStream big(40 << 20), small(1 << 20);
    std::mutex bigLock, smallLock;
    TWriteCacheMsg registry;  // declared after the streams: it writes into them when it ends
    registry.SetLimit(64);    // no adder pays for its own pieces while filling
    registry.SetRunPause(std::chrono::microseconds(0));
    TWriteCache* bigCache = registry.GetCache(&big, &bigLock, nullptr);
    TWriteCache* smallCache = registry.GetCache(&small, &smallLock, nullptr);
    EXPECT_EQ(registry.GetCache(&big, &bigLock, nullptr), bigCache);
    const std::vector<uint8_t> piece(65536, 0x5A);
    for (int64_t p = 0; p < (40 << 20); p += 65536)
        ASSERT_TRUE(bigCache->Add(piece.data(), 65536, int32_t(p >> 21), p));
    ASSERT_TRUE(smallCache->Add(piece.data(), 65536, 0, 0));
    EXPECT_EQ(registry.TotalPending(), (40 << 20) + 65536);

    registry.CheckLimit();  // 64 MiB: under the limit, nothing happens
    EXPECT_EQ(bigCache->Pending(), 40 << 20);

    registry.SetLimit(32);
    registry.CheckLimit();
    EXPECT_EQ(bigCache->Pending(), 0);
    EXPECT_EQ(smallCache->Pending(), 65536);
    EXPECT_EQ(registry.TotalPending(), 65536);
    EXPECT_EQ(big.Bytes()[(40 << 20) - 1], 0x5A);

    EXPECT_TRUE(registry.RemoveCache(&small));  // removal writes what is left
    EXPECT_EQ(small.Bytes()[0], 0x5A);
    EXPECT_EQ(registry.TotalPending(), 0);
}

TEST(WriteCacheMsg, AddingPastTheLimitWakesTheFlusherAtOnce) {
    TFaultStream stream(9 << 20);
    std::mutex dataLock;
    std::mutex m;
    std::condition_variable cv;
    int64_t writtenBytes = 0;
    TWriteCacheMsg registry;  // enabled, 60 s interval: only a wake-up can write within the test
    registry.SetLimit(8);
    registry.SetRunPause(std::chrono::microseconds(0));
    TWriteCache* cache = registry.GetCache(&stream, &dataLock, [&](TDataStream*, int64_t length, int64_t) {
        std::lock_guard g(m);
        writtenBytes += length;
        cv.notify_all();
    });
    const std::vector<uint8_t> piece(65536, 1);
    for (int64_t p = 0; p < (9 << 20); p += 65536)
        ASSERT_TRUE(cache->Add(piece.data(), 65536, 0, p));
    std::unique_lock g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return writtenBytes >= (8 << 20); }));
}

TEST(WriteCacheMsg, MemoryStaysBoundedWhenIntakeOutrunsTheFlusher) {
    TFaultStream stream(64 << 20);
    TWriteCacheMsg registry;
    registry.SetEnabled(false);  // the worst case: no flusher at all
    registry.SetLimit(8);
    registry.SetRunPause(std::chrono::microseconds(0));
    TWriteCache* cache = registry.GetCache(&stream, nullptr, nullptr);
    const std::vector<uint8_t> piece(1024, 7);
    int64_t peak = 0;
    for (int64_t p = 0; p < (64 << 20); p += 1024) {
        ASSERT_TRUE(cache->Add(piece.data(), 1024, 0, p));
        peak = std::max(peak, registry.TotalPending());
    }
    EXPECT_LE(peak, 2 * registry.LimitBytes());
    EXPECT_TRUE(registry.RemoveCache(&stream));
    EXPECT_EQ(stream.Bytes()[(64 << 20) - 1], 7);
}

// A task adds under its own lock, which commands wait for: such an add never writes, it only leaves the
// write owed, and the adder pays it once it has let the lock go; memory stays bounded all the same.
TEST(WriteCacheMsg, AnAdderUnderALockOwesItsWriteAndPaysItAfter) {
    TFaultStream stream(24 << 20);  // three times the limit
    std::mutex dataLock;
    TWriteCacheMsg registry;
    registry.SetEnabled(false);  // no flusher: only the adder writes
    registry.SetLimit(8);
    registry.SetRunPause(std::chrono::microseconds(0));
    std::atomic<int64_t> written{0};
    TWriteCache* cache = registry.GetCache(&stream, &dataLock,
                                           [&](TDataStream*, int64_t length, int64_t) { written += length; });
    const std::vector<uint8_t> piece(1024, 9);
    int64_t peak = 0;
    int payments = 0;
    for (int64_t p = 0; p < (24 << 20); p += 1024) {
        const int64_t before = written.load();
        ASSERT_TRUE(cache->Add(piece.data(), 1024, 0, p, true));
        ASSERT_EQ(written.load(), before) << "an add under the caller's lock wrote at " << p;
        peak = std::max(peak, registry.TotalPending());
        if (cache->Owed()) {
            cache->PayOwed();
            ++payments;
            EXPECT_FALSE(cache->Owed());
            EXPECT_GT(written.load(), before);
        }
    }
    EXPECT_GT(payments, 0);
    EXPECT_LE(peak, 2 * registry.LimitBytes());
    EXPECT_TRUE(registry.RemoveCache(&stream));
    EXPECT_EQ(stream.Bytes()[(24 << 20) - 1], 9);
}

// No more receive buffers exist than the limit allows: a taker at the limit waits for one to come back,
// and a stopped one gets none.
TEST(ReceiveBuffers, ATakerAtTheLimitWaitsForABufferToComeBack) {
    std::shared_ptr<TReceiveBuffers> buffers = TReceiveBuffers::Create(2 * TReceiveBuffers::kBufferBytes);
    TReceiveBuffer a = buffers->Take(nullptr);
    TReceiveBuffer b = buffers->Take(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(buffers->Short());
    EXPECT_EQ(buffers->Take([] { return true; }), nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    uint8_t* got = nullptr;
    std::thread taker([&] {
        TReceiveBuffer c = buffers->Take(nullptr, [&] {
            std::lock_guard g(m);
            asked = true;
            cv.notify_all();
        });
        got = c.get();
    });
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return asked; }));
    }
    uint8_t* returned = a.get();
    a.reset();
    taker.join();
    EXPECT_EQ(got, returned);
    EXPECT_EQ(buffers->InUse(), 1);
}

// A taker at the limit while every buffer lies in pending pieces: the flusher writes them out and
// the buffers come back, so intake never waits for good.
TEST(WriteCacheMsg, ATakerAtTheBufferLimitGetsOneOncePendingPiecesAreWritten) {
    TFaultStream stream(9 << 20);
    std::mutex dataLock;
    TWriteCacheMsg registry;  // 60 s interval: only a wake-up writes within the test
    registry.SetLimit(8);
    registry.SetRunPause(std::chrono::microseconds(0));
    TWriteCache* cache = registry.GetCache(&stream, &dataLock, nullptr);
    const auto never = [] { return false; };
    const int64_t count = registry.Buffers()->LimitBytes() / TReceiveBuffers::kBufferBytes;
    for (int64_t i = 0; i < count; ++i) {
        TReceiveBuffer buffer = registry.TakeBuffer(never);
        ASSERT_TRUE(buffer);
        const std::vector<uint8_t> bytes = pattern(i * 65536, 65536);
        std::memcpy(buffer.get(), bytes.data(), bytes.size());
        TDataNode node = TWriteCache::ShareNode(buffer, buffer.get(), 65536);
        node.Position = i * 65536;
        ASSERT_TRUE(cache->AddNode(std::move(node)));
    }
    EXPECT_TRUE(registry.TakeBuffer(never));
    EXPECT_TRUE(registry.RemoveCache(&stream));
    EXPECT_TRUE(holdsPattern(stream.Bytes(), 0, count * 65536));
}

// Range workers take buffers and leave them in pending pieces: once a quarter of the receive buffers
// is pending, the next take wakes the flusher and the batch is written, long before the buffers run
// short or the limit is reached, so the readers do not end up waiting for a free buffer.
TEST(WriteCacheMsg, ABatchOfPendingPiecesIsWrittenWithoutWaitingForTheLimit) {
    TFaultStream stream(8 << 20);
    std::mutex dataLock;
    std::mutex m;
    std::condition_variable cv;
    int64_t writtenBytes = 0;
    TWriteCacheMsg registry;  // 60 s interval: only a wake-up writes within the test
    registry.SetLimit(32);
    registry.SetRunPause(std::chrono::microseconds(0));
    TWriteCache* cache = registry.GetCache(&stream, &dataLock, [&](TDataStream*, int64_t length, int64_t) {
        std::lock_guard g(m);
        writtenBytes += length;
        cv.notify_all();
    });
    const auto never = [] { return false; };
    const int64_t batch = registry.Buffers()->LimitBytes() / 4;
    for (int64_t at = 0; at < batch; at += 65536) {
        TReceiveBuffer buffer = registry.TakeBuffer(never);
        ASSERT_TRUE(buffer);
        const std::vector<uint8_t> bytes = pattern(at, 65536);
        std::memcpy(buffer.get(), bytes.data(), bytes.size());
        TDataNode node = TWriteCache::ShareNode(buffer, buffer.get(), 65536);
        node.Position = at;
        ASSERT_TRUE(cache->AddNode(std::move(node)));
    }
    EXPECT_FALSE(registry.Buffers()->Short());
    EXPECT_LT(registry.TotalPending(), registry.LimitBytes());
    EXPECT_TRUE(registry.TakeBuffer(never));
    {
        std::unique_lock g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return writtenBytes >= batch; }));
    }
    EXPECT_TRUE(holdsPattern(stream.Bytes(), 0, batch));
    EXPECT_TRUE(registry.RemoveCache(&stream));
}

TEST(WriteCacheMsg, PiecesFromManyThreadsReachARealFileIntact) {
    test::TempFolder dir;
    const std::string path = dir.File("data");
    constexpr int64_t kSize = 6 << 20;
    {
        int err = 0;
        auto file = TDataFileStream::Create(path, kSize, err);
        ASSERT_TRUE(file) << err;
        TWriteCacheMsg registry;
        registry.SetLimit(8);
        registry.SetRunPause(std::chrono::microseconds(0));
        std::mutex dataLock;
        std::atomic<int64_t> reported{0};
        TWriteCache* cache = registry.GetCache(
            file.get(), &dataLock, [&](TDataStream*, int64_t length, int64_t) { reported += length; });
        // Four threads, each owning every fourth 256 KiB segment, pieces in shuffled order.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::vector<int64_t> blocks;
                for (int64_t b = 0; b < kSize / 1024; ++b)
                    if ((b / 256) % 4 == t) blocks.push_back(b);
                std::shuffle(blocks.begin(), blocks.end(), std::mt19937(unsigned(t)));
                for (int64_t b : blocks) {
                    const std::vector<uint8_t> bytes = pattern(b * 1024, 1024);
                    EXPECT_TRUE(cache->Add(bytes.data(), 1024, int32_t(b / 256), b * 1024));
                    if (b % 997 == 0) {
                        EXPECT_TRUE(cache->Flush(int32_t(b / 256)));
                    }
                }
            });
        }
        for (std::jthread& t : threads)
            t.join();
        EXPECT_TRUE(registry.RemoveCache(file.get()));
        EXPECT_EQ(reported.load(), kSize);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(path, bytes));
    ASSERT_EQ(int64_t(bytes.size()), kSize);
    EXPECT_TRUE(holdsPattern(bytes, 0, kSize));
}

}  // namespace
}  // namespace sorrel
