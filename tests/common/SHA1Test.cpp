/*
 * Checks the SHA-1 helpers: one-shot and incremental digests on both the portable and the
 * CPU-extension code paths, hex conversion, the all-zero digest, text hashing, the size-dependent
 * segment rule, and the segmented content hash plus whole-file, range and fast hashes over files
 * and streams. File results are compared with the system sha1sum tool. The inputs are zero-filled
 * sparse files or random data written to a temporary folder, so large files cost no disk space.
 * HookedStream wraps an in-memory stream so a test can cancel, sample progress or inject a read
 * failure after any read. The portable/CPU choice persists across calls, so onBothPaths must leave
 * the CPU path selected when it returns.
 */
#include "common/SHA1.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/SHA1Compress.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

// Output depends only on the seed, so failures reproduce; each byte keeps the low 8 bits of a
// 32-bit draw.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// One-shot digest as upper-case hex; the tests use it as the expected value throughout.
std::string hexOf(const void* data, size_t n) {
    TSHA1Digest d;
    SHA1Buffer(data, n, d);
    return SHA1DigestToHex(d);
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file of zeros that takes no disk space.
void sparseFile(const fs::path& p, int64_t size) {
    // resize_file needs an existing path, so the file is created first; growing it leaves a hole
    // that reads back as zeros.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, static_cast<uintmax_t>(size));
}

// Upper-case digest of the file as the system's sha1sum computes it.
std::string sha1sum(const fs::path& p) {
    // The path is single-quoted so that spaces in the temporary folder path stay one shell
    // argument.
    const std::string cmd = "sha1sum '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return {};
    char line[128] = {};
    const bool got = std::fgets(line, sizeof(line), f) != nullptr;
    ::pclose(f);
    // sha1sum prints the 40 hex digits before the file name; a failed read gives an empty string,
    // which the hex parser rejects, so the caller's check fails.
    std::string hex = got ? std::string(line, 40) : std::string();
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Digest as bytes, from sha1sum's text.
TSHA1Digest sha1sumDigest(const fs::path& p) {
    TSHA1Digest d;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    EXPECT_TRUE(HexToSHA1Digest(sha1sum(p), d));
    return d;
}

// Runs a test body once on the portable path and once on the CPU extensions (when present).
template <typename F>
void onBothPaths(F body) {
    for (bool portable : {true, false}) {
        SCOPED_TRACE(portable ? "portable" : "cpu extensions");
        SHA1ForcePortable(portable);
        body();
    }
    // Ends on the CPU path, because the choice outlives this helper and later tests expect the
    // default.
    SHA1ForcePortable(false);
}

TEST(SHA1, KnownVectors) {
    onBothPaths([] {
        // Covers the empty message, a single block, a 56-byte message whose padding spills into a
        // second block, and a long input of many blocks.
        EXPECT_EQ(hexOf("", 0), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
        EXPECT_EQ(hexOf("abc", 3), "A9993E364706816ABA3E25717850C26C9CD0D89D");
        const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        EXPECT_EQ(hexOf(two.data(), two.size()), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
        const std::string million(1000000, 'a');
        EXPECT_EQ(hexOf(million.data(), million.size()), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    });
}

TEST(SHA1, IncrementalFeedingMatchesOneShotAndPathsAgree) {
    const auto data = randomBytes(5000, 3);
    std::vector<std::string> portable;
    SHA1ForcePortable(true);
    // Lengths 0 to 299 cross the 55/56-byte padding split and the 64-byte block edge several
    // times; these portable digests become the reference for the CPU path.
    for (size_t n = 0; n < 300; ++n)
        portable.push_back(hexOf(data.data(), n));
    SHA1ForcePortable(false);
    for (size_t n = 0; n < 300; ++n)
        EXPECT_EQ(hexOf(data.data(), n), portable[n]) << n;

    // Uneven pieces cross the 64-byte buffer at every offset.
    TSHA1Context ctx;
    std::mt19937 rng(5);
    size_t at = 0;
    while (at < data.size()) {
        // rng() % 130 gives pieces of 0 to 129 bytes, so empty updates, partial fills and updates
        // spanning two whole blocks all occur; min keeps the last piece inside the data.
        const size_t piece = std::min<size_t>(rng() % 130, data.size() - at);
        ctx.Update(data.data() + at, piece);
        at += piece;
    }
    // The digest from all the uneven pieces must equal one call over the full 5000 bytes.
    EXPECT_EQ(SHA1DigestToHex(ctx.Final()), hexOf(data.data(), data.size()));
}

TEST(SHA1, HexConversion) {
    TSHA1Digest d;
    SHA1Buffer("abc", 3, d);
    const std::string hex = SHA1DigestToHex(d);
    TSHA1Digest back;
    std::string lower = hex;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Parsing accepts lower-case hex even though SHA1DigestToHex writes upper case.
    EXPECT_TRUE(HexToSHA1Digest(lower, back));
    EXPECT_TRUE(SHA1DigestEqual(back, d));

    // One character short, one extra, empty, and a non-hex first character must all be rejected.
    for (const std::string& bad : {hex.substr(0, 39), hex + "0", std::string(), "G" + hex.substr(1)}) {
        // Filling the digest with 7s first proves that a failed parse zeroes the output rather
        // than leaving it as it was.
        back.fill(7);
        EXPECT_FALSE(HexToSHA1Digest(bad, back)) << bad;
        EXPECT_TRUE(SHA1DigestIsZero(back)) << bad;
    }
}

// The "no hash known" test: one set bit anywhere makes a digest known.
TEST(SHA1, ZeroDigestIsOnlyTheAllZeroOne) {
    TSHA1Digest d{};
    EXPECT_TRUE(SHA1DigestIsZero(d));
    // Tests the first, a middle and the last byte, each with its lowest and highest bit, so a
    // check that skips bytes or bits would be caught.
    for (const size_t at : {size_t(0), size_t(9), d.size() - 1})
        for (const uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            d.fill(0);
            d[at] = bit;
            EXPECT_FALSE(SHA1DigestIsZero(d)) << at << " " << int(bit);
        }
}

TEST(SHA1, TextIsHashedInTheOemCodePage) {
    TSHA1Digest d;
    SHA1OfText("\xE4\xB8\xAD\xE6\x96\x87", d);  // two Chinese characters, four bytes in GBK
    // The text is converted before hashing, so the digest is that of the four converted bytes, not
    // of the six input bytes.
    EXPECT_EQ(SHA1DigestToHex(d), hexOf("\xD6\xD0\xCE\xC4", 4));
    SHA1OfText("", d);
    EXPECT_EQ(SHA1DigestToHex(d), hexOf("", 0));
    // The view holds five bytes, but the digest equals that of "ab": hashing stops at the embedded
    // NUL.
    SHA1OfText(std::string_view("ab\0cd", 5), d);
    EXPECT_EQ(SHA1DigestToHex(d), hexOf("ab", 2));
}

TEST(SHA1, SegmentRuleBounds) {
    constexpr int64_t MiB = 1024 * 1024;
    struct Case {
        int64_t size;
        int32_t segment;
        int32_t count;
        int32_t last;
    };
    // Expected rule: up to 128 MiB segments are 256 KiB, up to 256 MiB 512 KiB, up to 512 MiB 1
    // MiB, and beyond that 2 MiB. The count rounds up and the last segment holds the remainder.
    // For example, 5000 MiB + 7 is 2500 whole 2 MiB segments plus one of 7 bytes, giving count
    // 2501, last size 7 and last index 2500.
    for (const Case& c : {Case{0, 262144, 0, 0}, Case{1, 262144, 1, 1}, Case{262144, 262144, 1, 262144},
                          Case{262145, 262144, 2, 1}, Case{128 * MiB, 262144, 512, 262144},
                          Case{128 * MiB + 1, 524288, 257, 1}, Case{256 * MiB, 524288, 512, 524288},
                          Case{256 * MiB + 1, 1048576, 257, 1}, Case{512 * MiB, 1048576, 512, 1048576},
                          Case{512 * MiB + 1, 2097152, 257, 1}, Case{5000 * MiB + 7, 2097152, 2501, 7}}) {
        const auto info = TFileSegmentInfo::ForSize(c.size);
        EXPECT_EQ(info.SegmentSize, c.segment) << c.size;
        EXPECT_EQ(info.SegmentCount, c.count) << c.size;
        // An empty file has no segments, so there is no last segment to check.
        if (c.count > 0) {
            EXPECT_EQ(info.Segments.back().Size, c.last) << c.size;
            EXPECT_EQ(info.Segments.back().Index, c.count - 1) << c.size;
        }
    }
}

// Content hash built from sha1sum's digests of every piece, and the whole-file digest, on files whose
// sizes sit on and just past the first segment bound.
TEST(SHA1, FileDigestsMatchSha1sumAtSegmentBounds) {
    test::TempFolder dir;
    // Exactly 128 MiB, and one byte more, which moves the file to the next segment size.
    for (const int64_t size : {int64_t{134217728}, int64_t{134217729}}) {
        SCOPED_TRACE(size);
        const auto file = dir / "big.bin";
        sparseFile(file, size);
        const int32_t segment = ContentHashSegmentSize(size);
        sparseFile(dir / "piece", segment);
        // The tail is a full segment when the size divides evenly, otherwise the remainder;
        // 134217729 with 524288-byte segments leaves a 1-byte tail.
        sparseFile(dir / "tail", size % segment == 0 ? segment : size % segment);
        // Every piece is zeros, so all full segments share one digest and only the tail can
        // differ.
        const TSHA1Digest piece = sha1sumDigest(dir / "piece"), tail = sha1sumDigest(dir / "tail");
        // Rounds up: 134217728 / 262144 is exactly 512, and 134217729 / 524288 rounds up to 257.
        const int64_t count = (size + segment - 1) / segment;
        std::vector<uint8_t> list;
        for (int64_t i = 0; i < count; ++i) {
            const auto& d = i + 1 < count ? piece : tail;
            list.insert(list.end(), d.begin(), d.end());
        }
        writeFile(dir / "list", list);

        TSHA1Digest content, whole;
        std::vector<TSHA1Digest> segments;
        // Starting at -1 shows that the hash itself writes the final 100.
        std::atomic<int32_t> progress{-1};
        ASSERT_TRUE(CalcFileSegmentedHash(file.string(), content, &segments, &progress, true, nullptr));
        // The content hash is the SHA-1 of all segment digests laid end to end in order.
        EXPECT_EQ(SHA1DigestToHex(content), sha1sum(dir / "list"));
        EXPECT_EQ(static_cast<int64_t>(segments.size()), count);
        EXPECT_EQ(progress.load(), 100);
        ASSERT_TRUE(CalcFileSHA1(file.string(), whole, nullptr, nullptr, true));
        EXPECT_EQ(SHA1DigestToHex(whole), sha1sum(file));
    }
}

TEST(SHA1, ContentHashOfSmallFiles) {
    test::TempFolder dir;
    // Random data over three segments and a tail, against sha1sum of each piece.
    const auto data = randomBytes(3 * 262144 + 1000, 11);
    writeFile(dir / "f", data);
    std::vector<uint8_t> list;
    // Cuts the data at 262144-byte steps, the segment size the rule gives for a file of this size.
    for (size_t at = 0; at < data.size(); at += 262144) {
        writeFile(dir / "p",
                  std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                       data.begin() + static_cast<long>(std::min(at + 262144, data.size()))));
        const auto d = sha1sumDigest(dir / "p");
        list.insert(list.end(), d.begin(), d.end());
    }
    writeFile(dir / "list", list);
    TSHA1Digest content;
    std::vector<TSHA1Digest> segments;
    for (const bool noYield : {false, true}) {  // one reader, and several
        std::atomic<int32_t> progress{-1};
        ASSERT_TRUE(
            CalcFileSegmentedHash((dir / "f").string(), content, &segments, &progress, noYield, nullptr));
        EXPECT_EQ(SHA1DigestToHex(content), sha1sum(dir / "list"));
        ASSERT_EQ(segments.size(), 4u);
        // The fourth segment is the 1000-byte tail past three full segments.
        EXPECT_EQ(SHA1DigestToHex(segments[3]), hexOf(data.data() + 3 * 262144, 1000));
        EXPECT_EQ(progress.load(), 100);
        // With the cancel flag already set, the hash returns false instead of finishing.
        const std::atomic<bool> cancel{true};
        EXPECT_FALSE(
            CalcFileSegmentedHash((dir / "f").string(), content, nullptr, nullptr, noYield, &cancel));
    }

    // One byte: the hash of that byte's digest. Empty: the hash of nothing, with progress at 100.
    writeFile(dir / "one", {0x41});
    TSHA1Digest one;
    SHA1Buffer("A", 1, one);
    ASSERT_TRUE(CalcFileSegmentedHash((dir / "one").string(), content, nullptr, nullptr, true, nullptr));
    // For a one-segment file, the content hash is the SHA-1 of that segment's 20-byte digest, not
    // the digest itself.
    EXPECT_EQ(SHA1DigestToHex(content), hexOf(one.data(), 20));

    writeFile(dir / "empty", {});
    std::atomic<int32_t> progress{-1};
    ASSERT_TRUE(
        CalcFileSegmentedHash((dir / "empty").string(), content, &segments, &progress, true, nullptr));
    // With no segments, the content hash is the SHA-1 of zero bytes.
    EXPECT_EQ(SHA1DigestToHex(content), hexOf("", 0));
    EXPECT_TRUE(segments.empty());
    EXPECT_EQ(progress.load(), 100);
    ASSERT_TRUE(CalcFileSHA1((dir / "empty").string(), content, nullptr, &progress, true));
    EXPECT_EQ(progress.load(), 100);

    EXPECT_FALSE(CalcFileSegmentedHash((dir / "missing").string(), content, nullptr, nullptr, true, nullptr));
    EXPECT_FALSE(CalcFileSHA1((dir / "missing").string(), content, nullptr, nullptr, true));
    // dir / "" names the temporary folder itself, which exists but is not a regular file.
    EXPECT_FALSE(CalcFileSHA1((dir / "").string(), content, nullptr, nullptr, true));  // a folder
}

// A memory stream that runs a hook after every read: to cancel mid-way, watch progress, or fail.
class HookedStream : public TMemoryReadStream {
public:
    using TMemoryReadStream::TMemoryReadStream;
    // Receives each read's byte count; its return value replaces that count, so it can report -1
    // as a read failure.
    std::function<int64_t(int64_t)> afterRead;
    int64_t Read(void* buffer, size_t count) override {
        const int64_t n = TMemoryReadStream::Read(buffer, count);
        return afterRead ? afterRead(n) : n;
    }
};

TEST(SHA1, CancelStopsWithFalseAndRestoresThePosition) {
    const auto data = randomBytes(600000, 2);
    std::atomic<bool> cancel{false};
    HookedStream stream(data.data(), data.size());
    int reads = 0;
    // Counting reads lets the test cancel at a known point and then prove that no further read
    // followed.
    stream.afterRead = [&](int64_t n) {
        if (++reads == 5) cancel = true;  // inside the first segment
        return n;
    };
    // A non-zero start shows that the functions restore the position they found, not position 0.
    stream.Seek(1234);
    TSHA1Digest d;
    EXPECT_FALSE(CalcStreamSegmentedHash(stream, d, nullptr, nullptr, true, &cancel));
    EXPECT_EQ(stream.Position(), 1234);
    // Exactly five reads: the hash sees the flag before it issues a sixth read.
    EXPECT_EQ(reads, 5);

    reads = 0;
    // The hook is still installed, so each of the next two calls is cancelled on its own fifth
    // read.
    cancel = false;
    EXPECT_FALSE(CalcStreamSHA1(stream, d, &cancel, nullptr, true));
    EXPECT_EQ(stream.Position(), 1234);
    reads = 0;
    cancel = false;
    // The argument order is length then offset, as RangeHash shows: 500000 bytes starting at
    // offset 10.
    EXPECT_FALSE(CalcStreamRangeSHA1(&stream, d, &cancel, true, 500000, 10));
    EXPECT_EQ(stream.Position(), 1234);
}

TEST(SHA1, ProgressClimbsToOneHundred) {
    const auto data = randomBytes(700000, 4);
    HookedStream stream(data.data(), data.size());
    std::atomic<int32_t> progress{-1};
    std::vector<int32_t> seen;
    stream.afterRead = [&](int64_t n) {
        // Sampled after every read: the first sample shows progress was set to 0 before reading,
        // and the sorted check shows it never goes back.
        seen.push_back(progress.load());
        return n;
    };
    TSHA1Digest d;
    ASSERT_TRUE(CalcStreamSegmentedHash(stream, d, nullptr, &progress, true, nullptr));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(progress.load(), 100);
}

TEST(SHA1, ReadErrorFailsTheHash) {
    const auto data = randomBytes(100000, 6);
    HookedStream stream(data.data(), data.size());
    // Every read reports failure, so none of the three functions may produce a digest.
    stream.afterRead = [](int64_t) { return int64_t{-1}; };
    TSHA1Digest d;
    EXPECT_FALSE(CalcStreamSegmentedHash(stream, d, nullptr, nullptr, true, nullptr));
    EXPECT_FALSE(CalcStreamSHA1(stream, d, nullptr, nullptr, true));
    EXPECT_FALSE(CalcStreamRangeSHA1(&stream, d, nullptr, true, 100, 0));
}

TEST(SHA1, RangeHash) {
    const auto data = randomBytes(1000, 8);
    TMemoryReadStream stream(data.data(), data.size());
    TSHA1Digest d;
    ASSERT_TRUE(CalcStreamRangeSHA1(&stream, d, nullptr, true, 100, 50));
    EXPECT_EQ(SHA1DigestToHex(d), hexOf(data.data() + 50, 100));
    // Past the end the digest covers what is there.
    ASSERT_TRUE(CalcStreamRangeSHA1(&stream, d, nullptr, true, 500, 900));
    EXPECT_EQ(SHA1DigestToHex(d), hexOf(data.data() + 900, 100));
    d.fill(1);
    // A zero length fails and zeroes the digest, which was filled with 1s so the change is
    // visible.
    EXPECT_FALSE(CalcStreamRangeSHA1(&stream, d, nullptr, true, 0, 0));
    EXPECT_TRUE(SHA1DigestIsZero(d));
    // A null stream makes the call fail.
    EXPECT_FALSE(CalcStreamRangeSHA1(nullptr, d, nullptr, true, 10, 0));
}

TEST(SHA1, FastFileHashPiecesByFileSize) {
    test::TempFolder dir;
    auto digestOf = [&](const std::vector<uint8_t>& data, int64_t at, int64_t n) {
        TSHA1Digest d;
        SHA1Buffer(data.data() + at, static_cast<size_t>(n), d);
        return d;
    };
    struct Case {
        size_t size;
        std::vector<int64_t> pieces;
    };
    // The case sizes are written in 262144-byte units, so their piece lists assume
    // kFastHashSegment has that value.
    constexpr int64_t S = kFastHashSegment;
    // Expected pieces by segment count: 1 gives {0}, 2 gives {0,1}, 3 gives {0,1,2}, and 7 gives
    // {0,3,6}. In each case these are the first, the middle (count/2) and the last segment, with
    // repeats dropped.
    for (const Case& c : {Case{1, {0}}, Case{262144, {0}}, Case{262145, {0, 1}},
                          Case{2 * 262144 + 1, {0, 1, 2}}, Case{6 * 262144 + 10, {0, 3, 6}}}) {
        SCOPED_TRACE(c.size);
        const auto data = randomBytes(c.size, static_cast<unsigned>(c.size));
        writeFile(dir / "f", data);
        std::vector<uint8_t> list;
        for (int64_t i : c.pieces) {
            // The last piece may be short: for 2*262144+1 bytes, piece 2 holds 1 byte.
            const int64_t n = std::min<int64_t>(S, static_cast<int64_t>(c.size) - i * S);
            const auto d = digestOf(data, i * S, n);
            list.insert(list.end(), d.begin(), d.end());
        }
        TSHA1Digest fast;
        ASSERT_TRUE(CalcFastFileHash((dir / "f").string(), fast));
        EXPECT_EQ(SHA1DigestToHex(fast), hexOf(list.data(), list.size()));
    }
    writeFile(dir / "empty", {});
    TSHA1Digest fast;
    // An empty file has no piece to hash, so the fast hash fails, whereas the content hash
    // succeeds on empty input.
    EXPECT_FALSE(CalcFastFileHash((dir / "empty").string(), fast));
    EXPECT_FALSE(CalcFastFileHash((dir / "missing").string(), fast));
}

}  // namespace
}  // namespace sorrel
