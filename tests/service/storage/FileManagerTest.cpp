#include "service/storage/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"
#include "service/storage/DiskCacheClass.h"
#include "support/PrivateMounts.h"
#include "support/ScopedThreads.h"
#include "tests/support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

uint8_t patternByte(int64_t i) {
    return uint8_t((i * 131 + (i >> 10) * 7 + (i >> 20)) & 0xFF);
}

std::vector<uint8_t> pattern(int64_t position, int64_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i)
        out[size_t(i)] = patternByte(position + i);
    return out;
}

// The download task as the file manager sees it: a recursive lock, a real write cache from a real
// registry, and the cache's written event marking blocks on disk.
class TTestTask : public TStorageOwner {
public:
    explicit TTestTask(TWriteCacheMsg& registry) : registry_(registry) {}
    ~TTestTask() override { Detach(); }

    void Attach(TFileManager& fm) {
        fm_ = &fm;
        stream_ = fm.DataStream();
        cache_ = registry_.GetCache(fm.DataStream(), &fm.DataLock(),
                                    [this](TDataStream*, int64_t length, int64_t position) {
                                        fm_->SetBlocksOnDisk(position, length);
                                    });
        cache_->SetRunPause(std::chrono::microseconds(0));
    }
    void Detach() {
        std::lock_guard g(cacheLock_);
        if (cache_) registry_.RemoveCache(stream_);
        cache_ = nullptr;
    }

    // Takes a downloaded piece the way the task does: into the cache, then the blocks are received.
    void Take(int64_t position, int64_t length) {
        const std::vector<uint8_t> bytes = pattern(position, length);
        TakeBytes(position, bytes);
    }
    void TakeBytes(int64_t position, const std::vector<uint8_t>& bytes) {
        std::lock_guard g(lock_);
        std::lock_guard c(cacheLock_);
        const int32_t first = int32_t(position / kBlockSize);
        ASSERT_TRUE(
            cache_->Add(bytes.data(), int64_t(bytes.size()), fm_->Layout().SegmentOfBlock(first), position));
        const int32_t blocks = int32_t((int64_t(bytes.size()) + kBlockSize - 1) / kBlockSize);
        for (int32_t b = first; b < first + blocks; ++b)
            fm_->SetBlockState(b, TFileManager::kBlockReceived);
    }

    void LockTask() override { lock_.lock(); }
    bool TryLockTask() override { return lock_.try_lock(); }
    void UnlockTask() override { lock_.unlock(); }
    bool UsesWriteCache() override { return true; }
    // The cache has a lock of its own: checks flush while the task may hold its lock.
    bool FlushSegment(int32_t segment) override {
        std::lock_guard g(cacheLock_);
        return !failFlush && (!cache_ || cache_->Flush(segment));
    }
    bool FlushWriteCache() override {
        std::lock_guard g(cacheLock_);
        const bool ok = !cache_ || cache_->Flush(-1);
        if (cache_) registry_.RemoveCache(stream_);
        cache_ = nullptr;
        return ok;
    }
    void StorageFailed(const std::string& text) override {
        std::lock_guard g(lock_);
        std::lock_guard f(failuresLock_);
        failures.push_back(text);
    }
    void SegmentReset(int64_t doneBytes) override {
        ++resets;
        lastDoneBytes = doneBytes;
    }

    std::atomic<bool> failFlush{false};
    std::vector<std::string> failures;
    std::atomic<int> resets{0};
    int64_t lastDoneBytes = -1;

private:
    TWriteCacheMsg& registry_;
    TFileManager* fm_ = nullptr;
    TWriteCache* cache_ = nullptr;
    TDataStream* stream_ = nullptr;
    std::recursive_mutex lock_;
    std::mutex cacheLock_;
    std::mutex failuresLock_;
};

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().string().empty()); }

    void fill(TFileManager& fm, int64_t size) {
        fm.Param.FileSize = size;
        fm.Param.FileName = "file.bin";
        fm.Param.TempFileName = dir.File("file.bin.sd");
        fm.Param.DestFileName = dir.File("file.bin");
        fm.Param.MainUrl = "http://127.0.0.1/file.bin";
        fm.IndexFileName = dir.File("file.bin.sdd");
    }

    // Segment hashes of the pattern, and the content hash over them.
    static std::vector<TSHA1Digest> segmentHashes(const TFileLayout& l) {
        std::vector<TSHA1Digest> hashes;
        for (int32_t s = 0; s < l.Segments; ++s) {
            const std::vector<uint8_t> bytes = pattern(l.SegmentOffset(s), l.SegmentLength(s));
            TSHA1Digest d{};
            SHA1Buffer(bytes.data(), bytes.size(), d);
            hashes.push_back(d);
        }
        return hashes;
    }
    static TSHA1Digest contentHash(const std::vector<TSHA1Digest>& hashes) {
        std::vector<uint8_t> all;
        for (const TSHA1Digest& h : hashes)
            all.insert(all.end(), h.begin(), h.end());
        TSHA1Digest d{};
        SHA1Buffer(all.data(), all.size(), d);
        return d;
    }

    TempFolder dir;
    TWriteCacheMsg registry;
    TJobPool pool{2};
};

