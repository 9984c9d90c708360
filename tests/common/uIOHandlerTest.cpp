#include "common/uIOHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every way a memory handle touches its bytes, so one table pins the bounds check of all of them.
TEST(IOHandle, MemoryBoundsAreCheckedByEveryOperation) {
    uint8_t memory[16] = {};
    TMemoryHandle handle(memory, sizeof memory);
    uint8_t buffer[8] = {};
    const std::function<void(int64_t, int64_t)> operations[] = {
        [&](int64_t o, int64_t n) { handle.CheckedRead(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.CheckedWrite(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.CheckedCompare(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.Read(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.Write(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.Compare(o, buffer, n); },
        [&](int64_t o, int64_t n) { handle.Fill(o, n, 0xAB); },
    };
    struct Case {
        int64_t offset, count;
        bool fits;
    };
    const Case cases[] = {
        {12, 4, true},  {13, 4, false}, {0, 8, true},          {16, 0, true},         {17, 0, false},
        {-1, 1, false}, {0, -1, false}, {INT64_MAX, 8, false}, {8, INT64_MAX, false},
    };
    for (const auto& c : cases)
        for (const auto& operation : operations) {
            if (c.fits)
                EXPECT_NO_THROW(operation(c.offset, c.count)) << c.offset << "+" << c.count;
            else
                EXPECT_THROW(operation(c.offset, c.count), EIOBaseHandle) << c.offset << "+" << c.count;
        }
    try {
        handle.CheckedRead(13, buffer, 4);
        FAIL();
    } catch (const EIOBaseHandle& e) {
        EXPECT_STREQ(e.what(), "操作内存越界:OffSet 13 ; Len 4 ; Size 16");
    }
    EXPECT_THROW(handle.ReadDWord(13), EIOBaseHandle);
    EXPECT_THROW(handle.SetSize(17), EIOBaseHandle) << "caller memory cannot grow";
    handle.SetSize(8);
    EXPECT_THROW(handle.ReadByte(8), EIOBaseHandle);
}

struct Kind {
    const char* name;
    std::function<std::unique_ptr<TIOBase>(const test::TempFolder&)> make;
};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

class EveryKind : public ::testing::TestWithParam<Kind> {
protected:
    test::TempFolder dir;
};

TEST_P(EveryKind, FieldsAreLittleEndianAndTextsUtf16) {
    auto handle = GetParam().make(dir);
    handle->Fill(0, 256, 0);
    handle->WriteWord(0, 0x1234);
    handle->WriteByte(2, 0xFE);
    handle->WriteInteger(3, -2);
    handle->WriteDWord(7, 0xA1B2C3D4);
    handle->WriteString(11, "a中😀");
    uint8_t raw[11];
    handle->Read(0, raw, 11);
    const uint8_t expected[11] = {0x34, 0x12, 0xFE, 0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(raw, expected, 11), 0);
    EXPECT_EQ(handle->ReadLength(11), 8) << "a, 中 and a surrogate pair";
    const uint8_t utf16[8] = {'a', 0, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_TRUE(handle->Compare(13, utf16, 8));
    EXPECT_TRUE(handle->CheckedCompare(0, expected, 11));

    EXPECT_EQ(handle->ReadWord(0), 0x1234);
    EXPECT_EQ(handle->ReadByte(2), 0xFE);
    EXPECT_EQ(handle->ReadInteger(3), -2);
    EXPECT_EQ(handle->ReadDWord(7), 0xA1B2C3D4u);
    std::string text;
    handle->ReadString(11, text);
    EXPECT_EQ(text, "a中😀");
    handle->WriteString(11, "");
    handle->ReadString(11, text);
    EXPECT_EQ(text, "");

    EXPECT_THROW(handle->WriteString(100, std::string(32768, 'x')), EIOBaseHandle) << "65536 bytes in UTF-16";
    EXPECT_EQ(handle->ReadWord(100), 0) << "nothing written";
}

uint8_t sharedCallerMemory[256];

INSTANTIATE_TEST_SUITE_P(
    IOHandle, EveryKind,
    ::testing::Values(
        Kind{
            "CallerMemory",
            [](const test::TempFolder&) { return std::make_unique<TMemoryHandle>(sharedCallerMemory, 256); }},
        Kind{"OwnMemory", [](const test::TempFolder&) { return std::make_unique<TMemoryStore>(256); }},
        Kind{"MappedFile",
             [](const test::TempFolder& d) { return std::make_unique<TMemoryFile>(d / "m", 256); }},
        Kind{"StreamFile",
             [](const test::TempFolder& d) { return std::make_unique<TIOStreamFile>(d / "s", true, 256); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IOHandle, MemoryStoreResizeKeepsTheCommonPart) {
    TMemoryStore store(100);
    for (int i = 0; i < 100; ++i)
        store.WriteByte(i, static_cast<uint8_t>(i));
    store.SetSize(50);
    EXPECT_EQ(store.GetSize(), 50);
    EXPECT_EQ(store.ReadByte(49), 49);
    EXPECT_THROW(store.ReadByte(50), EIOBaseHandle);
    store.SetSize(200);
    EXPECT_EQ(store.GetSize(), 200);
    EXPECT_EQ(store.ReadByte(49), 49);
    EXPECT_NO_THROW(store.ReadByte(199));
    EXPECT_THROW(store.SetSize(-1), EIOBaseHandle);
    TMemoryStore empty(0);
    EXPECT_THROW(empty.ReadByte(0), EIOBaseHandle);
}

TEST(IOHandle, MappedFileCreatesReopensAndRefusesEmptyFiles) {
    test::TempFolder dir;
    const std::string file = dir / "map.dat";
    try {
        TMemoryFile empty(file, 0);
        FAIL() << "an empty file was mapped";
    } catch (const EIOBaseHandle& e) {
        EXPECT_STREQ(e.what(), "CreateFileMapping Error!! hFileMap=0");
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    {
        TMemoryFile mapped(file, 64);
        mapped.WriteDWord(60, 0xCAFEBABE);
        mapped.SetSize(128);  // the file grows with the mapping
        mapped.WriteDWord(124, 7);
    }
    EXPECT_EQ(std::filesystem::file_size(file), 128u);
    {
        TMemoryFile reopened(file, 0);
        EXPECT_EQ(reopened.GetSize(), 128);
        EXPECT_EQ(reopened.ReadDWord(60), 0xCAFEBABEu);
        EXPECT_EQ(reopened.ReadDWord(124), 7u);
    }
    {
        TMemoryFile fresh(file, 32);  // a size above 0 makes the file anew
        EXPECT_EQ(fresh.ReadDWord(28), 0u);
    }
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    EXPECT_THROW(TMemoryFile(dir / "no/such/folder/file", 16), std::runtime_error);
}

TEST(IOHandle, StreamFileIsExclusiveAndBoundsCheckedOnRead) {
    test::TempFolder dir;
    const std::string file = dir / "stream.dat";
    {
        TIOStreamFile stream(file, true, 0);
        stream.Write(0, "abcd", 4);
        EXPECT_THROW(TIOStreamFile(file, false, 0), EStreamError);
        EXPECT_THROW(TIOStreamFile(file, true, 0), EStreamError);
        EXPECT_EQ(fileText(file), "abcd") << "a refused create must not empty the file";

        char buffer[8];
        EXPECT_THROW(stream.Read(2, buffer, 3), EStreamError);
        EXPECT_THROW(stream.CheckedRead(-1, buffer, 1), EStreamError);
        stream.WriteWord(4, 200);  // a length word promising more than is stored
        std::string text;
        EXPECT_THROW(stream.ReadString(4, text), EStreamError);

        stream.Write(10, "z", 1);  // writing past the end grows the stream
        EXPECT_EQ(stream.GetSize(), 11);
        EXPECT_FALSE(stream.Compare(0, "abcX", 4));
        EXPECT_TRUE(stream.Compare(0, "abcd", 4));
        EXPECT_THROW(stream.Compare(8, "abcd", 4), EStreamError);

        const int64_t big = 1048576 + 3;
        stream.Fill(1, big, 0x5A);
        EXPECT_EQ(stream.GetSize(), big + 1);
        EXPECT_EQ(stream.ReadByte(big), 0x5A);
        EXPECT_EQ(stream.ReadByte(0), 'a');
        stream.SetSize(2);
    }
    EXPECT_EQ(fileText(file), "aZ");
    TIOStreamFile reopened(file, false, 16);
    EXPECT_EQ(reopened.GetSize(), 16);
    EXPECT_EQ(reopened.ReadByte(0), 'a');
}

}  // namespace
}  // namespace sorrel
