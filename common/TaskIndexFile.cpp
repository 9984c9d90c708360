/*
 * Converts a task index between its in-memory form and its bytes: a 3920-byte header at fixed
 * offsets, then the block bitmap, then one 20-byte hash per segment. TFileLayout derives every
 * count from the file size alone, so DecodeTaskIndex can check a file's exact length against the
 * size its own header holds before it takes anything else. Writing zeroes the header first and
 * cuts strings to their fields; reading takes counted strings by their length byte and the main
 * URL up to its terminator. TaskIndexHeaderOf and ApplyTaskIndexHeader map the header to and from
 * the task record field for field.
 */
#include "common/TaskIndexFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/ByteOrder.h"

namespace sorrel {
namespace {

// Field offsets of the header.
constexpr int kOffFileSize = 0;
constexpr int kOffSHA1Hash = 8;
constexpr int kOffBrenmoorHash = 28;
constexpr int kOffTaskType = 48;
constexpr int kOffDownType = 49;
constexpr int kOffKeptByte50 = 50;
constexpr int kOffDownFinishExec = 51;
// Each counted string field spans 256 bytes (52 to 308, 316 to 572, 572 to 828, 1084 to 1340, 3388
// to 3644, 3644 to 3900): one length byte and up to kIndexStringBytes bytes of text.
constexpr int kOffFileName = 52;
constexpr int kOffCreateTime = 308;
constexpr int kOffDestFileName = 316;
constexpr int kOffTempFileName = 572;
// The data file's identity: a mark (1), three zero bytes, then device, inode, size and modification
// time in nanoseconds, 8 bytes each; the rest of the 256-byte field stays zero.
constexpr int kOffDataFile = 828;
// Any other byte at 828, including the zero of an index written without it, reads as no identity
// recorded. The mark is followed by three zero bytes, then four 8-byte values from 832 to 864.
constexpr uint8_t kDataFileMark = 1;
constexpr int kOffKeptText1084 = 1084;
constexpr int kOffMainUrl = 1340;
constexpr int kOffRefererUrl = 3388;
constexpr int kOffKeptText3644 = 3644;
// Kept3904 takes 8 bytes (3904 to 3912) and the other integers 4, so the last field ends at 3920,
// the header size.
constexpr int kOffKept3900 = 3900;
constexpr int kOffKept3904 = 3904;
constexpr int kOffResType = 3912;
constexpr int kOffKept3916 = 3916;
constexpr int kMainUrlField = 2048;
static_assert(kOffMainUrl + kMainUrlField == kOffRefererUrl && kIndexUrlBytes < kMainUrlField,
              "the main URL keeps its zero terminator inside its field");

// The length byte can hold the whole count because CutUtf8 limits it to 255. Bytes after the
// copied text keep the zeros the header writer set.
void putCounted(uint8_t* out, std::string_view text) {
    const std::string_view cut = CutUtf8(text, kIndexStringBytes);
    out[0] = uint8_t(cut.size());
    std::memcpy(out + 1, cut.data(), cut.size());
}

// The length byte is taken as it stands; at most 255 it never reads past the 256-byte field.
std::string getCounted(const uint8_t* in) {
    return std::string(reinterpret_cast<const char*>(in + 1), in[0]);
}

}  // namespace

int32_t TFileLayout::SegmentBlocksFor(int64_t fileSize) {
    // The same segments as the content hash, so segment hashes combine into it.
    return ContentHashSegmentSize(fileSize) / kBlockSize;
}

bool TFileLayout::ForSize(int64_t fileSize, TFileLayout& layout) {
    // Zero or negative sizes are refused, so every layout has at least one block and one segment.
    if (fileSize <= 0) return false;
    // Rounded up without adding first: a size read from a file may be near the 64-bit maximum.
    const int64_t blocks = fileSize / kBlockSize + (fileSize % kBlockSize != 0 ? 1 : 0);
    // Blocks is 32-bit, and the block numbers used by the bitmap must fit in it.
    if (blocks > std::numeric_limits<int32_t>::max()) return false;
    layout.FileSize = fileSize;
    layout.Blocks = int32_t(blocks);
    layout.SegmentBlocks = SegmentBlocksFor(fileSize);
    // For example, a 1,000,000-byte file has 976 whole blocks and one partial block, so 977
    // blocks; at 512 blocks a segment that gives 1 segment plus one partial, so 2 segments.
    layout.Segments = layout.Blocks / layout.SegmentBlocks + (layout.Blocks % layout.SegmentBlocks ? 1 : 0);
    return true;
}

// Only the last segment can be short. In the same example a segment is 524,288 bytes, and segment
// 1 has 1,000,000 - 524,288 = 475,712 bytes; an index outside the range gives 0.
int64_t TFileLayout::SegmentLength(int32_t segment) const {
    if (segment < 0 || segment >= Segments) return 0;
    const int64_t rest = FileSize % SegmentBytes();
    if (segment == Segments - 1 && rest != 0) return rest;
    return SegmentBytes();
}

// In the same example the last segment holds 977 % 512 = 465 blocks.
int32_t TFileLayout::SegmentBlockCount(int32_t segment) const {
    if (segment < 0 || segment >= Segments) return 0;
    if (segment == Segments - 1 && Blocks % SegmentBlocks != 0) return Blocks % SegmentBlocks;
    return SegmentBlocks;
}

// The signed and unsigned casts keep the bits, so a record taken through the header and applied
// back gets the same values.
TTaskIndexHeader TaskIndexHeaderOf(const TDownTaskParam& p) {
    TTaskIndexHeader h;
    h.FileSize = p.FileSize;
    h.SHA1Hash = p.SHA1Hash;
    h.BrenmoorHash = p.BrenmoorHash;
    h.TaskType = p.TaskType;
    h.DownType = p.DownType;
    h.KeptByte50 = p.CheckFile;
    h.DownFinishExec = p.DownFinishExec;
    h.FileName = p.FileName;
    h.CreateTime = p.CreateTime;
    h.DestFileName = p.DestFileName;
    h.TempFileName = p.TempFileName;
    h.KeptText1084 = p.ReservedText;
    h.MainUrl = p.MainUrl;
    h.RefererUrl = p.RefererUrl;
    h.KeptText3644 = p.LinkTitle;
    h.Kept3900 = uint32_t(p.AddResult);
    h.Kept3904 = p.TaskMaxSpeed;
    h.ResType = uint32_t(p.ResType);
    h.Kept3916 = uint32_t(p.ReservedValue);
    return h;
}

void ApplyTaskIndexHeader(const TTaskIndexHeader& h, TDownTaskParam& p) {
    p.FileSize = h.FileSize;
    p.SHA1Hash = h.SHA1Hash;
    p.BrenmoorHash = h.BrenmoorHash;
    p.TaskType = h.TaskType;
    p.DownType = h.DownType;
    p.CheckFile = h.KeptByte50;
    p.DownFinishExec = h.DownFinishExec;
    p.FileName = h.FileName;
    p.CreateTime = h.CreateTime;
    p.DestFileName = h.DestFileName;
    p.TempFileName = h.TempFileName;
    p.ReservedText = h.KeptText1084;
    p.MainUrl = h.MainUrl;
    p.RefererUrl = h.RefererUrl;
    p.LinkTitle = h.KeptText3644;
    p.AddResult = int32_t(h.Kept3900);
    p.TaskMaxSpeed = h.Kept3904;
    p.ResType = int32_t(h.ResType);
    p.ReservedValue = int32_t(h.Kept3916);
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // The test looks at the byte just past the cut. For example, "é" is C3 A9; cut to 1 byte,
    // text[1] is A9, a continuation byte, so end steps back to 0 and the result is empty.
    size_t end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that would be split.
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// A NUL inside the main URL would end it early on reload, because that field is zero-terminated
// rather than counted.
bool TaskIndexFieldsFit(const TTaskIndexHeader& h) {
    return h.DestFileName.size() <= size_t(kIndexStringBytes) &&
           h.TempFileName.size() <= size_t(kIndexStringBytes) && h.MainUrl.size() <= size_t(kIndexUrlBytes) &&
           h.MainUrl.find('\0') == std::string::npos;
}

void WriteTaskIndexHeader(const TTaskIndexHeader& h, uint8_t* out) {
    // Zeroing first leaves unused bytes, the terminator after the main URL and the data-file mark
    // at zero when nothing else is written there.
    std::memset(out, 0, kTaskIndexHeaderSize);
    PutLE(out + kOffFileSize, uint64_t(h.FileSize), 8);
    std::memcpy(out + kOffSHA1Hash, h.SHA1Hash.data(), 20);
    std::memcpy(out + kOffBrenmoorHash, h.BrenmoorHash.data(), 20);
    out[kOffTaskType] = h.TaskType;
    out[kOffDownType] = h.DownType;
    out[kOffKeptByte50] = h.KeptByte50;
    out[kOffDownFinishExec] = h.DownFinishExec;
    putCounted(out + kOffFileName, h.FileName);
    // The double's bit pattern is stored as a little-endian 64-bit integer and read back the same
    // way.
    uint64_t timeBits = 0;
    static_assert(sizeof(double) == 8);
    std::memcpy(&timeBits, &h.CreateTime, 8);
    PutLE(out + kOffCreateTime, timeBits, 8);
    putCounted(out + kOffDestFileName, h.DestFileName);
    putCounted(out + kOffTempFileName, h.TempFileName);
    putCounted(out + kOffKeptText1084, h.KeptText1084);
    const std::string_view whole(h.MainUrl);
    // The URL stops at its first NUL and is cut to 2047 bytes, so byte 2047 of its 2048-byte field
    // always stays zero as its terminator.
    const std::string_view url = CutUtf8(whole.substr(0, whole.find('\0')), kIndexUrlBytes);
    std::memcpy(out + kOffMainUrl, url.data(), url.size());  // the rest of the field stays zero
    putCounted(out + kOffRefererUrl, h.RefererUrl);
    putCounted(out + kOffKeptText3644, h.KeptText3644);
    PutLE(out + kOffKept3900, h.Kept3900, 4);
    // Stored sign-extended: -1 becomes eight 0xFF bytes. The reader keeps only the low 32 bits,
    // which gives -1 back.
    PutLE(out + kOffKept3904, uint64_t(int64_t(h.Kept3904)), 8);
    PutLE(out + kOffResType, h.ResType, 4);
    PutLE(out + kOffKept3916, h.Kept3916, 4);
    if (h.DataFileRecorded) {
        out[kOffDataFile] = kDataFileMark;
        PutLE(out + kOffDataFile + 4, h.DataFile.Device, 8);
        PutLE(out + kOffDataFile + 12, h.DataFile.Inode, 8);
        PutLE(out + kOffDataFile + 20, uint64_t(h.DataFile.Size), 8);
        PutLE(out + kOffDataFile + 28, uint64_t(h.DataFile.ModifiedNs), 8);
    }
}

// Nothing is checked here: DecodeTaskIndex checks the file size against the index length.
TTaskIndexHeader ReadTaskIndexHeader(const uint8_t* in) {
    TTaskIndexHeader h;
    h.FileSize = int64_t(GetLE(in + kOffFileSize, 8));
    std::memcpy(h.SHA1Hash.data(), in + kOffSHA1Hash, 20);
    std::memcpy(h.BrenmoorHash.data(), in + kOffBrenmoorHash, 20);
    h.TaskType = in[kOffTaskType];
    h.DownType = in[kOffDownType];
    h.KeptByte50 = in[kOffKeptByte50];
    h.DownFinishExec = in[kOffDownFinishExec];
    h.FileName = getCounted(in + kOffFileName);
    const uint64_t timeBits = GetLE(in + kOffCreateTime, 8);
    std::memcpy(&h.CreateTime, &timeBits, 8);
    h.DestFileName = getCounted(in + kOffDestFileName);
    h.TempFileName = getCounted(in + kOffTempFileName);
    h.KeptText1084 = getCounted(in + kOffKeptText1084);
    const char* url = reinterpret_cast<const char*>(in + kOffMainUrl);
    // strnlen caps the scan at 2047 bytes, so a field without a terminator still ends inside it.
    h.MainUrl.assign(url, strnlen(url, kIndexUrlBytes));
    h.RefererUrl = getCounted(in + kOffRefererUrl);
    h.KeptText3644 = getCounted(in + kOffKeptText3644);
    h.Kept3900 = uint32_t(GetLE(in + kOffKept3900, 4));
    h.Kept3904 = int32_t(uint32_t(GetLE(in + kOffKept3904, 8)));
    h.ResType = uint32_t(GetLE(in + kOffResType, 4));
    h.Kept3916 = uint32_t(GetLE(in + kOffKept3916, 4));
    if (in[kOffDataFile] == kDataFileMark) {
        h.DataFileRecorded = true;
        h.DataFile.Device = GetLE(in + kOffDataFile + 4, 8);
        h.DataFile.Inode = GetLE(in + kOffDataFile + 12, 8);
        h.DataFile.Size = int64_t(GetLE(in + kOffDataFile + 20, 8));
        h.DataFile.ModifiedNs = int64_t(GetLE(in + kOffDataFile + 28, 8));
    }
    return h;
}

std::vector<uint8_t> EncodeTaskIndex(const TTaskIndex& index, const TFileLayout& layout) {
    // The vector starts zero-filled, so a bitmap or a hash list shorter than the layout leaves its
    // missing bytes zero.
    std::vector<uint8_t> bytes(size_t(layout.IndexLength()), 0);
    WriteTaskIndexHeader(index.Header, bytes.data());
    uint8_t* bitmap = bytes.data() + kTaskIndexHeaderSize;
    // Extra bytes beyond the layout's bitmap length are dropped.
    if (!index.BlockBitmap.empty())
        std::memcpy(bitmap, index.BlockBitmap.data(),
                    std::min<size_t>(index.BlockBitmap.size(), size_t(layout.BitmapBytes())));
    uint8_t* hashes = bitmap + layout.BitmapBytes();
    // Only as many hashes as the layout has segments are written; extra ones are dropped.
    const size_t segments = std::min<size_t>(index.SegmentHashes.size(), size_t(layout.Segments));
    for (size_t i = 0; i < segments; ++i)
        std::memcpy(hashes + i * 20, index.SegmentHashes[i].data(), 20);
    return bytes;
}

bool DecodeTaskIndex(const uint8_t* bytes, int64_t length, TTaskIndex& index, TFileLayout& layout) {
    // The length must exceed the header before the header is read, so the read stays inside the
    // bytes.
    if (length <= kTaskIndexHeaderSize) return false;
    TTaskIndexHeader header = ReadTaskIndexHeader(bytes);
    TFileLayout computed;
    // The header's file size fixes the only valid length. On any mismatch index and layout are
    // left untouched, since nothing is assigned before this check passes.
    if (!TFileLayout::ForSize(header.FileSize, computed) || computed.IndexLength() != length) return false;
    const uint8_t* bitmap = bytes + kTaskIndexHeaderSize;
    index.Header = std::move(header);
    index.BlockBitmap.assign(bitmap, bitmap + computed.BitmapBytes());
    const uint8_t* hashes = bitmap + computed.BitmapBytes();
    index.SegmentHashes.resize(size_t(computed.Segments));
    for (int32_t i = 0; i < computed.Segments; ++i)
        std::memcpy(index.SegmentHashes[size_t(i)].data(), hashes + int64_t(i) * 20, 20);
    layout = computed;
    return true;
}

}  // namespace sorrel