TEST_F(FileManagerTest, DownloadOutOfOrderCrashReloadAndFinish) {
    constexpr int64_t kSize = 1300 * 1024 + 77;  // 1301 blocks, 6 segments, a short last one
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(kSize, layout));
    const std::vector<TSHA1Digest> hashes = segmentHashes(layout);
    std::vector<int32_t> order(size_t(layout.Blocks));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));

    {
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fill(fm, kSize);
        ASSERT_TRUE(fm.InitLayout());
        ASSERT_TRUE(fm.CreateDataFile());
        struct stat st {};
        ASSERT_EQ(::stat(fm.Param.TempFileName.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kSize);
        EXPECT_GE(int64_t(st.st_blocks) * 512, kSize);  // space really allocated, not a sparse file
        task.Attach(fm);
        ASSERT_TRUE(fm.SaveIndex());

        // Segments 3 and 1 arrive whole, and a third of the other blocks, all in random order; the
        // complete segments are checked meanwhile.
        for (size_t i = 0; i < order.size(); ++i) {
            const int32_t b = order[i];
            const int32_t segment = layout.SegmentOfBlock(b);
            if (segment != 1 && segment != 3 && i % 3 != 0) continue;
            task.Take(layout.BlockOffset(b), std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b)));
        }
        for (int32_t s = 0; s < layout.Segments; ++s) {
            if (fm.Segment(s).State == TFileManager::kSegmentComplete) {
                EXPECT_TRUE(fm.WaitSegmentHash(s));
            }
        }
        // Saved while some pieces are still cached: the index claims only blocks on disk.
        ASSERT_TRUE(fm.SaveIndex());
        const std::vector<uint8_t> claimed = fm.BlockBitmap();
        std::vector<uint8_t> onDisk;
        ASSERT_TRUE(ReadWholeFile(fm.Param.TempFileName, onDisk));
        for (int32_t b = 0; b < layout.Blocks; ++b) {
            if (!((claimed[size_t(b / 8)] >> (b % 8)) & 1)) continue;
            const int64_t length = std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b));
            ASSERT_TRUE(std::equal(onDisk.begin() + layout.BlockOffset(b),
                                   onDisk.begin() + layout.BlockOffset(b) + length,
                                   pattern(layout.BlockOffset(b), length).begin()))
                << "block " << b << " claimed but not on disk";
        }
        // The crash: the index is not saved again, so whatever reaches the disk from here on is
        // unknown to the next start and is fetched again.
        task.Detach();
    }

    int64_t received = 0;
    int64_t dataSize = 0;
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fm.IndexFileName = dir.File("file.bin.sdd");
    ASSERT_TRUE(fm.LoadIndex(received, dataSize));
    EXPECT_EQ(dataSize, kSize);
    EXPECT_EQ(fm.Param.FileName, "file.bin");
    EXPECT_EQ(fm.Param.MainUrl, "http://127.0.0.1/file.bin");
    EXPECT_GT(received, 0);
    EXPECT_LT(received, layout.Blocks);
    task.Attach(fm);
    for (int32_t b : order)
        if (fm.BlockState(b) != TFileManager::kBlockReceived)
            task.Take(layout.BlockOffset(b), std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b)));
    EXPECT_TRUE(fm.AllSegmentsComplete());
    EXPECT_EQ(fm.LastLeadingSegment(), layout.Segments - 1);

    EXPECT_EQ(fm.CheckFile(), 1);
    EXPECT_EQ(fm.CheckProgress(), 100);
    EXPECT_EQ(fm.ContentHash(), contentHash(hashes));
    EXPECT_EQ(fm.Param.BrenmoorHash, contentHash(hashes));
    for (int32_t s = 0; s < layout.Segments; ++s)
        EXPECT_EQ(fm.Segment(s).ComputedHash, hashes[size_t(s)]) << s;
    TSHA1Digest quick{};
    ASSERT_TRUE(CalcFastFileHash(fm.Param.TempFileName, quick));
    EXPECT_EQ(fm.QuickFileHash(), quick);
    EXPECT_TRUE(task.failures.empty());

    ASSERT_TRUE(MoveFileSilently(fm.Param.TempFileName, fm.Param.DestFileName));
    std::vector<uint8_t> finished;
    ASSERT_TRUE(ReadWholeFile(fm.Param.DestFileName, finished));
    EXPECT_EQ(finished, pattern(0, kSize));
}

// The final check runs on the task's finish thread while commands read the task's record under its
// lock (the manager's path look-ups): the content hash it settles is written under that lock, so a
// reader holding it never sees the hash change between two reads (and ThreadSanitizer sees no race).
TEST_F(FileManagerTest, TheFinalCheckWritesTheContentHashUnderTheTaskLock) {
    constexpr int64_t kSize = 600 * 1024 + 5;
    int torn = 0;
    for (int round = 0; round < 10; ++round) {
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fill(fm, kSize);
        ASSERT_TRUE(fm.InitLayout());
        ASSERT_TRUE(fm.CreateDataFile());
        task.Attach(fm);
        for (int64_t at = 0; at < kSize; at += kBlockSize)
            task.Take(at, std::min<int64_t>(kBlockSize, kSize - at));
        for (int32_t s = 0; s < fm.Layout().Segments; ++s)
            ASSERT_TRUE(fm.WaitSegmentHash(s));

        std::atomic<bool> done{false};
        std::atomic<bool> reading{false};
        test::ScopedThreads threads([&] { done = true; });
        threads.Start([&] {
            while (!done) {
                task.LockTask();
                reading = true;
                const TSHA1Digest before = fm.Param.BrenmoorHash;
                // Held a while, as a command's answer holds it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                while (std::chrono::steady_clock::now() < until) {
                }
                if (fm.Param.BrenmoorHash != before) ++torn;
                task.UnlockTask();
                std::this_thread::yield();
            }
        });
        while (!reading)
            std::this_thread::yield();
        EXPECT_EQ(fm.CheckFile(), 1);
        threads.Join();
        EXPECT_FALSE(SHA1DigestIsZero(fm.ContentHash()));
        EXPECT_EQ(fm.Param.BrenmoorHash, fm.ContentHash());
    }
    EXPECT_EQ(torn, 0) << "the content hash changed under the task's lock";
}

