// A seekable source of bytes for the hashing routines: an open file, or a block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace sorrel {

class TReadStream {
public:
    virtual ~TReadStream() = default;
    virtual int64_t Size() = 0;
    virtual int64_t Position() = 0;
    // False when the position cannot be reached.
    virtual bool Seek(int64_t position) = 0;
    // Bytes read (0 at the end); -1 on a read error.
    virtual int64_t Read(void* buffer, size_t count) = 0;
};

// A file opened for sequential reading; other programs may read and write it meanwhile.
class TFileReadStream : public TReadStream {
public:
    explicit TFileReadStream(const std::string& path);
    ~TFileReadStream() override;
    TFileReadStream(const TFileReadStream&) = delete;
    TFileReadStream& operator=(const TFileReadStream&) = delete;

    bool IsOpen() const { return fd_.Valid(); }
    int64_t Size() override;
    int64_t Position() override { return position_; }
    bool Seek(int64_t position) override;
    int64_t Read(void* buffer, size_t count) override;

private:
    TUniqueFd fd_;
    int64_t position_ = 0;
};

// Bytes that the caller keeps alive for the stream's lifetime.
class TMemoryReadStream : public TReadStream {
public:
    TMemoryReadStream(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    int64_t Size() override { return static_cast<int64_t>(size_); }
    int64_t Position() override { return static_cast<int64_t>(position_); }
    bool Seek(int64_t position) override;
    int64_t Read(void* buffer, size_t count) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace sorrel
