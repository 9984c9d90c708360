#include "common/FileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/StrEnCoding.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

// Expected texts are written with "." and ","; the locale's separators take their places.
std::string localized(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '.')
            out += DateTimeFormat().DecimalSeparator;
        else if (c == ',')
            out += DateTimeFormat().ThousandSeparator;
        else
            out += c;
    }
    return out;
}

TEST(FileUnit, SizeTexts) {
    struct Case {
        double value;
        TSizeType largest;
        int format;
        std::string text;
        TSizeType unit;
    };
    const double KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
    const Case cases[] = {
        {0, stTB, 0, "0 Byte", stByte},         {1023, stTB, 0, "1023 Byte", stByte},
        {1536, stTB, 0, "1.5 KB", stKB},        {MB, stTB, 1, "1 MB", stMB},
        {MB - 1, stTB, 0, "1024 KB", stKB},  // rounds up but stays in the smaller unit
        {1.234 * GB, stTB, 0, "1.23 GB", stGB}, {5 * TB * KB, stTB, 1, "5,120 TB", stTB},
        {TB, stGB, 1, "1,024 GB", stGB},        {2 * MB, stByte, 1, "2,097,152 Byte", stByte},
        {-2048, stTB, 0, "-2048 Byte", stByte},
    };
    for (const auto& c : cases) {
        TSizeType unit;
        EXPECT_EQ(FormatSizeTextEx(c.largest, c.format, c.value, unit), localized(c.text)) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
        EXPECT_EQ(FormatSizeText(c.value, c.largest, c.format), localized(c.text)) << c.text;
    }
    EXPECT_EQ(FormatFileSizeText(1023, 0), "1023 Byte");
    EXPECT_EQ(FormatFileSizeText(1048576, 1), "1 MB");
    EXPECT_EQ(FormatFileSizeText(int64_t{3} << 50, 0), "3072 TB");
}

TEST(FileUnit, FileTimesConvertToLocalDateTimes) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    const uint64_t unixEpoch = 116444736000000000ULL;
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(unixEpoch), 25569.0);
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(unixEpoch + 864000000000ULL / 2), 25569.5);  // half a day on
    EXPECT_NEAR(FileTimeToLocalDateTime(0), EncodeDateTime(1601, 1, 1, 0, 0, 0, 0), 1e-9);
    {
        test::ScopedEnv east("TZ", "UTC-8");
        tzset();
        EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(unixEpoch), 25569.0 + 8.0 / 24);
    }
    tzset();
}

// A sparse file of the given size, made without writing its bytes.
std::string sparseFile(const test::TempFolder& dir, const std::string& name, off_t size) {
    std::string path = dir / name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
}

TEST(FileUnit, SizesAreSixtyFourBit) {
    test::TempFolder dir;
    const off_t GiB4 = off_t{4} << 30;
    struct Case {
        std::string path;
        bool found;
        int64_t findSize;
        int64_t fileSize;
    };
    const Case cases[] = {
        {dir / "missing", false, 0, -1},
        {sparseFile(dir, "empty", 0), false, 0, 0},
        {sparseFile(dir, "ten", 10), true, 10, 10},
        {sparseFile(dir, "four-gib", GiB4), true, GiB4, GiB4},  // low 32 bits all zero
        {sparseFile(dir, "four-gib-and-one", GiB4 + 1), true, GiB4 + 1, GiB4 + 1},
        {dir.path().string(), false, 0, -1},  // a folder has no size
    };
    for (const auto& c : cases) {
        TWin32FindData data;
        EXPECT_EQ(GetFindData(c.path, data), c.found) << c.path;
        EXPECT_EQ(FindDataSize(data), c.findSize) << c.path;
        EXPECT_EQ(GetFileSize64(c.path), c.fileSize) << c.path;
    }
    TWin32FindData data;
    ASSERT_TRUE(GetFindData(dir / "four-gib", data));
    EXPECT_EQ(data.cFileName, "four-gib");
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, 0u);
    EXPECT_NE(data.ftLastWriteTime, 0u);
    ASSERT_FALSE(GetFindData(dir.path().string(), data));
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
}  // namespace sorrel