// An index saved into a batch (the list writer's, shared with other indexes' syncs) is put in place
// at the batch's commit, unless a later save of the same index came in between: the header saved
// before the size was known never lands over the full index the files' creation saved.
TEST_F(FileManagerTest, ABatchedIndexSaveNeverLandsOverALaterSave) {
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fill(fm, 0);
    TReplaceBatch stale;
    ASSERT_TRUE(fm.SaveIndex(&stale));
    EXPECT_FALSE(std::filesystem::exists(fm.IndexFileName));  // nothing in place before the commit
    fm.Param.FileSize = 5000;
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    ASSERT_TRUE(fm.SaveIndex());
    const auto full = std::filesystem::file_size(fm.IndexFileName);
    EXPECT_GT(full, uintmax_t(kTaskIndexHeaderSize));
    ASSERT_EQ(stale.Commit(), 0);
    EXPECT_EQ(std::filesystem::file_size(fm.IndexFileName), full);
    // Without a later save, the batch's index is the one in place.
    TReplaceBatch current;
    ASSERT_TRUE(fm.SaveIndex(&current));
    std::filesystem::remove(fm.IndexFileName);
    ASSERT_EQ(current.Commit(), 0);
    EXPECT_EQ(std::filesystem::file_size(fm.IndexFileName), full);
    // No temporary file is left by either.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(FileManagerTest, IndexOfWrongLengthOrMissingFailsToLoad) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 1);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    ASSERT_TRUE(fm.SaveIndex());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(fm.IndexFileName, bytes));
    EXPECT_EQ(bytes.size(), 3941u);  // a 1-byte file: 1 block, 1 segment

    struct Case {
        const char* name;
        int64_t length;  // -1: no index file at all
        int64_t dataSize;
    };
    for (const Case& c :
         {Case{"exact", 3941, 1}, Case{"one byte longer", 3942, 0}, Case{"one shorter", 3940, 0},
          Case{"header only", 3920, 0}, Case{"missing", -1, -2}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("case.sdd");
        ::unlink(path.c_str());
        if (c.length >= 0) {
            std::vector<uint8_t> b = bytes;
            b.resize(size_t(c.length), 0);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), c.length);
        }
        TFileManager other(nullptr, &pool);
        other.IndexFileName = path;
        int64_t received = -1;
        int64_t dataSize = -1;
        EXPECT_EQ(other.LoadIndex(received, dataSize), c.dataSize > 0);
        EXPECT_EQ(dataSize, c.dataSize);
    }
}

TEST_F(FileManagerTest, SaveInterruptedBeforeTheRenameLeavesTheOldIndexReadable) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 4096);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    ASSERT_TRUE(fm.SaveIndex());
    std::vector<uint8_t> before;
    ASSERT_TRUE(ReadWholeFile(fm.IndexFileName, before));

    fm.Param.FileName = "renamed.bin";
    fm.SetBlockState(0, TFileManager::kBlockReceived);
    fm.BeforeIndexReplace = [] { ::_exit(0); };  // the process dies between fsync and rename
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fm.SaveIndex();
        ::_exit(1);  // not reached when the hook ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadWholeFile(fm.IndexFileName, after));
    EXPECT_EQ(after, before);
    TFileManager reloaded(nullptr, &pool);
    reloaded.IndexFileName = fm.IndexFileName;
    int64_t received = 0;
    int64_t dataSize = 0;
    ASSERT_TRUE(reloaded.LoadIndex(received, dataSize));
    EXPECT_EQ(reloaded.Param.FileName, "file.bin");

    fm.BeforeIndexReplace = nullptr;  // and a save that completes replaces it
    ASSERT_TRUE(fm.SaveIndex());
    TFileManager saved(nullptr, &pool);
    saved.IndexFileName = fm.IndexFileName;
    ASSERT_TRUE(saved.LoadIndex(received, dataSize));
    EXPECT_EQ(saved.Param.FileName, "renamed.bin");
    EXPECT_EQ(received, 1);
}

// Takes every block of a segment from bytes that may differ from the pattern, then waits for its check.
void takeSegment(TTestTask& task, TFileManager& fm, int32_t segment, uint8_t corrupt = 0) {
    const TFileLayout& l = fm.Layout();
    std::vector<uint8_t> bytes = pattern(l.SegmentOffset(segment), l.SegmentLength(segment));
    bytes[0] ^= corrupt;
    for (int64_t off = 0; off < int64_t(bytes.size()); off += kBlockSize) {
        const int64_t n = std::min<int64_t>(kBlockSize, int64_t(bytes.size()) - off);
        task.TakeBytes(l.SegmentOffset(segment) + off,
                       std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n));
    }
    fm.WaitSegmentHash(segment);
}

TEST_F(FileManagerTest, SegmentChecksAgainstExpectedHashes) {
    constexpr int64_t kSize = 3 * 256 * 1024;  // three segments
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(kSize, layout));
    const std::vector<TSHA1Digest> hashes = segmentHashes(layout);

    struct Case {
        const char* name;
        bool compare;
        bool expected;       // the servers' hashes are known
        int corruptFetches;  // how many fetches of segment 1 arrive corrupted
        TSHA1Digest known;   // the content hash known beforehand
        int result;
        int resets;
    };
    TSHA1Digest wrong{};
    wrong[0] = 1;
    const Case cases[] = {
        {"no expected hash: verified once hashed", true, false, 0, {}, 1, 0},
        {"matching expected hashes", true, true, 0, contentHash(hashes), 1, 0},
        {"one bad fetch is fetched again", true, true, 1, {}, 1, 1},
        {"two bad fetches stay unverified", true, true, 2, {}, 0, 1},
        {"compare off with expected hashes still finishes", false, true, 1, {}, 1, 0},
        {"known content hash differs", true, false, 0, wrong, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fill(fm, kSize);
        fm.CompareHash = c.compare;
        fm.Param.BrenmoorHash = c.known;
        ASSERT_TRUE(fm.InitLayout());
        ASSERT_TRUE(fm.CreateDataFile());
        task.Attach(fm);
        for (int32_t s = 0; s < layout.Segments; ++s)
            if (c.expected) fm.Segment(s).ExpectedHash = hashes[size_t(s)];
        takeSegment(task, fm, 0);
        takeSegment(task, fm, 2);
        for (int fetch = 0; fetch < 2; ++fetch) {
            if (fetch > 0 && fm.Segment(1).State != TFileManager::kSegmentFree) break;
            takeSegment(task, fm, 1, fetch < c.corruptFetches ? 0x55 : 0);
        }
        EXPECT_EQ(task.resets.load(), c.resets);
        if (c.resets > 0) {
            EXPECT_TRUE(fm.Segment(1).WasReset);
            EXPECT_EQ(task.lastDoneBytes, 2 * 256 * 1024);  // segments 0 and 2 stay received
        }
        EXPECT_TRUE(fm.AllSegmentsComplete());
        EXPECT_EQ(fm.CheckFile(), c.result);
        EXPECT_TRUE(task.failures.empty());
    }
}

