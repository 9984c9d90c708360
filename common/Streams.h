// The byte streams the network clients write into: an abstract sink with a position, and one in memory.
#pragma once

#include <cstdint>
#include <string>

namespace sorrel {

// The most a reader asks a stream's room for at once (one socket read).
constexpr int64_t kStreamRoomBytes = 262144;

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;
    // Returns the number of bytes taken (fewer than count when the stream is full or fails).
    virtual int64_t Write(const void* data, int64_t count) = 0;
    virtual int64_t Read(void* data, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size() const = 0;
    int64_t Position() { return Seek(0, TSeekOrigin::Current); }

    // A stream may lend a reader the room its bytes go to, so they are received in place instead of
    // copied in by Write: Room gives a place for at most count bytes and lowers count to what fits
    // (null: use Write); Commit then takes the first n bytes received there, as Write would.
    virtual uint8_t* Room(int64_t& count) {
        count = 0;
        return nullptr;
    }
    virtual int64_t Commit(int64_t) { return 0; }
};

class TMemoryStream : public TStream {
public:
    int64_t Write(const void* data, int64_t count) override;
    int64_t Read(void* data, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
    const std::string& Bytes() const { return bytes_; }
    void Clear();

private:
    std::string bytes_;
    int64_t position_ = 0;
};

}  // namespace sorrel
