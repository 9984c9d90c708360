/*
 * Computes SHA-1 digests of buffers, text, whole streams or files, byte ranges, and a segmented
 * content hash. TSHA1Context collects input into 64-byte blocks for SHA1CompressBlocks and pads
 * the message in Final. The stream routines feed it kHashReadSize pieces, report a percentage
 * through an optional atomic, stop on an optional cancel flag, and put the stream back at its
 * starting position on every return. The content hash cuts a file into segments whose size grows
 * with the file, hashes each one, then hashes the list of segment digests. When a caller asks for
 * speed, several threads take segments from a shared counter and produce the same result.
 */
#include "common/SHA1.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/SHA1Compress.h"
#include "common/WorkerGuard.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

constexpr uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Clears secrets in a way the compiler may not drop.
void wipe(void* p, size_t n) {
    volatile auto* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

void setProgress(std::atomic<int32_t>* progress, int64_t done, int64_t total) {
    if (progress == nullptr) return;
    // An empty stream is finished as soon as it is started.
    const int64_t percent = total > 0 ? std::min<int64_t>(done * 100 / total, 100) : 100;
    progress->store(static_cast<int32_t>(percent), std::memory_order_relaxed);
}

void pause(bool noYield, int ms) {
    // noYield callers give up no time at all; 0 only yields the processor, and any other value
    // sleeps.
    if (noYield) return;
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Puts the stream back where the caller had it.
class PositionGuard {
public:
    explicit PositionGuard(TReadStream& s) : stream_(s), position_(s.Position()) {}
    // Runs on every return, including the early false ones.
    ~PositionGuard() { stream_.Seek(position_); }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;

private:
    TReadStream& stream_;
    int64_t position_;
};

}  // namespace

TSHA1Context::~TSHA1Context() {
    // Wiping the whole object clears the chaining state as well as any buffered input.
    wipe(this, sizeof(*this));
}

void TSHA1Context::Reset() {
    std::memcpy(state_, kInitialState, sizeof(state_));
    bitLength_ = 0;
    std::memset(buffer_, 0, sizeof(buffer_));
    fill_ = 0;
}

void TSHA1Context::Update(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The count is taken before buffering, so it also covers bytes still held in buffer_.
    bitLength_ += static_cast<uint64_t>(length) * 8;
    // Completes a partly filled block first. For example, with fill_ at 60 and 10 new bytes, 4
    // finish the block, which is compressed, and the other 6 start a new one.
    if (fill_ > 0) {
        const size_t take = std::min(length, sizeof(buffer_) - fill_);
        std::memcpy(buffer_ + fill_, p, take);
        fill_ += take;
        p += take;
        length -= take;
        if (fill_ < sizeof(buffer_)) return;
        SHA1CompressBlocks(state_, buffer_, 1);
        // Cleared after compressing because it may hold secret input.
        wipe(buffer_, sizeof(buffer_));
        fill_ = 0;
    }
    const size_t blocks = length / 64;
    // Whole blocks go straight from the input without copying.
    if (blocks > 0) SHA1CompressBlocks(state_, p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
    if (length > 0) {
        std::memcpy(buffer_, p, length);
        fill_ = length;
    }
}

TSHA1Digest TSHA1Context::Final() {
    // Read before padding, since the Update below adds the padding to bitLength_.
    const uint64_t bits = bitLength_;
    uint8_t pad[72] = {0x80};
    // Pads to 56 bytes past a block boundary, leaving 8 for the length. With fill_ 20 this gives
    // 36 bytes (0x80 then zeros) plus 8, ending the block at 64. With fill_ 60 it gives 60 plus 8,
    // which is 68, finishing this block and one more. fill_ 56 needs the most padding, 64, which
    // is why pad holds 72 bytes.
    const size_t padLength = (fill_ < 56 ? 56 - fill_ : 120 - fill_);
    for (int i = 0; i < 8; ++i)
        pad[padLength + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(pad, padLength + 8);
    TSHA1Digest out;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            out[static_cast<size_t>(4 * i + k)] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
    wipe(this, sizeof(*this));
    // Leaves the context ready to hash again from scratch.
    Reset();
    return out;
}

void SHA1Buffer(const void* data, size_t length, TSHA1Digest& digest) {
    TSHA1Context ctx;
    ctx.Update(data, length);
    digest = ctx.Final();
}

void SHA1OfText(std::string_view text, TSHA1Digest& digest) {
    // Converted to the OEM code page first; the digest is over those bytes, not the UTF-8 ones.
    std::string bytes = Utf8ToOem(text);
    // The text ends at its first terminator, as a C string would.
    bytes.resize(std::strlen(bytes.c_str()));
    SHA1Buffer(bytes.data(), bytes.size(), digest);
}

bool SHA1DigestEqual(const TSHA1Digest& a, const TSHA1Digest& b) {
    return a == b;
}

bool SHA1DigestIsZero(const TSHA1Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

std::string SHA1DigestToHex(const TSHA1Digest& digest) {
    // Upper-case digits, two per byte, giving 40 characters.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(40);
    for (uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool HexToSHA1Digest(std::string_view text, TSHA1Digest& digest) {
    // The digest is zero on every failure; it is written only after all 40 digits parse.
    digest.fill(0);
    if (text.size() != 40) return false;
    TSHA1Digest out;
    for (size_t i = 0; i < 20; ++i) {
        const int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    digest = out;
    return true;
}

int32_t ContentHashSegmentSize(int64_t fileSize) {
    constexpr int64_t kMiB = 1024 * 1024;
    // Segment sizes are 256 KiB, 512 KiB and 1 MiB for files up to 128 MiB, 256 MiB and 512 MiB,
    // and 2 MiB above that.
    if (fileSize <= 128 * kMiB) return 262144;
    if (fileSize <= 256 * kMiB) return 524288;
    if (fileSize <= 512 * kMiB) return 1048576;
    return 2097152;
}

TFileSegmentInfo TFileSegmentInfo::ForSize(int64_t fileSize) {
    TFileSegmentInfo info;
    // A negative size counts as empty, which gives no segments.
    info.FileSize = std::max<int64_t>(fileSize, 0);
    info.SegmentSize = ContentHashSegmentSize(info.FileSize);
    // Rounds up: 600000 bytes in 262144-byte segments gives 2 whole segments and a third of 75712
    // bytes.
    const int64_t count = info.FileSize / info.SegmentSize + (info.FileSize % info.SegmentSize != 0 ? 1 : 0);
    info.SegmentCount = static_cast<int32_t>(count);
    info.Segments.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < info.SegmentCount; ++i) {
        auto& s = info.Segments[static_cast<size_t>(i)];
        s.Index = i;
        const int64_t rest = info.FileSize - int64_t{i} * info.SegmentSize;
        // Only the last segment can be shorter than SegmentSize.
        s.Size = static_cast<int32_t>(std::min<int64_t>(rest, info.SegmentSize));
    }
    return info;
}

TSegmentedHash::TSegmentedHash(TReadStream& stream, std::atomic<int32_t>* progress, bool noYield,
                               const std::atomic<bool>* cancel)
    : stream_(stream),
      progress_(progress),
      noYield_(noYield),
      cancel_(cancel),
      info_(TFileSegmentInfo::ForSize(stream.Size())) {}

bool TSegmentedHash::CalcSegmentSHA1(int32_t index, TSHA1Digest& digest) {
    // An index outside the layout hashes nothing and leaves digest unchanged, yet still reports
    // success.
    if (index < 0 || index >= info_.SegmentCount) return true;
    auto& segment = info_.Segments[static_cast<size_t>(index)];
    // Segment i starts at i times SegmentSize, whatever was read before.
    if (!stream_.Seek(int64_t{index} * info_.SegmentSize)) return false;
    auto buffer = std::make_unique<uint8_t[]>(kHashReadSize);
    TSHA1Context ctx;
    int64_t left = segment.Size;
    while (left > 0) {
        const int64_t n =
            stream_.Read(buffer.get(), static_cast<size_t>(std::min<int64_t>(left, kHashReadSize)));
        if (n < 0) return false;
        if (n == 0) break;  // the stream ended early: the digest covers what was there
        ctx.Update(buffer.get(), static_cast<size_t>(n));
        left -= n;
        if (cancelled(cancel_)) return false;
        // done_ runs across all segments, so progress is measured against the whole file.
        done_ += n;
        setProgress(progress_, done_, info_.FileSize);
        pause(noYield_, 1);
    }
    digest = ctx.Final();
    // Kept in the layout as well as returned.
    segment.Digest = digest;
    return true;
}

bool CalcStreamSegmentedHash(TReadStream& stream, TSHA1Digest& digest,
                             std::vector<TSHA1Digest>* segmentDigests, std::atomic<int32_t>* progress,
                             bool noYield, const std::atomic<bool>* cancel) {
    PositionGuard keep(stream);
    // Shows 0 percent before the first read.
    setProgress(progress, 0, 1);
    TSegmentedHash run(stream, progress, noYield, cancel);
    const int32_t count = run.Info().SegmentCount;
    std::vector<TSHA1Digest> digests;
    digests.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        TSHA1Digest d{};
        // Cancel is checked again after each segment, since a segment can finish without noticing
        // it.
        if (!run.CalcSegmentSHA1(i, d) || cancelled(cancel)) return false;
        pause(noYield, 0);
        digests.push_back(d);
    }
    if (segmentDigests != nullptr) *segmentDigests = digests;
    // The content digest is SHA-1 over the segment digests laid end to end, 20 bytes each, in
    // segment order.
    TMemoryReadStream list(digests.data(), digests.size() * sizeof(TSHA1Digest));
    // Progress is passed as null so hashing the segment list does not restart the percentage.
    if (!CalcStreamSHA1(list, digest, cancel, nullptr, noYield)) return false;
    setProgress(progress, run.Info().FileSize, run.Info().FileSize);
    return true;
}

namespace {

// Readers of one file at once when a caller asks for speed: one reader hashes slower than a disk reads.
constexpr unsigned kMaxHashThreads = 4;

// Raises the percentage unless another reader already got further.
void raiseProgress(std::atomic<int32_t>* progress, int64_t done, int64_t total) {
    if (progress == nullptr) return;
    const auto percent = static_cast<int32_t>(total > 0 ? std::min<int64_t>(done * 100 / total, 100) : 100);
    int32_t seen = progress->load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure. The loop ends once the stored value is at
    // least percent, so progress never moves back.
    while (seen < percent && !progress->compare_exchange_weak(seen, percent, std::memory_order_relaxed)) {
    }
}

// The content hash with several readers, each with its own handle and buffer, taking whole segments
// in turn; the result is the same as the one-reader hash.
bool parallelSegmentedHash(const std::string& fileName, const TFileSegmentInfo& info, unsigned threads,
                           TSHA1Digest& digest, std::vector<TSHA1Digest>* segmentDigests,
                           std::atomic<int32_t>* progress, const std::atomic<bool>* cancel) {
    std::vector<TSHA1Digest> digests(info.Segments.size());
    // Each fetch_add on this counter gives one reader one segment index, so no segment is hashed
    // twice.
    std::atomic<int32_t> next{0};
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    auto readSegments = [&] {
        TFileReadStream file(fileName);
        auto buffer = std::make_unique<uint8_t[]>(kHashReadSize);
        // A reader that cannot open the file sets failed, which also stops the other readers at
        // their next segment.
        if (!file.IsOpen()) failed = true;
        while (!failed) {
            const int32_t i = next.fetch_add(1);
            if (i >= info.SegmentCount) return;
            int64_t left = info.Segments[static_cast<size_t>(i)].Size;
            file.Seek(int64_t{i} * info.SegmentSize);
            TSHA1Context ctx;
            while (left > 0) {
                const int64_t n =
                    file.Read(buffer.get(), static_cast<size_t>(std::min<int64_t>(left, kHashReadSize)));
                if (n < 0 || cancelled(cancel)) failed = true;
                // On an early end of file the segment digest covers what was read, as in the
                // one-reader path.
                if (n <= 0 || failed) break;
                ctx.Update(buffer.get(), static_cast<size_t>(n));
                left -= n;
                // fetch_add returns the total before this read, so n is added back to get the new
                // total.
                raiseProgress(progress, done.fetch_add(n) + n, info.FileSize);
            }
            // Each reader writes only its own slot, so no lock is needed; the joins below make the
            // slots visible to this thread.
            digests[static_cast<size_t>(i)] = ctx.Final();
        }
    };
    // A reader that fails for any reason fails the whole hash, never the process.
    auto reader = [&] {
        RunGuarded("content hash reader", readSegments, [&](const std::string&) { failed = true; });
    };
    std::vector<std::thread> pool;
    // Starts threads minus one extra readers; the calling thread is the last reader.
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(reader);
        } catch (const std::system_error&) {
            break;  // fewer readers then
        }
    }
    // The calling thread also reads, so the hash still finishes if no extra thread could start.
    reader();
    for (auto& t : pool)
        t.join();
    if (failed || cancelled(cancel)) return false;
    if (segmentDigests != nullptr) *segmentDigests = digests;
    // The same list hash as CalcStreamSegmentedHash, taken straight from memory.
    SHA1Buffer(digests.data(), digests.size() * sizeof(TSHA1Digest), digest);
    raiseProgress(progress, info.FileSize, info.FileSize);
    return true;
}

}  // namespace

bool CalcFileSegmentedHash(const std::string& fileName, TSHA1Digest& digest,
                           std::vector<TSHA1Digest>* segmentDigests, std::atomic<int32_t>* progress,
                           bool noYield, const std::atomic<bool>* cancel) {
    TFileReadStream file(fileName);
    if (!file.IsOpen()) return false;
    // Only callers that asked for no yielding get several readers.
    if (noYield) {
        const auto info = TFileSegmentInfo::ForSize(file.Size());
        // For example, 4 cores and a 1 MiB file (4 segments) give 4 readers, while a 200 KiB file
        // has one segment and stays on one reader.
        const unsigned threads = std::min({kMaxHashThreads, std::max(1u, std::thread::hardware_concurrency()),
                                           static_cast<unsigned>(info.SegmentCount)});
        if (threads > 1) {
            // Cleared first, because raiseProgress only ever raises the value.
            if (progress != nullptr) progress->store(0, std::memory_order_relaxed);
            return parallelSegmentedHash(fileName, info, threads, digest, segmentDigests, progress, cancel);
        }
    }
    // The single-reader path reuses the file that is already open.
    return CalcStreamSegmentedHash(file, digest, segmentDigests, progress, noYield, cancel);
}

bool CalcStreamSHA1(TReadStream& stream, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                    std::atomic<int32_t>* progress, bool noYield) {
    PositionGuard keep(stream);
    // Hashes from the start whatever the caller's position; the guard restores that position
    // afterwards.
    if (!stream.Seek(0)) return false;
    const int64_t total = stream.Size();
    auto buffer = std::make_unique<uint8_t[]>(kHashReadSize);
    TSHA1Context ctx;
    int64_t done = 0;
    for (;;) {
        const int64_t n = stream.Read(buffer.get(), kHashReadSize);
        if (n < 0) return false;
        ctx.Update(buffer.get(), static_cast<size_t>(n));
        done += n;
        setProgress(progress, done, total);
        if (cancelled(cancel)) return false;
        // A short read is taken as the end of the stream.
        if (n < static_cast<int64_t>(kHashReadSize)) break;
        pause(noYield, 1);
    }
    digest = ctx.Final();
    return true;
}

bool CalcFileSHA1(const std::string& fileName, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                  std::atomic<int32_t>* progress, bool noYield) {
    TFileReadStream file(fileName);
    if (!file.IsOpen()) return false;
    return CalcStreamSHA1(file, digest, cancel, progress, noYield);
}

bool CalcStreamRangeSHA1(TReadStream* stream, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                         bool noYield, int64_t count, int64_t offset) {
    // Zero on every failure, including a zero or negative count.
    digest.fill(0);
    if (stream == nullptr || count <= 0) return false;
    PositionGuard keep(*stream);
    if (!stream->Seek(offset)) return false;
    auto buffer = std::make_unique<uint8_t[]>(kHashReadSize);
    TSHA1Context ctx;
    while (count > 0) {
        const int64_t n =
            stream->Read(buffer.get(), static_cast<size_t>(std::min<int64_t>(count, kHashReadSize)));
        if (n < 0) return false;
        // The range may run past the end; the digest covers the bytes that exist.
        if (n == 0) break;
        ctx.Update(buffer.get(), static_cast<size_t>(n));
        count -= n;
        if (cancelled(cancel)) return false;
        pause(noYield, 0);
    }
    digest = ctx.Final();
    return true;
}

bool CalcFastFileHash(const std::string& fileName, TSHA1Digest& digest) {
    TFileReadStream file(fileName);
    if (!file.IsOpen()) return false;
    const int64_t size = file.Size();
    // A file no larger than kFastHashSegment is hashed whole, as one range.
    const int64_t segment = size > kFastHashSegment ? kFastHashSegment : size;
    const int64_t count = size > kFastHashSegment ? (size + kFastHashSegment - 1) / kFastHashSegment : 1;
    // Picks the first, middle and last segments. For example, 5 segments give 0, 2, 4; 2 give 0,
    // 0, 1; one gives 0, 0, 0.
    int64_t picks[3] = {0, (count - 1) / 2, count - 1};
    // The picks never decrease, so unique drops repeats: 0, 0, 1 becomes 0, 1, and a one-segment
    // file is read once.
    const int64_t* end = std::unique(std::begin(picks), std::end(picks));
    TSHA1Context outer;
    for (const int64_t* i = picks; i != end; ++i) {
        TSHA1Digest d;
        // The last range may hold less than a full segment. An empty file gives a count of 0, so
        // the call returns false.
        if (!CalcStreamRangeSHA1(&file, d, nullptr, true, segment, *i * kFastHashSegment)) return false;
        // The result is SHA-1 over the chosen ranges' digests, not over their bytes.
        outer.Update(d.data(), d.size());
    }
    digest = outer.Final();
    return true;
}

}  // namespace sorrel