TEST_F(FileManagerTest, DataThatCannotBeWrittenFailsTheTaskInsteadOfBeingChecked) {
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fill(fm, 256 * 1024);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    task.Attach(fm);
    task.failFlush = true;
    takeSegment(task, fm, 0);
    EXPECT_FALSE(fm.WaitSegmentHash(0));
    EXPECT_FALSE(fm.IsSegmentVerified(0));
    EXPECT_FALSE(fm.IsSegmentBitSet(0));
    ASSERT_EQ(task.failures.size(), 1u);
    EXPECT_FALSE(task.failures[0].empty());
}

TEST_F(FileManagerTest, DiskSpaceAndWritesStayWithinTheFile) {
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fill(fm, int64_t(1) << 60);  // more than any disk holds
    EXPECT_FALSE(fm.CheckDiskSpace());
    ASSERT_EQ(task.failures.size(), 1u);
    EXPECT_EQ(task.failures[0], kDiskFullText);
    EXPECT_FALSE(fm.CreateDataFile());
    EXPECT_FALSE(std::filesystem::exists(fm.Param.TempFileName));

    TFileManager small(nullptr, &pool);
    fill(small, 3000);
    small.Param.TempFileName.assign(256, 'x');  // would be cut in the index: refused up front
    EXPECT_FALSE(small.CreateDataFile());
    fill(small, 3000);
    ASSERT_TRUE(small.InitLayout());
    ASSERT_TRUE(small.CreateDataFile());
    const std::vector<uint8_t> bytes = pattern(0, 3000);
    EXPECT_EQ(small.WriteData(bytes.data() + 2000, 1000, 2000), 1000);
    EXPECT_EQ(small.WriteData(bytes.data(), 100, 3000), 0);     // at the end: nothing
    EXPECT_EQ(small.WriteData(bytes.data(), 2000, 2500), 500);  // cut at the end
    EXPECT_EQ(small.WriteData(bytes.data(), 2000, 0), 2000);    // position 0 wherever the last write was
    std::vector<uint8_t> back(3000);
    EXPECT_EQ(small.ReadData(back.data(), 3000, 0), 3000);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2000, bytes.begin()));
    EXPECT_EQ(small.ReadData(back.data(), 10, 2995), 5);
    struct stat st {};
    ASSERT_EQ(::stat(small.Param.TempFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000);
    EXPECT_EQ(small.BlockState(-1), 255);
    EXPECT_EQ(small.BlockState(3), 255);  // outside the file
    EXPECT_FALSE(small.SetBlockState(3, 255));
}

TEST_F(FileManagerTest, FilesAbove4GiBLiveInSparseDataFiles) {
    constexpr int64_t kSize = (int64_t(5) << 30) + 1000;  // 5 GiB + 1000 bytes
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(kSize, layout));
    // An index written by hand with nothing received, over a sparse data file.
    TTaskIndex index;
    index.Header.FileSize = kSize;
    index.Header.FileName = "big.iso";
    index.Header.TempFileName = dir.File("big.iso.sd");
    const std::vector<uint8_t> bytes = EncodeTaskIndex(index, layout);
    std::ofstream(dir.File("big.sdd"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::ofstream(index.Header.TempFileName).close();
    ASSERT_EQ(::truncate(index.Header.TempFileName.c_str(), kSize), 0);

    const int32_t last = layout.Segments - 1;
    const int32_t above4G = int32_t((int64_t(4) << 30) / layout.SegmentBytes()) + 3;
    {
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fm.IndexFileName = dir.File("big.sdd");
        int64_t received = -1;
        int64_t dataSize = -1;
        ASSERT_TRUE(fm.LoadIndex(received, dataSize));
        EXPECT_EQ(received, 0);
        EXPECT_EQ(dataSize, kSize);
        EXPECT_EQ(fm.SegmentCount(), 2561);
        task.Attach(fm);
        takeSegment(task, fm, above4G);
        takeSegment(task, fm, last);  // one block of 1000 bytes
        EXPECT_TRUE(fm.IsSegmentVerified(above4G));
        EXPECT_TRUE(fm.IsSegmentVerified(last));
        TSHA1Digest d{};
        const std::vector<uint8_t> seg =
            pattern(layout.SegmentOffset(above4G), layout.SegmentLength(above4G));
        SHA1Buffer(seg.data(), seg.size(), d);
        EXPECT_EQ(fm.Segment(above4G).ComputedHash, d);
        ASSERT_TRUE(fm.SaveIndex());
        fm.CloseDataFile();
    }
    TFileManager fm(nullptr, &pool);
    fm.IndexFileName = dir.File("big.sdd");
    int64_t received = 0;
    int64_t dataSize = 0;
    ASSERT_TRUE(fm.LoadIndex(received, dataSize));
    EXPECT_EQ(received, layout.SegmentBlocks + 1);
    EXPECT_EQ(fm.Segment(above4G).State, TFileManager::kSegmentComplete);
    EXPECT_EQ(fm.Segment(last).State, TFileManager::kSegmentComplete);
    EXPECT_TRUE(fm.IsBlockOnDisk(layout.Blocks - 1));
    EXPECT_FALSE(fm.IsBlockOnDisk(layout.Blocks - 2));
    std::vector<uint8_t> tail(1000);
    EXPECT_EQ(fm.ReadData(tail.data(), 1000, kSize - 1000), 1000);
    EXPECT_EQ(tail, pattern(kSize - 1000, 1000));
}

TEST_F(FileManagerTest, ShortDataFileLosesTheBlocksItLacks) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 8 * 1024);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    for (int32_t b = 0; b < 8; ++b)
        fm.SetBlockState(b, TFileManager::kBlockReceived);
    ASSERT_TRUE(fm.SaveIndex());
    fm.CloseDataFile();
    ASSERT_EQ(::truncate(fm.Param.TempFileName.c_str(), 5 * 1024 + 10), 0);  // lost its end

    TFileManager reloaded(nullptr, &pool);
    reloaded.IndexFileName = fm.IndexFileName;
    int64_t received = 0;
    int64_t dataSize = 0;
    ASSERT_TRUE(reloaded.LoadIndex(received, dataSize));
    EXPECT_EQ(dataSize, 5 * 1024 + 10);
    EXPECT_EQ(received, 5);
    EXPECT_EQ(reloaded.Segment(0).State, TFileManager::kSegmentFree);
    const std::vector<uint8_t> bytes(1024, 9);
    EXPECT_EQ(reloaded.WriteData(bytes.data(), 1024, 7 * 1024), 1024);  // the file has its length back
}

