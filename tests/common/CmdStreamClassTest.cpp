/*
 * Exercises TCmdStream, a byte stream over a caller-owned buffer that is set up either for
 * writing, with a capacity, or for reading, with a length. Numbers go out little-endian. Strings
 * go out as a two-byte length followed by ANSI code page bytes. Writes that do not fit return
 * false and change nothing, while reads that do not fit return the caller's default and leave the
 * position alone. Seek clamps between the start and the end of the data.
 */
#include "common/CmdStreamClass.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace sorrel {
namespace {

TEST(CmdStream, WritesLittleEndianAndReadsBack) {
    std::array<uint8_t, 64> buf{};
    TCmdStream w;
    w.SetWriteBuffer(buf.data(), buf.size());
    EXPECT_TRUE(w.WriteWord(201));
    EXPECT_TRUE(w.WriteWord(0));
    EXPECT_TRUE(w.WriteDWord(0x11223344));
    EXPECT_TRUE(w.WriteInt64(-2));
    EXPECT_TRUE(w.WriteByte(0xAB));
    w.WriteString("abc");
    // Twenty-two bytes: 2 + 2 + 4 + 8 + 1 for the numbers, then the string's two-byte length word
    // and its three characters.
    EXPECT_EQ(w.Size(), 2 + 2 + 4 + 8 + 1 + 2 + 3);
    // Only the first eight bytes are checked: 201 is 0xC9, so the first word is C9 00, then comes
    // the zero word, then 0x11223344 low byte first.
    const uint8_t expected[] = {0xC9, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(buf.data(), expected, sizeof expected), 0);

    TCmdStream r;
    // The read length is the written size, not the 64-byte capacity, so the last read ends exactly
    // at the end of the data.
    r.SetReadBuffer(buf.data(), w.Size());
    EXPECT_EQ(r.ReadWord(), 201);
    EXPECT_EQ(r.ReadWord(), 0);
    EXPECT_EQ(r.ReadInteger(), 0x11223344);
    EXPECT_EQ(r.ReadInt64(), -2);
    EXPECT_EQ(r.ReadByte(), 0xAB);
    EXPECT_EQ(r.ReadString(), "abc");
    EXPECT_EQ(r.Position(), r.Size());
}

TEST(CmdStream, ReadsThatDoNotFitYieldDefaultAndKeepPosition) {
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        int skip;  // bytes consumed before the read
        int kind;  // 2 word, 4 dword, 8 int64
    };
    // Each case leaves too few bytes: after 6 of 7 one remains for a two-byte word, after 4 three
    // remain for a dword, from 0 seven remain for an int64, and after 7 none remain.
    for (Case c : {Case{6, 2}, Case{4, 4}, Case{0, 8}, Case{7, 2}}) {
        TCmdStream r;
        r.SetReadBuffer(data, sizeof data);
        r.Seek(c.skip, 0);
        switch (c.kind) {
            case 2:
                EXPECT_EQ(r.ReadWord(0xBEEF), 0xBEEF);
                break;
            case 4:
                EXPECT_EQ(r.ReadDWord(77), 77u);
                break;
            case 8:
                EXPECT_EQ(r.ReadInt64(-9), -9);
                break;
        }
        EXPECT_EQ(r.Position(), c.skip) << "skip " << c.skip << " kind " << c.kind;
    }
}

TEST(CmdStream, StringLengthWordEdgeCases) {
    // A zero length yields "" and consumes the word.
    const uint8_t zero[] = {0, 0, 'x'};
    TCmdStream r;
    r.SetReadBuffer(zero, sizeof zero);
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_EQ(r.Position(), 2);

    // A length of 10 with 4 bytes behind it yields "" and consumes only the word.
    const uint8_t shortText[] = {10, 0, 'a', 'b', 'c', 'd'};
    // SetReadBuffer on a used stream starts again at position 0, which is why the position after
    // this read is 2 and not 4.
    r.SetReadBuffer(shortText, sizeof shortText);
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_EQ(r.Position(), 2);

    // One byte left: not even the length word fits.
    r.SetReadBuffer(shortText, 1);
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_EQ(r.Position(), 0);
}

TEST(CmdStream, WritesThatDoNotFitChangeNothing) {
    std::array<uint8_t, 8> buf{};
    buf.fill(0xEE);
    TCmdStream w;
    // The capacity is one byte short of the array, and the 0xEE fill marks untouched bytes, so
    // buf[4] shows that the refused dword left nothing behind.
    w.SetWriteBuffer(buf.data(), 7);
    ASSERT_TRUE(w.WriteDWord(1));
    EXPECT_FALSE(w.WriteDWord(2));  // three bytes left
    EXPECT_EQ(w.Size(), 4);
    EXPECT_EQ(w.Position(), 4);
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_FALSE(w.WriteBuffer("abcd", 4));
    // Zero and negative counts fail like overflowing ones instead of counting as empty successes.
    EXPECT_FALSE(w.WriteBuffer("ab", 0));
    EXPECT_FALSE(w.WriteBuffer("ab", -1));
    EXPECT_EQ(w.Size(), 4);
}

