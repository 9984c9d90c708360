/*
 * Tests the task index format: a 3920-byte header of fixed-offset fields, then a block bitmap and
 * a 20-byte hash per segment. TFileLayout::ForSize splits a file size into 1024-byte blocks
 * grouped into segments and gives the index length; the header read and write functions map fields
 * to byte offsets; EncodeTaskIndex and DecodeTaskIndex join the three parts, and decoding refuses
 * any length other than the one the stored file size implies.
 */
#include "common/TaskIndexFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace sorrel {
namespace {

constexpr int64_t MiB = 1024 * 1024;

TEST(FileLayout, BlocksSegmentsAndIndexLengthBySize) {
    struct Case {
        int64_t size;
        int32_t blocks, segmentBlocks, segments;
        int64_t lastSegmentLength, indexLength;
    };
    // Index length is 3920 header bytes, one bitmap bit per block rounded up to whole bytes, and
    // 20 bytes per segment: 256 KiB + 1 is 257 blocks, 33 bitmap bytes and 2 segments, so 3920 +
    // 33 + 40. Segments hold 256 blocks up to 128 MiB, the table shows 512 and then 2048 blocks
    // per segment for larger files, and the last segment holds the remainder, here a single byte.
    const Case cases[] = {
        {1, 1, 256, 1, 1, 3920 + 1 + 20},
        {1024, 1, 256, 1, 1024, 3941},
        {1025, 2, 256, 1, 1025, 3941},
        {256 * 1024, 256, 256, 1, 256 * 1024, 3920 + 32 + 20},
        {256 * 1024 + 1, 257, 256, 2, 1, 3920 + 33 + 40},
        {128 * MiB, 131072, 256, 512, 256 * 1024, 3920 + 16384 + 512 * 20},
        {128 * MiB + 1, 131073, 512, 257, 1, 3920 + 16385 + 257 * 20},
        {512 * MiB + 1, 524289, 2048, 257, 1, 3920 + 65537 + 257 * 20},
        {5 * 1024 * MiB + 1, 5242881, 2048, 2561, 1, 3920 + 655361 + 2561 * 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TFileLayout l;
        ASSERT_TRUE(TFileLayout::ForSize(c.size, l));
        EXPECT_EQ(l.Blocks, c.blocks);
        EXPECT_EQ(l.SegmentBlocks, c.segmentBlocks);
        EXPECT_EQ(l.Segments, c.segments);
        EXPECT_EQ(l.SegmentLength(l.Segments - 1), c.lastSegmentLength);
        EXPECT_EQ(l.IndexLength(), c.indexLength);
        // The per-segment lengths and block counts must add up to the whole size and block count,
        // so no byte is lost or counted twice at segment edges.
        int64_t total = 0;
        int64_t blocks = 0;
        for (int32_t s = 0; s < l.Segments; ++s) {
            total += l.SegmentLength(s);
            blocks += l.SegmentBlockCount(s);
        }
        EXPECT_EQ(total, c.size);
        EXPECT_EQ(blocks, c.blocks);
    }
    TFileLayout l;
    EXPECT_FALSE(TFileLayout::ForSize(0, l));
    EXPECT_FALSE(TFileLayout::ForSize(-1, l));
    EXPECT_FALSE(TFileLayout::ForSize(int64_t(1) << 50, l));  // more blocks than 32 bits count
}

// Every field gets a distinct value, and the non-ASCII names have more bytes than characters, so a
// wrong offset or length shows up in the byte checks.
TTaskIndexHeader sampleHeader() {
    TTaskIndexHeader h;
    h.FileSize = 5 * 1024 * MiB + 3;
    for (int i = 0; i < 20; ++i) {
        h.SHA1Hash[size_t(i)] = uint8_t(i + 1);
        h.BrenmoorHash[size_t(i)] = uint8_t(0xF0 - i);
    }
    h.TaskType = 1;
    h.DownType = 3;
    h.KeptByte50 = 0x7E;
    h.DownFinishExec = 1;
    h.FileName = "电影.mkv";
    h.CreateTime = 46000.25;
    h.DestFileName = "/home/u/下载/电影.mkv";
    h.TempFileName = "/home/u/下载/电影.mkv.sd";
    h.KeptText1084 = "link title";
    h.MainUrl = "http://127.0.0.1/a?b=c";
    h.RefererUrl = "http://127.0.0.1/";
    h.KeptText3644 = "kept";
    h.Kept3900 = 0xDEADBEEF;
    h.Kept3904 = -2;
    h.ResType = 1;
    h.Kept3916 = 0x01020304;
    return h;
}

TEST(TaskIndexHeader, FieldsLieAtTheirOffsetsLittleEndianAndReadBack) {
    const TTaskIndexHeader h = sampleHeader();
    // Filling with 0xCC first shows that the writer sets every byte it owns, including the zero
    // run from 828 to 1083.
    std::vector<uint8_t> b(kTaskIndexHeaderSize, 0xCC);
    WriteTaskIndexHeader(h, b.data());

    EXPECT_EQ(b[0], 3);  // 5 GiB + 3: 03 00 00 40 01 00 00 00
    EXPECT_EQ(b[3], 0x40);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[28], 0xF0);
    EXPECT_EQ(b[48], 1);
    EXPECT_EQ(b[49], 3);
    EXPECT_EQ(b[50], 0x7E);
    EXPECT_EQ(b[51], 1);
    // Text fields are one length byte followed by the bytes, so each field's first byte holds its
    // size: FileName at 52, DestFileName at 316, TempFileName at 572, KeptText1084, RefererUrl at
    // 3388 and KeptText3644.
    EXPECT_EQ(b[52], h.FileName.size());
    EXPECT_EQ(std::memcmp(&b[53], h.FileName.data(), h.FileName.size()), 0);
    EXPECT_EQ(b[316], h.DestFileName.size());
    EXPECT_EQ(b[572], h.TempFileName.size());
    for (int i = 828; i < 1084; ++i)
        ASSERT_EQ(b[size_t(i)], 0) << i;
    EXPECT_EQ(b[1084], 10);
    // MainUrl has no length byte; it starts at 1340 and ends with a NUL, which is why 23 bytes are
    // compared for a 22-character URL.
    EXPECT_EQ(std::memcmp(&b[1340], "http://127.0.0.1/a?b=c", 23), 0);  // with its terminator
    EXPECT_EQ(b[3388], h.RefererUrl.size());
    EXPECT_EQ(b[3644], 4);
    EXPECT_EQ(b[3900], 0xEF);
    EXPECT_EQ(b[3903], 0xDE);
    for (int i = 3904; i < 3912; ++i)  // -2, sign-extended to 64 bits
        EXPECT_EQ(b[size_t(i)], i == 3904 ? 0xFE : 0xFF) << i;
    EXPECT_EQ(b[3912], 1);
    EXPECT_EQ(b[3916], 4);
    double time = 0;
    // CreateTime is copied out raw, so the field holds the double's 8 bytes in the host's layout.
    std::memcpy(&time, &b[308], 8);
    EXPECT_EQ(time, 46000.25);

    const TTaskIndexHeader r = ReadTaskIndexHeader(b.data());
    EXPECT_EQ(r.FileSize, h.FileSize);
    EXPECT_EQ(r.SHA1Hash, h.SHA1Hash);
    EXPECT_EQ(r.BrenmoorHash, h.BrenmoorHash);
    EXPECT_EQ(r.TaskType, 1);
    EXPECT_EQ(r.DownType, 3);
    EXPECT_EQ(r.KeptByte50, 0x7E);
    EXPECT_EQ(r.DownFinishExec, 1);
    EXPECT_EQ(r.FileName, h.FileName);
    EXPECT_EQ(r.CreateTime, h.CreateTime);
    EXPECT_EQ(r.DestFileName, h.DestFileName);
    EXPECT_EQ(r.TempFileName, h.TempFileName);
    EXPECT_EQ(r.KeptText1084, h.KeptText1084);
    EXPECT_EQ(r.MainUrl, h.MainUrl);
    EXPECT_EQ(r.RefererUrl, h.RefererUrl);
    EXPECT_EQ(r.KeptText3644, h.KeptText3644);
    EXPECT_EQ(r.Kept3900, h.Kept3900);
    EXPECT_EQ(r.Kept3904, -2);
    EXPECT_EQ(r.ResType, 1u);
    EXPECT_EQ(r.Kept3916, h.Kept3916);
}

TEST(TaskIndexHeader, LongTextsAreCutAtCharacterBoundariesAndLongPathsDoNotFit) {
    std::string twoByte;  // "é" is two bytes: 200 of them are 400 bytes
    for (int i = 0; i < 200; ++i)
        twoByte += "\xC3\xA9";
    // A length byte caps a text at 255 bytes; byte 255 would split the 128th two-byte character,
    // so the cut stops at 254. Four bytes cannot hold two three-byte characters, so only one is
    // kept.
    EXPECT_EQ(CutUtf8(twoByte, 255).size(), 254u);
    EXPECT_EQ(CutUtf8("abc", 255), "abc");
    EXPECT_EQ(CutUtf8("\xE4\xB8\xAD\xE4\xB8\xAD", 4), "\xE4\xB8\xAD");

    TTaskIndexHeader h = sampleHeader();
    h.FileName = twoByte;
    h.RefererUrl = "x" + twoByte;  // the cut falls right after a whole character
    // FileName and RefererUrl longer than 255 bytes still fit because they are cut, whereas the
    // fields changed in tooLong are refused outright.
    EXPECT_TRUE(TaskIndexFieldsFit(h));
    std::vector<uint8_t> b(kTaskIndexHeaderSize);
    WriteTaskIndexHeader(h, b.data());
    const TTaskIndexHeader r = ReadTaskIndexHeader(b.data());
    EXPECT_EQ(r.FileName, twoByte.substr(0, 254));
    EXPECT_EQ(r.RefererUrl, ("x" + twoByte).substr(0, 255));

    struct Case {
        const char* name;
        void (*change)(TTaskIndexHeader&);
    };
    // Paths allow 255 bytes and MainUrl 2047 plus its NUL, so one byte over each limit is refused
    // and the exact limits below are accepted.
    const Case tooLong[] = {
        {"destination", [](TTaskIndexHeader& t) { t.DestFileName.assign(256, 'd'); }},
        {"data file", [](TTaskIndexHeader& t) { t.TempFileName.assign(256, 't'); }},
        {"main url", [](TTaskIndexHeader& t) { t.MainUrl.assign(2048, 'u'); }},
    };
    for (const Case& c : tooLong) {
        TTaskIndexHeader t = sampleHeader();
        c.change(t);
        EXPECT_FALSE(TaskIndexFieldsFit(t)) << c.name;
    }
    TTaskIndexHeader t = sampleHeader();
    t.MainUrl.assign(2047, 'u');
    t.TempFileName.assign(255, 't');
    EXPECT_TRUE(TaskIndexFieldsFit(t));
}

TEST(TaskIndexHeader, TaskRecordRoundTripsThroughTheHeader) {
    TDownTaskParam p;
    p.FileSize = 123456789;
    p.SHA1Hash[0] = 1;
    p.BrenmoorHash[19] = 2;
    p.TaskType = 1;
    p.DownType = 3;
    p.CheckFile = 1;
    p.DownFinishExec = 1;
    p.FileName = "a.bin";
    p.CreateTime = 45000.5;
    p.DestFileName = "/d/a.bin";
    p.TempFileName = "/d/a.bin.sd";
    p.IndexFileName = "/d/a.bin.sdd";
    p.ReservedText = "r";
    p.MainUrl = "ftp://127.0.0.1/a.bin";
    p.RefererUrl = "http://127.0.0.1/";
    p.LinkTitle = "title";
    p.ExtraInfo = "memory only";
    p.AddResult = 3;
    p.TaskMaxSpeed = -1;
    p.ResType = 4;
    p.ReservedValue = 77;
    std::vector<uint8_t> b(kTaskIndexHeaderSize);
    WriteTaskIndexHeader(TaskIndexHeaderOf(p), b.data());
    TDownTaskParam r;
    ApplyTaskIndexHeader(ReadTaskIndexHeader(b.data()), r);
    EXPECT_EQ(b[50], 1);  // CheckFile
    for (int i = 3904; i < 3912; ++i)
        EXPECT_EQ(b[size_t(i)], 0xFF) << i;  // a speed of -1, sign-extended
    EXPECT_EQ(r.FileSize, p.FileSize);
    EXPECT_EQ(r.SHA1Hash, p.SHA1Hash);
    EXPECT_EQ(r.BrenmoorHash, p.BrenmoorHash);
    EXPECT_EQ(r.CheckFile, 1);
    EXPECT_EQ(r.CreateTime, p.CreateTime);
    EXPECT_EQ(r.DestFileName, p.DestFileName);
    EXPECT_EQ(r.TempFileName, p.TempFileName);
    EXPECT_EQ(r.ReservedText, "r");
    EXPECT_EQ(r.MainUrl, p.MainUrl);
    EXPECT_EQ(r.LinkTitle, "title");
    EXPECT_EQ(r.AddResult, 3);
    EXPECT_EQ(r.TaskMaxSpeed, -1);
    EXPECT_EQ(r.ResType, 4);
    EXPECT_EQ(r.ReservedValue, 77);
    EXPECT_EQ(r.IndexFileName, "");  // not stored
    EXPECT_EQ(r.ExtraInfo, "");
}

TEST(TaskIndex, DecodeAcceptsOnlyTheExactLength) {
    TTaskIndex index;
    // 300 KiB + 5 bytes is 300 full blocks plus one of 5 bytes, 301 blocks split 256 + 45 into two
    // segments, with a 38-byte bitmap.
    index.Header.FileSize = 300 * 1024 + 5;  // 301 blocks, 2 segments
    index.BlockBitmap.assign(38, 0);
    // Bits run from the low end of each byte: 0x05 marks blocks 0 and 2, and block 300 is bit 4 of
    // byte 37, as 300 - 296 = 4.
    index.BlockBitmap[0] = 0x05;
    index.BlockBitmap[37] = 0x10;  // block 300
    index.SegmentHashes.resize(2);
    index.SegmentHashes[1][19] = 0x99;
    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(index.Header.FileSize, layout));
    std::vector<uint8_t> bytes = EncodeTaskIndex(index, layout);
    ASSERT_EQ(int64_t(bytes.size()), 3920 + 38 + 40);
    EXPECT_EQ(bytes[3920], 0x05);
    // Segment hashes follow the bitmap, so the last byte of the second hash sits at 3920 + 38 +
    // 39.
    EXPECT_EQ(bytes[3920 + 38 + 39], 0x99);

