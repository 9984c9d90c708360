// Storage handles: a flat, offset-addressed byte range with a 64-bit size, read and written by offset
// (no cursor), whatever lies behind it: caller memory, owned memory, a memory-mapped file or a file
// used as a stream. The containers of uDataStructures work on any of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace sorrel {

// A bounds or set-up failure of a handle.
class EIOBaseHandle : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read, write or open failure of a file stream.
class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IIOHandle {
public:
    virtual ~IIOHandle() = default;
    virtual void CheckedRead(int64_t offset, void* buffer, int64_t count) = 0;
    virtual void CheckedWrite(int64_t offset, const void* buffer, int64_t count) = 0;
    virtual bool CheckedCompare(int64_t offset, const void* buffer, int64_t count) = 0;
    virtual int64_t GetSize() = 0;
    virtual void SetSize(int64_t size) = 0;
};

// Storage kinds, as the hash table numbers them.
enum TIOKind : uint8_t {
    ioMappedFile = 0,
    ioCallerMemory = 1,
    ioOwnMemory = 2,
    ioStreamFile = 3,
    ioMemoryStream = 4
};

class TIOBase : public IIOHandle {
public:
    int64_t GetSize() override { return size_; }
    void SetSize(int64_t size) override { size_ = size; }
    virtual void Fill(int64_t offset, int64_t count, uint8_t value) = 0;

    // Little-endian fields, through Read and Write.
    virtual uint16_t ReadWord(int64_t offset);
    virtual void WriteWord(int64_t offset, uint16_t value);
    virtual uint8_t ReadByte(int64_t offset);
    virtual void WriteByte(int64_t offset, uint8_t value);
    virtual uint16_t ReadLength(int64_t offset) { return ReadWord(offset); }
    virtual void WriteLength(int64_t offset, uint16_t value) { WriteWord(offset, value); }
    virtual int32_t ReadInteger(int64_t offset);
    virtual void WriteInteger(int64_t offset, int32_t value);
    virtual uint32_t ReadDWord(int64_t offset);
    virtual void WriteDWord(int64_t offset, uint32_t value);
    // A stored text: a length word counting its UTF-16 bytes, then the UTF-16LE text; UTF-8 outside.
    // A text of 65535 bytes or more in UTF-16 is refused (EIOBaseHandle).
    virtual void ReadString(int64_t offset, std::string& text);
    virtual void WriteString(int64_t offset, std::string_view text);

    virtual void Read(int64_t offset, void* buffer, int64_t count) = 0;
    virtual void Write(int64_t offset, const void* buffer, int64_t count) = 0;
    virtual bool Compare(int64_t offset, const void* buffer, int64_t count) = 0;

protected:
    int64_t size_ = 0;
};

// Memory given by the caller, not owned. Every access, Fill included, is bounds-checked and raises
// EIOBaseHandle "操作内存越界:OffSet %d ; Len %d ; Size %d" when it leaves the range.
class TMemoryHandle : public TIOBase {
public:
    TMemoryHandle(void* memory, int64_t size);

    // Shrinks the range; it cannot grow beyond the memory given.
    void SetSize(int64_t size) override;
    void Fill(int64_t offset, int64_t count, uint8_t value) override;
    void Read(int64_t offset, void* buffer, int64_t count) override;
    void Write(int64_t offset, const void* buffer, int64_t count) override;
    bool Compare(int64_t offset, const void* buffer, int64_t count) override;
    bool CheckedCompare(int64_t offset, const void* buffer, int64_t count) override;
    void CheckedRead(int64_t offset, void* buffer, int64_t count) override;
    void CheckedWrite(int64_t offset, const void* buffer, int64_t count) override;

    uint8_t* Memory() const { return memory_; }

protected:
    TMemoryHandle() = default;
    void check(int64_t offset, int64_t count) const;

    uint8_t* memory_ = nullptr;
    int64_t capacity_ = 0;  // bytes behind memory_
};

// Memory the handle allocates and frees itself; SetSize keeps the common part.
class TMemoryStore : public TMemoryHandle {
public:
    explicit TMemoryStore(int64_t size);
    ~TMemoryStore() override;
    TMemoryStore(const TMemoryStore&) = delete;
    TMemoryStore& operator=(const TMemoryStore&) = delete;

    void SetSize(int64_t size) override;
};

// A file mapped whole into memory. With a size above 0 the file is made anew with that size; with 0
// it is opened (or created) and mapped at its present size: an empty file cannot be mapped and raises
// EIOBaseHandle "CreateFileMapping Error!! hFileMap=0". SetSize resizes the file and the mapping.
class TMemoryFile : public TMemoryHandle {
public:
    TMemoryFile(const std::string& fileName, int64_t size);
    ~TMemoryFile() override;
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;

    void SetSize(int64_t size) override;
    // Writes the mapped pages back to the file.
    void Flush();

private:
    void map(int64_t size);
    void unmap() noexcept;

    TUniqueFd fd_;
};

// A file used as a stream under the handle's own lock: every call positions and transfers under it.
// Reading past the end raises EStreamError; writing past the end grows the file.
class TIOStream : public TIOBase {
public:
    ~TIOStream() override;
    TIOStream(const TIOStream&) = delete;
    TIOStream& operator=(const TIOStream&) = delete;

    int64_t GetSize() override;
    void SetSize(int64_t size) override;
    // Writes in 1 MiB blocks.
    void Fill(int64_t offset, int64_t count, uint8_t value) override;
    void ReadString(int64_t offset, std::string& text) override;
    void WriteString(int64_t offset, std::string_view text) override;
    void Read(int64_t offset, void* buffer, int64_t count) override;
    void Write(int64_t offset, const void* buffer, int64_t count) override;
    bool Compare(int64_t offset, const void* buffer, int64_t count) override;
    bool CheckedCompare(int64_t offset, const void* buffer, int64_t count) override;
    void CheckedRead(int64_t offset, void* buffer, int64_t count) override;
    void CheckedWrite(int64_t offset, const void* buffer, int64_t count) override;

protected:
    explicit TIOStream(int fd) : fd_(fd) {}

    void readLocked(int64_t offset, void* buffer, int64_t count);
    void writeLocked(int64_t offset, const void* buffer, int64_t count);

    std::recursive_mutex lock_;
    TUniqueFd fd_;
};

// A file opened as a stream, exclusively (flock): a new, empty file when create is set or the file
// is missing, else the existing file; a size above 0 is then set.
class TIOStreamFile : public TIOStream {
public:
    TIOStreamFile(const std::string& fileName, bool create, int64_t size);
};

}  // namespace sorrel
