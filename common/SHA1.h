// SHA-1 (FIPS 180-1) and the three ways the system names a file by it: the content hash over the
// segment digests, the fast hash over three 256 KiB pieces, and the plain digest of a whole file or text.
// Every file hash runs on the caller's thread, can report a percentage and be cancelled from another
// thread, and sleeps briefly between reads unless told not to; a caller that asks for no pauses wants
// speed, and the content hash of a file then reads with up to four threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ReadStream.h"

namespace sorrel {

using TSHA1Digest = std::array<uint8_t, 20>;

// Incremental SHA-1; Final clears the whole state.
class TSHA1Context {
public:
    TSHA1Context() { Reset(); }
    ~TSHA1Context();
    void Reset();
    void Update(const void* data, size_t length);
    TSHA1Digest Final();

private:
    uint32_t state_[5];
    uint64_t bitLength_;
    uint8_t buffer_[64];
    size_t fill_;
};

// Bytes of one read of the file hashes.
inline constexpr size_t kHashReadSize = 16384;
// Piece size of the fast file hash.
inline constexpr int64_t kFastHashSegment = 262144;

void SHA1Buffer(const void* data, size_t length, TSHA1Digest& digest);
// Digest of the text in the OEM code page, without terminator.
void SHA1OfText(std::string_view text, TSHA1Digest& digest);
bool SHA1DigestEqual(const TSHA1Digest& a, const TSHA1Digest& b);
bool SHA1DigestIsZero(const TSHA1Digest& digest);
// 40 upper-case hexadecimal digits, first byte first.
std::string SHA1DigestToHex(const TSHA1Digest& digest);
// False, and the zero digest, unless the text is exactly 40 hexadecimal digits (either case).
bool HexToSHA1Digest(std::string_view text, TSHA1Digest& digest);

// Segment size of the content hash for a file of the given size: 256 KiB up to 128 MiB, 512 KiB up to
// 256 MiB, 1 MiB up to 512 MiB, 2 MiB above (each bound inclusive).
int32_t ContentHashSegmentSize(int64_t fileSize);

// The working record of a content hash: how a file of a given size is cut into segments.
struct TFileSegmentInfo {
    struct TSegment {
        int32_t Index = 0;
        int32_t Size = 0;
        TSHA1Digest Digest{};
    };
    int64_t FileSize = 0;
    int32_t SegmentSize = 0;
    int32_t SegmentCount = 0;
    std::vector<TSegment> Segments;

    static TFileSegmentInfo ForSize(int64_t fileSize);
};

// One run of the content hash over an open stream; CalcSegmentSHA1 hashes one segment of it.
class TSegmentedHash {
public:
    TSegmentedHash(TReadStream& stream, std::atomic<int32_t>* progress, bool noYield,
                   const std::atomic<bool>* cancel);
    const TFileSegmentInfo& Info() const { return info_; }
    // False on cancel or read error; true without a digest for an index outside the list.
    bool CalcSegmentSHA1(int32_t index, TSHA1Digest& digest);

private:
    TReadStream& stream_;
    std::atomic<int32_t>* progress_;
    bool noYield_;
    const std::atomic<bool>* cancel_;
    TFileSegmentInfo info_;
    int64_t done_ = 0;
};

// Content hash: the SHA-1 of the segment digests in order; each segment's digest also goes to
// segmentDigests when given. The stream's position is restored in every case.
bool CalcStreamSegmentedHash(TReadStream& stream, TSHA1Digest& digest,
                             std::vector<TSHA1Digest>* segmentDigests, std::atomic<int32_t>* progress,
                             bool noYield, const std::atomic<bool>* cancel);
bool CalcFileSegmentedHash(const std::string& fileName, TSHA1Digest& digest,
                           std::vector<TSHA1Digest>* segmentDigests, std::atomic<int32_t>* progress,
                           bool noYield, const std::atomic<bool>* cancel);

// SHA-1 of the whole stream or file.
bool CalcStreamSHA1(TReadStream& stream, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                    std::atomic<int32_t>* progress, bool noYield);
bool CalcFileSHA1(const std::string& fileName, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                  std::atomic<int32_t>* progress, bool noYield);

// SHA-1 of count bytes from offset (fewer when the stream ends first); false for a count of 0 or less.
bool CalcStreamRangeSHA1(TReadStream* stream, TSHA1Digest& digest, const std::atomic<bool>* cancel,
                         bool noYield, int64_t count, int64_t offset);

// Fast file hash: SHA-1 of the digests of the first, middle and last 256 KiB pieces (each once);
// false for an empty or unreadable file.
bool CalcFastFileHash(const std::string& fileName, TSHA1Digest& digest);

}  // namespace sorrel
