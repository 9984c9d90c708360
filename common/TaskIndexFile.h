// The task index file (.sdd): the division of a download into 1 KB blocks and segments, and the one
// reader and one writer of its 3920-byte header, block bitmap and segment hashes. Shared by the
// service, which keeps a task's state in it, and the client, which converts old task data into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FTPTypes.h"
#include "common/SHA1.h"

namespace sorrel {

constexpr int32_t kBlockSize = 1024;
constexpr int32_t kTaskIndexHeaderSize = 3920;
constexpr int32_t kIndexStringBytes = 255;  // a counted string holds at most this many bytes
constexpr int32_t kIndexUrlBytes = 2047;    // the zero-terminated main URL

// Blocks and segments of a file of a given size.
struct TFileLayout {
    int64_t FileSize = 0;
    int32_t Blocks = 0;
    int32_t SegmentBlocks = 512;  // blocks per segment
    int32_t Segments = 0;

    // False when the size is not positive or too large to count its blocks in 32 bits.
    static bool ForSize(int64_t fileSize, TFileLayout& layout);
    static int32_t SegmentBlocksFor(int64_t fileSize);

    int64_t SegmentBytes() const { return int64_t(SegmentBlocks) * kBlockSize; }
    int64_t SegmentOffset(int32_t segment) const { return segment * SegmentBytes(); }
    int64_t SegmentLength(int32_t segment) const;
    int32_t SegmentFirstBlock(int32_t segment) const { return segment * SegmentBlocks; }
    int32_t SegmentBlockCount(int32_t segment) const;
    int32_t SegmentOfBlock(int32_t block) const { return block / SegmentBlocks; }
    int64_t BlockOffset(int32_t block) const { return int64_t(block) * kBlockSize; }
    int64_t BitmapBytes() const { return (int64_t(Blocks) + 7) / 8; }
    int64_t SegmentBitmapBytes() const { return (int64_t(Segments) + 7) / 8; }
    // 3920 + bitmap + 20 bytes a segment: the only length an index of this file may have.
    int64_t IndexLength() const { return kTaskIndexHeaderSize + BitmapBytes() + int64_t(Segments) * 20; }
};

// The data file as the service's last index save left it: a data file found otherwise at the next
// start was changed by something else meanwhile, and its data is checked before it is trusted.
struct TDataFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    bool operator==(const TDataFileIdentity&) const = default;
    // No real file has inode 0: the identity recorded when the data was not known to be the service's.
    bool Known() const { return Inode != 0; }
};

struct TTaskIndexHeader {
    int64_t FileSize = 0;
    TSHA1Digest SHA1Hash{};
    TSHA1Digest BrenmoorHash{};  // the content hash
    uint8_t TaskType = 0;
    uint8_t DownType = 0;
    uint8_t KeptByte50 = 0;  // the record's CheckFile
    uint8_t DownFinishExec = 0;
    std::string FileName;
    double CreateTime = 0;
    std::string DestFileName;
    std::string TempFileName;
    std::string KeptText1084;  // the record's ReservedText
    std::string MainUrl;
    std::string RefererUrl;
    std::string KeptText3644;  // the record's LinkTitle
    uint32_t Kept3900 = 0;     // the record's AddResult
    int32_t Kept3904 = 0;      // the record's TaskMaxSpeed, stored as a sign-extended 64-bit value
    uint32_t ResType = 0;
    uint32_t Kept3916 = 0;  // the record's ReservedValue
    // In the field at 828, zero in indexes written before it was kept (and by the conversion of old
    // task data): none recorded, and the data file is taken as it is, as it always was.
    bool DataFileRecorded = false;
    TDataFileIdentity DataFile;
};

// The header stores the task record field for field, in the record's order; the index path, the
// fourth string and the range flag are not stored. The data file's identity is the index's own, not
// the record's.
TTaskIndexHeader TaskIndexHeaderOf(const TDownTaskParam& param);
void ApplyTaskIndexHeader(const TTaskIndexHeader& header, TDownTaskParam& param);

// The longest prefix of text of at most maxBytes bytes that does not split a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// True when the paths and the main URL fit their fields whole; a cut path would name another file
// after a reload, so such a task must be refused rather than saved.
bool TaskIndexFieldsFit(const TTaskIndexHeader& header);

// Fills the 3920 bytes at out. Strings that do not fit are cut at a character boundary.
void WriteTaskIndexHeader(const TTaskIndexHeader& header, uint8_t* out);
// Reads the 3920 bytes at in.
TTaskIndexHeader ReadTaskIndexHeader(const uint8_t* in);

// A whole index: the header, then the block bitmap, then one 20-byte hash a segment.
struct TTaskIndex {
    TTaskIndexHeader Header;
    std::vector<uint8_t> BlockBitmap;
    std::vector<TSHA1Digest> SegmentHashes;
};

std::vector<uint8_t> EncodeTaskIndex(const TTaskIndex& index, const TFileLayout& layout);
// False when the bytes are not exactly the length the header's file size calls for.
bool DecodeTaskIndex(const uint8_t* bytes, int64_t length, TTaskIndex& index, TFileLayout& layout);

}  // namespace sorrel