    TTaskIndex read;
    TFileLayout readLayout;
    ASSERT_TRUE(DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), read, readLayout));
    EXPECT_EQ(read.BlockBitmap, index.BlockBitmap);
    EXPECT_EQ(read.SegmentHashes, index.SegmentHashes);
    EXPECT_EQ(readLayout.Segments, 2);

    bytes.push_back(0);
    EXPECT_FALSE(DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), read, readLayout));
    // After the push this length is one byte short of the true one, so a byte too many, a byte too
    // few and a header alone are all refused.
    EXPECT_FALSE(DecodeTaskIndex(bytes.data(), int64_t(bytes.size()) - 2, read, readLayout));
    EXPECT_FALSE(DecodeTaskIndex(bytes.data(), 3920, read, readLayout));
    bytes.assign(3920 + 1 + 20, 0);  // a zero file size has no valid length
    EXPECT_FALSE(DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), read, readLayout));
}

TEST(TaskIndex, DecodeRefusesSizesNearTheLimitsWithoutOverflow) {
    // Each size is stored little-endian in the first 8 bytes. The upper two become negative as
    // int64_t, 0x7FFFFFFFFFFFFC01 plus the 1023 needed to round up to a whole block passes the
    // largest int64, and INT32_MAX * 1024 + 1 needs one block more than 32 bits count.
    const uint64_t sizes[] = {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFC01ull, 0x8000000000000000ull,
                              0xFFFFFFFFFFFFFFFFull, uint64_t(INT32_MAX) * 1024 + 1};
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(3920 + 1 + 20, 0);
        for (int i = 0; i < 8; ++i)
            bytes[size_t(i)] = uint8_t(size >> (8 * i));
        TTaskIndex read;
        TFileLayout layout;
        EXPECT_FALSE(DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), read, layout));
        EXPECT_FALSE(TFileLayout::ForSize(int64_t(size), layout));
    }
    TFileLayout largest;  // the largest size whose blocks still count in 32 bits
    ASSERT_TRUE(TFileLayout::ForSize(int64_t(INT32_MAX) * 1024, largest));
    EXPECT_EQ(largest.Blocks, INT32_MAX);
}

}  // namespace
}  // namespace sorrel