TEST(CmdStream, StringPastCapacityLeavesOnlyItsLengthWord) {
    std::array<uint8_t, 8> buf{};
    TCmdStream w;
    w.SetWriteBuffer(buf.data(), 6);
    // Five characters need 2 + 5 = 7 bytes against a capacity of 6, so the length word still goes
    // out but the text does not.
    w.WriteString("hello");
    EXPECT_EQ(w.Size(), 2);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 0);
}

TEST(CmdStream, StringsOf65536BytesOrMoreAreNotWritten) {
    std::vector<uint8_t> buf(70000);
    TCmdStream w;
    w.SetWriteBuffer(buf.data(), static_cast<int32_t>(buf.size()));
    // The length must fit the unsigned two-byte word, whose top is 65535, so 65536 bytes write
    // nothing, not even the word; a negative length does the same.
    w.WriteString(std::string(65536, 'a'));
    EXPECT_EQ(w.Size(), 0);
    w.WriteAnsiString("x", -1);
    EXPECT_EQ(w.Size(), 0);
    w.WriteString(std::string(65535, 'a'));
    EXPECT_EQ(w.Size(), 65537);
}

TEST(CmdStream, StringsTravelInTheAnsiCodePage) {
    std::array<uint8_t, 32> buf{};
    TCmdStream w;
    w.SetWriteBuffer(buf.data(), buf.size());
    w.WriteString("中文");  // two GBK characters, four bytes
    ASSERT_EQ(w.Size(), 6);
    // The length word counts the converted bytes, four, not the six UTF-8 bytes of the source
    // literal.
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[2], 0xD6);
    EXPECT_EQ(buf[3], 0xD0);
    TCmdStream r;
    r.SetReadBuffer(buf.data(), w.Size());
    EXPECT_EQ(r.ReadString(), "中文");
}

TEST(CmdStream, SeekClampsToData) {
    std::array<uint8_t, 16> buf{};
    TCmdStream s;
    s.SetWriteBuffer(buf.data(), buf.size());
    s.WriteDWord(1);
    s.WriteDWord(2);
    struct Case {
        int64_t offset;
        int origin;
        int32_t expected;
    };
    // Origin 0 counts from the start, 1 from the position and 2 from the end of the eight written
    // bytes, not the 16-byte capacity. So -5 clamps to 0, 10 past the end clamps to 8, 3 before
    // the end gives 5, and 100 clamps to 8.
    for (Case c : {Case{-5, 0, 0}, Case{10, 2, 8}, Case{-3, 2, 5}, Case{100, 0, 8}, Case{3, 0, 3}}) {
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.offset << "/" << c.origin;
    }
    s.Seek(2, 0);
    EXPECT_EQ(s.Seek(-10, 1), 0);
    // An offset of 2^40 does not wrap in the 32-bit position; it clamps to the end like any other
    // overshoot.
    EXPECT_EQ(s.Seek(int64_t{1} << 40, 1), 8);
}

TEST(CmdStream, OverwritePatchesWithoutGrowing) {
    std::array<uint8_t, 16> buf{};
    TCmdStream s;
    s.SetWriteBuffer(buf.data(), buf.size());
    s.WriteWord(0);
    s.WriteDWord(7);
    s.Seek(0, 0);
    // With the overwrite flag the bytes at the position are replaced, and Size stays 6 because the
    // word ends inside the data.
    s.WriteWord(0x1234, true);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(buf[0], 0x34);
    EXPECT_EQ(buf[1], 0x12);
    // Without overwrite the size counts every write, wherever the position stands.
    s.Seek(0, 0);
    s.WriteWord(1);
    EXPECT_EQ(s.Size(), 8);
}

TEST(CmdStream, WriteBufferReadsDefaultsUntilPointedAtData) {
    std::array<uint8_t, 16> buf{};
    TCmdStream s;
    s.SetWriteBuffer(buf.data(), buf.size());
    EXPECT_EQ(s.ReadWord(9), 9);
    s.WriteWord(5);
    EXPECT_EQ(s.ReadWord(9), 9);  // the position is behind the written word
    // The next read gets the word at offset 0, so setting the read length also brings the position
    // back to the start.
    s.SetReadLength(s.Size());
    EXPECT_EQ(s.ReadWord(9), 5);
}

TEST(CmdStream, NegativeCountsAreRefused) {
    const uint8_t data[] = {1, 2, 3, 4};
    uint8_t out[4] = {};
    TCmdStream r;
    r.SetReadBuffer(data, sizeof data);
    // A negative count and a count of 5 against 4 bytes are both refused; exactly 4 succeeds and
    // moves the position to the end.
    EXPECT_FALSE(r.ReadBuffer(out, -1));
    EXPECT_FALSE(r.ReadBuffer(out, 5));
    EXPECT_TRUE(r.ReadBuffer(out, 4));
    EXPECT_EQ(r.Position(), 4);
    // A default-constructed stream has no buffer, so reads give the default and writes fail.
    TCmdStream empty;
    EXPECT_EQ(empty.ReadDWord(3), 3u);
    EXPECT_FALSE(empty.WriteByte(1));
}

}  // namespace
}  // namespace sorrel