// The index records the data file as the service's last save left it. At the next load a file that is
// not that one (changed in place, replaced even by an equal copy, or recorded while its data was not
// yet known to be the service's own) has its data checked: hashed segments that differ and segments no
// hash vouches for go back to be fetched. An index from before the record was kept loads as it did.
TEST_F(FileManagerTest, ADataFileOtherThanTheLastSaveLeftItIsCheckedBeforeItIsTrusted) {
    constexpr int64_t kSize = 1300 * 1024 + 77;  // 6 segments of 256 blocks
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(kSize, layout));
    const std::vector<TSHA1Digest> hashes = segmentHashes(layout);
    const int64_t partBlock = layout.BlockOffset(layout.SegmentFirstBlock(2) + 3);  // segment 2 is half in
    const auto overwrite = [](const std::string& path, int64_t at) {
        const std::vector<uint8_t> garbage(100, 0xee);
        TUniqueFd fd(::open(path.c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.Get(), garbage.data(), garbage.size(), at), ssize_t(garbage.size()));
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& data, const std::string& index)> change;
        bool dueAtSave;
        bool checked;
        std::vector<int32_t> fetchedAgain;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&, const std::string&) {}, false, false, {}},
        {"bytes written over",
         [&](const std::string& data, const std::string&) {
             overwrite(data, 10);
             overwrite(data, partBlock);
         },
         false,
         true,
         {0, 2}},
        {"replaced by an equal copy of the same time",
         [](const std::string& data, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat(data.c_str(), &st), 0);
             std::filesystem::copy_file(data, data + ".copy");
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (data + ".copy").c_str(), times, 0), 0);
             std::filesystem::rename(data + ".copy", data);
         },
         false,
         true,
         {2}},
        {"saved while its check was due", [](const std::string&, const std::string&) {}, true, true, {2}},
        {"an index from before the record was kept",
         [&](const std::string& data, const std::string& index) {
             overwrite(data, 10);
             std::vector<uint8_t> bytes;
             ASSERT_TRUE(ReadWholeFile(index, bytes));
             std::fill(bytes.begin() + 828, bytes.begin() + 1084, 0);
             ASSERT_EQ(ReplaceFileAtomically(index, bytes), 0);
         },
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::string data;
        std::string index;
        {
            TTestTask task(registry);
            TFileManager fm(&task, &pool);
            fill(fm, kSize);
            fm.Param.TempFileName = data = folder.File("file.bin.sd");
            fm.IndexFileName = index = folder.File("file.bin.sdd");
            ASSERT_TRUE(fm.InitLayout());
            ASSERT_TRUE(fm.CreateDataFile());
            task.Attach(fm);
            for (int64_t at = 0; at < 2 * layout.SegmentBytes() + layout.SegmentBytes() / 2; at += 64 * 1024)
                task.Take(at, 64 * 1024);
            ASSERT_TRUE(fm.WaitSegmentHash(0));
            ASSERT_TRUE(fm.WaitSegmentHash(1));
            ASSERT_TRUE(task.FlushWriteCache());
            if (c.dueAtSave) fm.RecheckDue();
            // Saved after the last write, then closed: as a stop leaves it.
            ASSERT_TRUE(fm.SaveIndex());
            fm.CloseDataFile();
        }
        c.change(data, index);
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fm.IndexFileName = index;
        int64_t received = 0;
        int64_t dataSize = 0;
        ASSERT_TRUE(fm.LoadIndex(received, dataSize));
        EXPECT_EQ(received, 2 * 256 + 128);
        ASSERT_EQ(fm.DataChangedWhileAway(), c.checked);
        if (!c.checked) continue;
        EXPECT_EQ(fm.RecheckSegments(true), int32_t(c.fetchedAgain.size()));
        for (int32_t seg = 0; seg < 3; ++seg) {
            const bool again =
                std::find(c.fetchedAgain.begin(), c.fetchedAgain.end(), seg) != c.fetchedAgain.end();
            EXPECT_EQ(fm.Segment(seg).ReceivedBlocks, again ? 0 : fm.Segment(seg).BlockCount) << seg;
            if (!again) {
                EXPECT_EQ(fm.Segment(seg).ComputedHash, hashes[size_t(seg)]) << seg;
            }
        }
        // Checked, its data is the service's own again: the next save records the file as it is.
        ASSERT_TRUE(fm.SaveIndex());
        fm.CloseDataFile();
        TFileManager again(nullptr, &pool);
        again.IndexFileName = index;
        ASSERT_TRUE(again.LoadIndex(received, dataSize));
        EXPECT_FALSE(again.DataChangedWhileAway());
    }
}

