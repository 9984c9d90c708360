/*
 * Exercises TFileManager against real files in a fresh temp folder, with a test task that routes
 * downloaded pieces through a real write cache. Every byte of test content comes from a
 * position-keyed pattern, so any block or segment can be regenerated and compared with what
 * reached disk. The long test downloads out of order, abandons the run without a final index save,
 * reloads from the index and finishes. The other tests check that an index loads only at its exact
 * length, and that an interrupted save leaves the previous index intact.
 */
#include "service/FileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <numeric>
#include <random>

#include "service/DiskCacheClass.h"
#include "tests/service/TempDir.h"

namespace sorrel {
namespace {

using test::TTempDir;

// Depends only on the absolute position, so a block read back from disk can be checked on its own:
// position 1 gives 131, and position 2 gives 262 & 0xFF = 6.
uint8_t patternByte(int64_t i) {
    return uint8_t((i * 131 + (i >> 10) * 7 + (i >> 20)) & 0xFF);
}

// Returns the bytes the finished file holds in [position, position + length).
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
    // Only the registry is stored here; the manager and cache come later through Attach, which
    // must run before any Take.
    explicit TTestTask(TWriteCacheMsg& registry) : registry_(registry) {}
    ~TTestTask() override { Detach(); }

    void Attach(TFileManager& fm) {
        fm_ = &fm;
        cache_ = registry_.GetCache(fm.DataStream(), &fm.DataLock(),
                                    [this](TDataStream*, int64_t length, int64_t position) {
                                        fm_->SetBlocksOnDisk(position, length);
                                    });
        cache_->SetRunPause(std::chrono::microseconds(0));
    }
    void Detach() {
        std::lock_guard g(lock_);
        // Removes the cache from the registry only while attached, so calling this again (as the
        // destructor does) just clears the pointer.
        if (fm_ && cache_) registry_.RemoveCache(fm_->DataStream());
        cache_ = nullptr;
    }

    // Takes a downloaded piece the way the task does: into the cache, then the blocks are received.
    void Take(int64_t position, int64_t length) {
        const std::vector<uint8_t> bytes = pattern(position, length);
        TakeBytes(position, bytes);
    }
    void TakeBytes(int64_t position, const std::vector<uint8_t>& bytes) {
        std::lock_guard g(lock_);
        // The first block is the one holding the piece's start; callers pass block-aligned
        // positions.
        const int32_t first = int32_t(position / kBlockSize);
        ASSERT_TRUE(
            cache_->Add(bytes.data(), int64_t(bytes.size()), fm_->Layout().SegmentOfBlock(first), position));
        // Rounds the piece length up to whole blocks, so a 77-byte last piece still marks one
        // block received.
        const int32_t blocks = int32_t((int64_t(bytes.size()) + kBlockSize - 1) / kBlockSize);
        for (int32_t b = first; b < first + blocks; ++b)
            fm_->SetBlockState(b, TFileManager::kBlockReceived);
    }

    void LockTask() override { lock_.lock(); }
    void UnlockTask() override { lock_.unlock(); }
    bool UsesWriteCache() override { return true; }
    bool FlushSegment(int32_t segment) override {
        std::lock_guard g(lock_);
        // With failFlush set the flush reports failure without touching the cache; with no cache
        // attached there is nothing to flush and it succeeds.
        return !failFlush && (!cache_ || cache_->Flush(segment));
    }
    bool FlushWriteCache() override {
        std::lock_guard g(lock_);
        // The result is taken before Detach drops the cache, so the caller still learns whether
        // the final flush worked.
        const bool ok = !cache_ || cache_->Flush(-1);
        Detach();
        return ok;
    }
    void StorageFailed(const std::string& text) override {
        std::lock_guard g(lock_);
        failures.push_back(text);
    }
    void SegmentReset(int64_t doneBytes) override {
        ++resets;
        // Stays -1 until the manager has reported at least one reset.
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
    // Recursive because FlushWriteCache holds it while calling Detach, which locks again, and
    // because the manager may call LockTask while the task already holds it.
    std::recursive_mutex lock_;
};

class FileManagerTest : public ::testing::Test {
protected:
    // mkdtemp failure leaves the path empty, and every file name below would then resolve outside
    // a private folder.
    void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

