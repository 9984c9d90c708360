// File helpers: size texts, file times and 64-bit file sizes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"

namespace sorrel {

enum TSizeType : uint8_t { stByte, stKB, stMB, stGB, stTB };

// "Byte", "KB", "MB", "GB" or "TB".
const char* SizeTypeName(TSizeType type);

// Divides by 1024 while the value is at least 1024 and the unit below the largest one, then formats
// it as "0.##" (index 0) or "#,##0.##" (index 1) with the locale's separators, a blank and the unit.
std::string FormatSizeTextEx(TSizeType largest, int formatIndex, double value, TSizeType& unitUsed);
std::string FormatSizeText(double value, TSizeType largest, int formatIndex);
std::string FormatFileSizeText(int64_t bytes, int formatIndex);

// A file time (100-nanosecond intervals since 1601-01-01 UTC) as a local date-time; the current
// time when it cannot be converted.
TDateTime FileTimeToLocalDateTime(uint64_t fileTime);

enum : uint32_t {
    FILE_ATTRIBUTE_READONLY = 0x01,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_NORMAL = 0x80,
};

struct TWin32FindData {
    uint32_t dwFileAttributes = 0;
    uint64_t ftCreationTime = 0;  // file times; Linux keeps no creation time, so it is the change time
    uint64_t ftLastAccessTime = 0;
    uint64_t ftLastWriteTime = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    std::string cFileName;  // the name without its folder
};

// True when the path names an existing file or folder of non-zero size. The whole 64-bit size counts,
// so a file of exactly 4 GiB is found.
bool GetFindData(const std::string& path, TWin32FindData& data);
int64_t FindDataSize(const TWin32FindData& data);

// The size of a file; when it cannot be opened, the size GetFindData sees; -1 when that fails too
// and for a folder.
int64_t GetFileSize64(const std::string& path);

}  // namespace sorrel