TEST_F(FileManagerTest, SegmentChoiceForServersAndPeers) {
    // Ten segments; the picture gives each segment's state before the pick: '.' free, 'S' assigned
    // by a server worker, 'P' assigned otherwise, 'C' complete, 'R' server-started but reset.
    struct Case {
        const char* picture;
        const char* call;  // "server", "share", "next", "peer0", "peer1", "peer2", "peerflag"
        int32_t after;
        int32_t chosen;
    };
    const Case cases[] = {
        {"..........", "server", -1, 0},
        {"S.........", "server", 0, 1},
        {"SS........", "server", 5, 6},
        {"SS........", "server", 0, 5},  // after 1 is taken: middle of the run 2..9   {"SSS.......",
                                         // "server", 0, 6},  // after 1 is taken: middle of the run 3..9
        {"CS........", "server", 0, 5},  // after 1 is taken: run 2..9, before it a server start
        {"C.........", "server", 0, 1},
        {"CP.P.P.P.P", "server", 0, 2},  // runs of one: the first free
        {"CP.P......", "server", 0, 4},  // the longest run, no server start before it
        {"SSSSSSSSS.", "next", 3, 9},
        {"SSSSSSSSSS", "next", 3, -1},
        {"CCCCCCCCCC", "share", 0, -1},
        {"SSSSSSSSSS", "peer0", 0, -1},
        {"S.........", "peer0", 0, 9},  // end of the run after a server
                                        // start
        {"P.........", "peer0", 0, 1},
        {"S.........", "peer1", 0, 2},
        {"S.........", "peer2", 0, 1},
        {"S.P.......", "peer1", 0, 1},  // the scan stops at the occupied segment
        {"CSSRC.....", "peerflag", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " " + c.call);
        TFileManager fm(nullptr, &pool);
        fm.Param.FileSize = 10 * 256 * 1024;
        ASSERT_TRUE(fm.InitLayout());
        for (int32_t i = 0; i < 10; ++i) {
            TSegment& s = fm.Segment(i);
            switch (c.picture[i]) {
                case 'S':
                    s.State = 1, s.ServerStarted = true;
                    break;
                case 'P':
                    s.State = 1;
                    break;
                case 'C':
                    s.State = 255, s.ServerStarted = true;
                    break;
                case 'R':
                    s.State = 1, s.ServerStarted = true, s.WasReset = true;
                    break;
            }
        }
        fm.AllSegmentsComplete();  // sets the leading complete run
        const std::string call = c.call;
        int32_t got = -1;
        if (call == "server") got = fm.PickSegmentForServer(c.after, false, false);
        if (call == "next") got = fm.PickSegmentForServer(c.after, false, true);
        if (call == "share") got = fm.PickSegmentForServer(c.after, true, false);
        if (call == "peer0") got = fm.PickSegmentForPeer(0, false);
        if (call == "peer1") got = fm.PickSegmentForPeer(1, false);
        if (call == "peer2") got = fm.PickSegmentForPeer(2, false);
        if (call == "peerflag") got = fm.PickSegmentForPeer(0, true);
        EXPECT_EQ(got, c.chosen);
        if (got >= 0) {
            EXPECT_EQ(fm.Segment(got).State, TFileManager::kSegmentAssigned);
        }
    }

    TFileManager fm(nullptr, &pool);
    fm.Param.FileSize = 4 * 256 * 1024;
    ASSERT_TRUE(fm.InitLayout());
    fm.Segment(0).ServerWorkers = 2;
    fm.Segment(1).ServerWorkers = 1;
    fm.Segment(2).ServerWorkers = 1;
    fm.Segment(3).ServerWorkers = 3;
    EXPECT_EQ(fm.PickSegmentForServer(0, true, false), 1);  // fewest workers, first on a tie
    EXPECT_EQ(fm.Segment(1).ServerWorkers, 2);
    EXPECT_EQ(fm.PickSegmentForServer(0, true, false), 2);
}

TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesSyncsAndRemovesTheSource) {
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().string().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    char other[] = "/dev/shm/sorrel-move-XXXXXX";
    ASSERT_TRUE(::mkdtemp(other));
    const std::string source = dir.File("done.sd");
    const std::string destination = std::string(other) + "/done.bin";
    const std::vector<uint8_t> bytes = pattern(0, 3 << 20);
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::ofstream(destination) << "old";  // replaced

    EXPECT_TRUE(MoveFileSilently(source, destination));
    EXPECT_FALSE(std::filesystem::exists(source));
    std::vector<uint8_t> moved;
    EXPECT_TRUE(ReadWholeFile(destination, moved));
    EXPECT_EQ(moved, bytes);
    EXPECT_FALSE(std::filesystem::exists(destination + ".part"));
    EXPECT_FALSE(MoveFileSilently(source, destination));  // nothing left to move
    std::filesystem::remove_all(other);
}