    void fill(TFileManager& fm, int64_t size) {
        fm.Param.FileSize = size;
        fm.Param.FileName = "file.bin";
        // The data file and the index both live in the temp folder; the reload test later opens
        // the index by this same path.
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
    // Hashes the segment digests concatenated in segment order, which is what the manager is
    // expected to report as the content hash.
    static TSHA1Digest contentHash(const std::vector<TSHA1Digest>& hashes) {
        std::vector<uint8_t> all;
        for (const TSHA1Digest& h : hashes)
            all.insert(all.end(), h.begin(), h.end());
        TSHA1Digest d{};
        SHA1Buffer(all.data(), all.size(), d);
        return d;
    }

    TTempDir dir;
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
    // A fixed seed keeps the shuffled block order the same on every run, so a failure can be
    // reproduced.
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
        // st_blocks counts 512-byte units whatever the file system's block size is.
        EXPECT_GE(int64_t(st.st_blocks) * 512, kSize);  // space really allocated, not a sparse file
        task.Attach(fm);
        ASSERT_TRUE(fm.SaveIndex());

        // Segments 3 and 1 arrive whole, and a third of the other blocks, all in random order; the
        // complete segments are checked meanwhile.
        for (size_t i = 0; i < order.size(); ++i) {
            const int32_t b = order[i];
            const int32_t segment = layout.SegmentOfBlock(b);
            // Keeps a block if it lies in segment 1 or 3, or if its place in the shuffled order is
            // a multiple of three; everything else is left for the second run.
            if (segment != 1 && segment != 3 && i % 3 != 0) continue;
            // Only the final block is short: at offset 1300 * 1024 it gets kSize minus that
            // offset, 77 bytes.
            task.Take(layout.BlockOffset(b), std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b)));
        }
        for (int32_t s = 0; s < layout.Segments; ++s) {
            if (fm.Segment(s).State == TFileManager::kSegmentComplete) {
                // Waits until the hash of each segment that filled completely has been computed
                // before the index is saved.
                EXPECT_TRUE(fm.WaitSegmentHash(s));
            }
        }
        // Saved while some pieces are still cached: the index claims only blocks on disk.
        ASSERT_TRUE(fm.SaveIndex());
        const std::vector<uint8_t> claimed = fm.BlockBitmap();
        std::vector<uint8_t> onDisk;
        ASSERT_TRUE(ReadWholeFile(fm.Param.TempFileName, onDisk));
        for (int32_t b = 0; b < layout.Blocks; ++b) {
            // Bit b of the bitmap sits in byte b / 8 at bit b % 8, lowest bit first; block 10, for
            // example, is bit 2 of byte 1.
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
    // Only the index path is given; LoadIndex must restore the size, names and URL recorded in the
    // first run.
    fm.IndexFileName = dir.File("file.bin.sdd");
    ASSERT_TRUE(fm.LoadIndex(received, dataSize));
    EXPECT_EQ(dataSize, kSize);
    EXPECT_EQ(fm.Param.FileName, "file.bin");
    EXPECT_EQ(fm.Param.MainUrl, "http://127.0.0.1/file.bin");
    EXPECT_GT(received, 0);
    // Some blocks were claimed on disk, and not all of them, since two-thirds of the blocks
    // outside segments 1 and 3 were never taken.
    EXPECT_LT(received, layout.Blocks);
    task.Attach(fm);
    // Fetches again exactly the blocks the index did not claim, in the same shuffled order.
    for (int32_t b : order)
        if (fm.BlockState(b) != TFileManager::kBlockReceived)
            task.Take(layout.BlockOffset(b), std::min<int64_t>(kBlockSize, kSize - layout.BlockOffset(b)));
    EXPECT_TRUE(fm.AllSegmentsComplete());
    EXPECT_EQ(fm.LastLeadingSegment(), layout.Segments - 1);

    EXPECT_EQ(fm.CheckFile(), 1);
    EXPECT_EQ(fm.CheckProgress(), 100);
    EXPECT_EQ(fm.ContentHash(), contentHash(hashes));
    // The content hash is expected in Param as well as from ContentHash().
    EXPECT_EQ(fm.Param.BrenmoorHash, contentHash(hashes));
    for (int32_t s = 0; s < layout.Segments; ++s)
        EXPECT_EQ(fm.Segment(s).Hash, hashes[size_t(s)]) << s;
    TSHA1Digest quick{};
    // The quick hash is recomputed independently from the finished temp file and must match the
    // manager's value.
    ASSERT_TRUE(CalcFastFileHash(fm.Param.TempFileName, quick));
    EXPECT_EQ(fm.QuickFileHash(), quick);
    EXPECT_TRUE(task.failures.empty());

    ASSERT_TRUE(MoveFileSilently(fm.Param.TempFileName, fm.Param.DestFileName));
    std::vector<uint8_t> finished;
    ASSERT_TRUE(ReadWholeFile(fm.Param.DestFileName, finished));
    EXPECT_EQ(finished, pattern(0, kSize));
}

TEST_F(FileManagerTest, IndexOfWrongLengthOrMissingFailsToLoad) {
    TFileManager fm(nullptr, &pool);
    fill(fm, 1);
    ASSERT_TRUE(fm.InitLayout());
    ASSERT_TRUE(fm.CreateDataFile());
    ASSERT_TRUE(fm.SaveIndex());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(fm.IndexFileName, bytes));
    // Recorded as the exact index size for this layout; the cases below are built relative to it.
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
            // Shrinks the saved image or pads it with zero bytes to the case's length.
            b.resize(size_t(c.length), 0);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), c.length);
        }
        TFileManager other(nullptr, &pool);
        other.IndexFileName = path;
        int64_t received = -1;
        int64_t dataSize = -1;
        // A load succeeds only for the exact length; a wrong length yields dataSize 0, and a
        // missing file yields -2.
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
    // _exit ends the child at once, without running atexit handlers or flushing stdio buffers
    // copied from the parent.
    fm.BeforeIndexReplace = [] { ::_exit(0); };  // the process dies between fsync and rename
    // Only the child runs the hooked save, so the parent stays alive to inspect the index
    // afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fm.SaveIndex();
        ::_exit(1);  // not reached when the hook ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 proves the hook fired; a save that returned normally would exit with 1.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadWholeFile(fm.IndexFileName, after));
    // The index file is byte-for-byte the old one, since the new content never replaced it.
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
    // Block 0 was marked received before this save, so the index now counts exactly one block.
    EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace sorrel
