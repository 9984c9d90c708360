#include "common/uIOHandler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ErrorText.h"

namespace sorrel {
namespace {

std::string systemMessage(int error) {
    return ErrorText(error);
}

std::string utf8ToUtf16le(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    auto put = [&](uint32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    };
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            n = 1;
        } else {
            cp = n == 1 ? c : c & (0xFF >> (n + 1));
            for (size_t k = 1; k < n; ++k) {
                const auto t = static_cast<unsigned char>(s[i + k]);
                if ((t & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    n = k;
                    break;
                }
                cp = cp << 6 | (t & 0x3F);
            }
        }
        i += n;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            put(0xD800 | cp >> 10);
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    return out;
}

std::string utf16leToUtf8(const std::string& bytes) {
    std::string out;
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            put(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
    }
    return out;
}

std::string storedText(std::string_view text) {
    std::string bytes = utf8ToUtf16le(text);
    if (bytes.size() >= 0xFFFF)
        throw EIOBaseHandle("Text too long to store: " + std::to_string(bytes.size()) + " bytes");
    return bytes;
}

}  // namespace

// TIOBase --------------------------------------------------------------------------------------------

uint16_t TIOBase::ReadWord(int64_t offset) {
    uint8_t b[2];
    Read(offset, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void TIOBase::WriteWord(int64_t offset, uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Write(offset, b, 2);
}

uint8_t TIOBase::ReadByte(int64_t offset) {
    uint8_t b = 0;
    Read(offset, &b, 1);
    return b;
}

void TIOBase::WriteByte(int64_t offset, uint8_t value) {
    Write(offset, &value, 1);
}

uint32_t TIOBase::ReadDWord(int64_t offset) {
    uint8_t b[4];
    Read(offset, b, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void TIOBase::WriteDWord(int64_t offset, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Write(offset, b, 4);
}

int32_t TIOBase::ReadInteger(int64_t offset) {
    return static_cast<int32_t>(ReadDWord(offset));
}

void TIOBase::WriteInteger(int64_t offset, int32_t value) {
    WriteDWord(offset, static_cast<uint32_t>(value));
}

void TIOBase::ReadString(int64_t offset, std::string& text) {
    std::string bytes(ReadLength(offset), '\0');
    Read(offset + 2, bytes.data(), static_cast<int64_t>(bytes.size()));
    text = utf16leToUtf8(bytes);
}

void TIOBase::WriteString(int64_t offset, std::string_view text) {
    const std::string bytes = storedText(text);
    WriteLength(offset, static_cast<uint16_t>(bytes.size()));
    Write(offset + 2, bytes.data(), static_cast<int64_t>(bytes.size()));
}

// TMemoryHandle --------------------------------------------------------------------------------------

TMemoryHandle::TMemoryHandle(void* memory, int64_t size)
    : memory_(static_cast<uint8_t*>(memory)), capacity_(memory == nullptr || size < 0 ? 0 : size) {
    size_ = capacity_;
}

void TMemoryHandle::check(int64_t offset, int64_t count) const {
    if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) {
        char text[160];
        std::snprintf(text, sizeof text, "操作内存越界:OffSet %lld ; Len %lld ; Size %lld",
                      static_cast<long long>(offset), static_cast<long long>(count),
                      static_cast<long long>(size_));
        throw EIOBaseHandle(text);
    }
}

void TMemoryHandle::SetSize(int64_t size) {
    if (size < 0 || size > capacity_)
        throw EIOBaseHandle("Size " + std::to_string(size) + " beyond the memory of " +
                            std::to_string(capacity_));
    size_ = size;
}

void TMemoryHandle::Fill(int64_t offset, int64_t count, uint8_t value) {
    check(offset, count);
    std::memset(memory_ + offset, value, static_cast<size_t>(count));
}

void TMemoryHandle::Read(int64_t offset, void* buffer, int64_t count) {
    check(offset, count);
    if (count > 0) std::memcpy(buffer, memory_ + offset, static_cast<size_t>(count));
}

void TMemoryHandle::Write(int64_t offset, const void* buffer, int64_t count) {
    check(offset, count);
    if (count > 0) std::memcpy(memory_ + offset, buffer, static_cast<size_t>(count));
}

bool TMemoryHandle::Compare(int64_t offset, const void* buffer, int64_t count) {
    check(offset, count);
    return count == 0 || std::memcmp(memory_ + offset, buffer, static_cast<size_t>(count)) == 0;
}

bool TMemoryHandle::CheckedCompare(int64_t offset, const void* buffer, int64_t count) {
    return Compare(offset, buffer, count);
}

void TMemoryHandle::CheckedRead(int64_t offset, void* buffer, int64_t count) {
    Read(offset, buffer, count);
}

void TMemoryHandle::CheckedWrite(int64_t offset, const void* buffer, int64_t count) {
    Write(offset, buffer, count);
}

// TMemoryStore ---------------------------------------------------------------------------------------

TMemoryStore::TMemoryStore(int64_t size) {
    SetSize(size);
}

TMemoryStore::~TMemoryStore() {
    std::free(memory_);
}

void TMemoryStore::SetSize(int64_t size) {
    if (size < 0) throw EIOBaseHandle("Negative size " + std::to_string(size));
    uint8_t* block = nullptr;
    if (size > 0) {
        block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (block == nullptr) throw EIOBaseHandle("Out of memory for " + std::to_string(size) + " bytes");
        if (size_ > 0) std::memcpy(block, memory_, static_cast<size_t>(std::min(size, size_)));
    }
    std::free(memory_);
    memory_ = block;
    capacity_ = size_ = size;
}

// TMemoryFile ----------------------------------------------------------------------------------------

TMemoryFile::TMemoryFile(const std::string& fileName, int64_t size) {
    const int flags = O_RDWR | O_CLOEXEC | O_CREAT | (size > 0 ? O_TRUNC : 0);
    fd_.Reset(::open(fileName.c_str(), flags, 0644));
    if (!fd_) throw std::runtime_error(systemMessage(errno));
    // A throw from here on closes the file with the member.
    if (size > 0) {
        if (ftruncate(fd_.Get(), size) != 0) throw std::runtime_error(systemMessage(errno));
    } else {
        struct stat info {};
        if (fstat(fd_.Get(), &info) != 0) throw std::runtime_error(systemMessage(errno));
        size = info.st_size;
    }
    map(size);
}

TMemoryFile::~TMemoryFile() {
    unmap();  // the file closes after, with the member
}

void TMemoryFile::map(int64_t size) {
    if (size <= 0) throw EIOBaseHandle("CreateFileMapping Error!! hFileMap=0");
    void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
    if (view == MAP_FAILED) throw std::runtime_error(systemMessage(errno));
    memory_ = static_cast<uint8_t*>(view);
    capacity_ = size_ = size;
}

void TMemoryFile::unmap() noexcept {
    if (memory_ == nullptr) return;
    msync(memory_, static_cast<size_t>(capacity_), MS_SYNC);
    munmap(memory_, static_cast<size_t>(capacity_));
    memory_ = nullptr;
    capacity_ = size_ = 0;
}

void TMemoryFile::Flush() {
    if (memory_ != nullptr && msync(memory_, static_cast<size_t>(capacity_), MS_SYNC) != 0)
        throw std::runtime_error(systemMessage(errno));
}

void TMemoryFile::SetSize(int64_t size) {
    if (size == size_) return;
    if (size <= 0) throw EIOBaseHandle("CreateFileMapping Error!! hFileMap=0");
    Flush();
    if (ftruncate(fd_.Get(), size) != 0) throw std::runtime_error(systemMessage(errno));
    void* view = mremap(memory_, static_cast<size_t>(capacity_), static_cast<size_t>(size), MREMAP_MAYMOVE);
    if (view == MAP_FAILED) throw std::runtime_error(systemMessage(errno));
    memory_ = static_cast<uint8_t*>(view);
    capacity_ = size_ = size;
}

// TIOStream ------------------------------------------------------------------------------------------

TIOStream::~TIOStream() = default;

int64_t TIOStream::GetSize() {
    std::lock_guard lock(lock_);
    struct stat info {};
    if (fstat(fd_.Get(), &info) != 0) throw EStreamError("Stream size error: " + systemMessage(errno));
    return info.st_size;
}

void TIOStream::SetSize(int64_t size) {
    std::lock_guard lock(lock_);
    if (size < 0 || ftruncate(fd_.Get(), size) != 0)
        throw EStreamError("Stream size error: " + systemMessage(errno));
}

void TIOStream::readLocked(int64_t offset, void* buffer, int64_t count) {
    if (offset < 0 || count < 0) throw EStreamError("Stream read error");
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = pread(fd_.Get(), out, static_cast<size_t>(count), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EStreamError("Stream read error");
        out += n;
        offset += n;
        count -= n;
    }
}

void TIOStream::writeLocked(int64_t offset, const void* buffer, int64_t count) {
    if (offset < 0 || count < 0) throw EStreamError("Stream write error");
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = pwrite(fd_.Get(), in, static_cast<size_t>(count), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EStreamError("Stream write error");
        in += n;
        offset += n;
        count -= n;
    }
}

void TIOStream::Fill(int64_t offset, int64_t count, uint8_t value) {
    constexpr int64_t kBlock = 1048576;
    std::lock_guard lock(lock_);
    std::vector<uint8_t> block(static_cast<size_t>(std::clamp<int64_t>(count, 0, kBlock)), value);
    while (count > 0) {
        const int64_t n = std::min(count, kBlock);
        writeLocked(offset, block.data(), n);
        offset += n;
        count -= n;
    }
}

void TIOStream::ReadString(int64_t offset, std::string& text) {
    std::lock_guard lock(lock_);
    uint8_t length[2];
    readLocked(offset, length, 2);
    std::string bytes(static_cast<size_t>(length[0] | length[1] << 8), '\0');
    readLocked(offset + 2, bytes.data(), static_cast<int64_t>(bytes.size()));
    text = utf16leToUtf8(bytes);
}

void TIOStream::WriteString(int64_t offset, std::string_view text) {
    const std::string bytes = storedText(text);
    const uint8_t length[2] = {static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)};
    std::lock_guard lock(lock_);
    writeLocked(offset, length, 2);
    writeLocked(offset + 2, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TIOStream::Read(int64_t offset, void* buffer, int64_t count) {
    std::lock_guard lock(lock_);
    readLocked(offset, buffer, count);
}

void TIOStream::Write(int64_t offset, const void* buffer, int64_t count) {
    std::lock_guard lock(lock_);
    writeLocked(offset, buffer, count);
}

bool TIOStream::Compare(int64_t offset, const void* buffer, int64_t count) {
    std::vector<uint8_t> stored(static_cast<size_t>(count > 0 ? count : 0));
    Read(offset, stored.data(), count);
    return count <= 0 || std::memcmp(stored.data(), buffer, stored.size()) == 0;
}

bool TIOStream::CheckedCompare(int64_t offset, const void* buffer, int64_t count) {
    return Compare(offset, buffer, count);
}

void TIOStream::CheckedRead(int64_t offset, void* buffer, int64_t count) {
    Read(offset, buffer, count);
}

void TIOStream::CheckedWrite(int64_t offset, const void* buffer, int64_t count) {
    Write(offset, buffer, count);
}

// TIOStreamFile --------------------------------------------------------------------------------------

namespace {

int openExclusive(const std::string& fileName, bool create) {
    // Emptied only once the lock is held, so a file another handle has open is never cut.
    TUniqueFd fd(::open(fileName.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0644));
    if (!fd) throw EStreamError("Cannot open file \"" + fileName + "\". " + systemMessage(errno));
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || (create && ftruncate(fd.Get(), 0) != 0))
        throw EStreamError("Cannot open file \"" + fileName + "\". " + systemMessage(errno));
    return fd.Release();
}

}  // namespace

TIOStreamFile::TIOStreamFile(const std::string& fileName, bool create, int64_t size)
    : TIOStream(openExclusive(fileName, create)) {
    if (size > 0) SetSize(size);
}

}  // namespace sorrel