TEST_F(FileManagerTest, MoveWithoutReplacingLeavesAnExistingDestinationAlone) {
    std::vector<std::string> folders{dir.path().string()};
    char other[] = "/dev/shm/sorrel-move-XXXXXX";
    const bool shm = ::mkdtemp(other) != nullptr;
    if (shm) folders.push_back(other);
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::string source = dir.File("keep.sd");
        const std::string destination = folder + "/keep.bin";
        std::ofstream(source) << "new";
        std::ofstream(destination) << "old";
        EXPECT_EQ(MoveFileNoReplace(source, destination), EEXIST);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ReadWholeFile(destination, bytes));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
        ASSERT_TRUE(std::filesystem::exists(source));
        std::filesystem::remove(destination);
        EXPECT_EQ(MoveFileNoReplace(source, destination), 0);
        ASSERT_TRUE(ReadWholeFile(destination, bytes));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
        EXPECT_FALSE(std::filesystem::exists(source));
        EXPECT_FALSE(std::filesystem::exists(destination + ".part"));
        std::filesystem::remove(destination);
    }
    if (shm) std::filesystem::remove_all(other);
}

TEST_F(FileManagerTest, ClosingUnderTheTaskLockDoesNotWaitForeverOnARunningCheck) {
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fill(fm, 512 * 1024);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    task.Attach(fm);
    task.LockTask();  // held from the completion of segment 0 until the file is closed
    task.Take(0, 256 * 1024);
    fm.CloseDataFile();  // its check needs the task's lock to store its result
    task.UnlockTask();
    EXPECT_EQ(fm.CheckFile(), 0);                               // segment 1 never arrived
    EXPECT_FALSE(fm.Segment(0).ComputedHash == TSHA1Digest{});  // segment 0 was hashed by the final check
    EXPECT_TRUE(fm.IsSegmentVerified(0));
}

TEST_F(FileManagerTest, ConcurrentIntakeChecksAndSavesKeepTheIndexTruthful) {
    constexpr int64_t kSize = 8 * 256 * 1024 + 300;
    TTestTask task(registry);
    TFileManager fm(&task, &pool);
    fill(fm, kSize);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    task.Attach(fm);
    const TFileLayout& layout = fm.Layout();
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    test::ScopedThreads saver([&] { done = true; });
    // At least one save, however late a loaded machine runs this thread.
    saver.Start([&] {
        do {
            EXPECT_TRUE(fm.SaveIndex());
            ++saves;
        } while (!done);
    });
    std::vector<std::jthread> takers;
    for (int t = 0; t < 4; ++t) {
        takers.emplace_back([&, t] {
            std::vector<int32_t> blocks;
            for (int32_t b = 0; b < layout.Blocks; ++b)
                if (layout.SegmentOfBlock(b) % 4 == t) blocks.push_back(b);
            std::shuffle(blocks.begin(), blocks.end(), std::mt19937(unsigned(t)));
            for (int32_t b : blocks)
                task.Take(layout.BlockOffset(b),
                          std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b)));
        });
    }
    for (std::jthread& t : takers)
        t.join();
    for (int32_t s = 0; s < layout.Segments; ++s)
        fm.WaitSegmentHash(s);
    saver.Join();
    EXPECT_GT(saves.load(), 0);
    ASSERT_TRUE(fm.SaveIndex());

    TFileManager reloaded(nullptr, &pool);
    reloaded.IndexFileName = fm.IndexFileName;
    int64_t received = 0;
    int64_t dataSize = 0;
    ASSERT_TRUE(reloaded.LoadIndex(received, dataSize));
    EXPECT_EQ(received, layout.Blocks);  // every check flushed its segment, so every block is on disk
    for (int32_t s = 0; s < layout.Segments; ++s)
        EXPECT_EQ(reloaded.Segment(s).ComputedHash, segmentHashes(layout)[size_t(s)]) << s;
    EXPECT_EQ(fm.CheckFile(), 1);
    EXPECT_TRUE(task.failures.empty());
}

// A save syncs the data file without its data lock: a sync of tens of MiB must not hold up the writer
// (and through it every range worker). The save waits in its sync until a write has gone through; with
// the lock held there, the write would wait for the save and the save gives up after a generous while.
TEST_F(FileManagerTest, WritesGoOnWhileAnIndexSaveSyncsTheDataFile) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 8192);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    const std::vector<uint8_t> bytes = pattern(0, 8192);
    ASSERT_EQ(fm.WriteData(bytes.data(), 4096, 0), 4096);
    fm.SetBlockState(0, TFileManager::kBlockReceived);  // a claimed block: the save syncs the data

    std::mutex lock;
    std::condition_variable changed;
    bool syncing = false, wrote = false, wroteDuringSync = false;
    fm.BeforeDataSync = [&] {
        std::unique_lock guard(lock);
        syncing = true;
        changed.notify_all();
        wroteDuringSync = changed.wait_for(guard, std::chrono::seconds(30), [&] { return wrote; });
    };
    bool saved = false;
    {
        test::ScopedThreads saver;
        saver.Start([&] { saved = fm.SaveIndex(); });
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return syncing; }));
        }
        EXPECT_EQ(fm.WriteData(bytes.data() + 4096, 4096, 4096), 4096);
        {
            std::lock_guard guard(lock);
            wrote = true;
        }
        changed.notify_all();
    }
    EXPECT_TRUE(wroteDuringSync);
    EXPECT_TRUE(saved);
}

// A save or a creation that fails names the operation, the path and the errno; only a full disk reads
// as full: a folder that is gone, a file where a folder should be, a folder where the file should be.
TEST_F(FileManagerTest, AFailedSaveOrCreationNamesItsCauseAndOnlyAFullDiskReadsAsFull) {
    struct Case {
        const char* name;
        std::function<std::string()> folder;  // made ready; the task's files go in it
        int error;
        const char* createStep;
        const char* text;
    };
    const Case cases[] = {
        {"folder gone", [&] { return dir.File("gone/"); }, ENOENT, "Read free space", kFolderMissingText},
        {"a file in place of the folder",
         [&] {
             std::ofstream(dir.File("plain")) << "x";
             return dir.File("plain/");
         },
         ENOTDIR, "Create data file", kFolderMissingText},
        {"folders in place of the files",
         [&] {
             const std::string folder = dir.File("taken/");
             std::filesystem::create_directories(folder + "file.bin.sd/inside");
             std::filesystem::create_directories(folder + "file.bin.sdd/inside");
             return folder;
         },
         EISDIR, "Create data file", kWriteFailedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestTask task(registry);
        TFileManager fm(&task, &pool);
        fill(fm, 5000);
        const std::string folder = c.folder();
        fm.Param.TempFileName = folder + "file.bin.sd";
        fm.IndexFileName = folder + "file.bin.sdd";
        ASSERT_TRUE(fm.InitLayout());
        EXPECT_FALSE(fm.CreateDataFile());
        const TStorageError created = fm.LastDataError();
        EXPECT_EQ(created.Errno, c.error);
        EXPECT_STREQ(created.Operation, c.createStep);
        EXPECT_EQ(created.Path, fm.Param.TempFileName);
        EXPECT_FALSE(created.DiskFull());
        // Not said as a full disk; the caller says the file could not be made.
        EXPECT_TRUE(task.failures.empty());

        EXPECT_FALSE(fm.SaveIndex());
        const TStorageError saved = fm.LastSaveError();
        EXPECT_EQ(saved.Errno, c.error);
        EXPECT_STREQ(saved.Operation, "Save index");
        EXPECT_EQ(saved.Path, fm.IndexFileName);
        EXPECT_STREQ(saved.PersonText(), c.text);
        EXPECT_NE(saved.LogLine().find(fm.IndexFileName), std::string::npos);
    }
}

// The final check of a file whose data went away says what it could not read, and does not pass.
TEST_F(FileManagerTest, AFinalCheckThatCannotReadTheDataNamesWhatFailed) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 300 * 1024);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    const std::vector<uint8_t> bytes = pattern(0, fm.Param.FileSize);
    ASSERT_EQ(fm.WriteData(bytes.data(), int64_t(bytes.size()), 0), int64_t(bytes.size()));
    // Written without a cache, the segments complete unchecked: the final check hashes them.
    for (int32_t b = 0; b < fm.Layout().Blocks; ++b)
        fm.SetBlockState(b, TFileManager::kBlockReceived);
    ASSERT_TRUE(fm.AllSegmentsComplete());
    fm.CloseDataFile();
    ASSERT_EQ(::unlink(fm.Param.TempFileName.c_str()), 0);
    EXPECT_EQ(fm.CheckFile(), 0);
    const TStorageError failed = fm.LastCheckError();
    EXPECT_EQ(failed.Errno, ENOENT);
    EXPECT_STREQ(failed.Operation, "Open data file for a check");
    EXPECT_EQ(failed.Path, fm.Param.TempFileName);

    // A check that reads everything has no error.
    ASSERT_TRUE(fm.ReopenDataFile());  // made again, empty
    ASSERT_EQ(fm.WriteData(bytes.data(), int64_t(bytes.size()), 0), int64_t(bytes.size()));
    EXPECT_EQ(fm.CheckFile(), 1);
    EXPECT_FALSE(fm.LastCheckError().Failed());
}

// On a file system of its own: a full one reads as full, a read-only one does not.
TEST(StorageError, OnlyAFullDiskReadsAsFull) {
    const int result = test::RunWithPrivateMounts([] {
        char root[] = "/tmp/sorrel-errors-XXXXXX";
        if (!::mkdtemp(root)) return test::kCannotMount;
        const std::string full = std::string(root) + "/full";
        const std::string readOnly = std::string(root) + "/ro";
        ::mkdir(full.c_str(), 0755);
        ::mkdir(readOnly.c_str(), 0755);
        if (!test::MountSmallFileSystem(full, "64k") ||
            ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            return test::kCannotMount;
        {
            std::ofstream filler(full + "/filler", std::ios::binary);
            const std::vector<char> block(1024, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
        }
        int code = 0;
        struct Case {
            std::string folder;
            int error;
            const char* text;
        };
        int n = 0;
        for (const Case& c : {Case{full, ENOSPC, kDiskFullText}, Case{readOnly, EROFS, kWriteFailedText}}) {
            ++n;
            TFileManager fm(nullptr);
            fm.Param.FileSize = 300 * 1024;
            fm.Param.FileName = "f.bin";
            fm.Param.TempFileName = c.folder + "/f.bin.sd";
            fm.Param.DestFileName = c.folder + "/f.bin";
            fm.IndexFileName = c.folder + "/f.bin.sdd";
            if (!fm.InitLayout()) code = 10 * n + 1;
            const TStorageError saved = fm.SaveIndex() ? TStorageError{} : fm.LastSaveError();
            if (code == 0 && saved.Errno != c.error) code = 10 * n + 2;
            if (code == 0 && std::string(saved.PersonText()) != c.text) code = 10 * n + 3;
            if (code == 0 && saved.DiskFull() != (c.error == ENOSPC)) code = 10 * n + 4;
        }
        ::umount(full.c_str());
        ::umount(readOnly.c_str());
        std::filesystem::remove_all(root);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

TEST(DataFileStream, AFullDiskShowsWhenTheFileIsCreated) {
    // A 1 MiB file system of our own, in a mount namespace of a child process.
    const int result = test::RunWithPrivateMounts([] {
        char dir[] = "/tmp/sorrel-full-XXXXXX";
        if (!::mkdtemp(dir) || !test::MountSmallFileSystem(dir, "1m")) return test::kCannotMount;
        const std::string path = std::string(dir) + "/data";
        int err = 0;
        auto small = TDataFileStream::Create(path, 256 * 1024, err);
        const bool smallOk = small && err == 0;
        small.reset();
        ::unlink(path.c_str());
        auto big = TDataFileStream::Create(path, 4 << 20, err);
        const bool refused = !big && err == ENOSPC && ::access(path.c_str(), F_OK) != 0;
        ::umount(dir);
        ::rmdir(dir);
        return smallOk && refused ? 0 : 1;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace sorrel
