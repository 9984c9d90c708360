// TCmdStream: a bounded little-endian reader and writer over a buffer that the caller owns. It never
// allocates (except for converted strings), never grows the buffer and never throws: a read that does
// not fit yields the caller's default, a write that does not fit changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorrel {

class TCmdStream {
public:
    TCmdStream() = default;

    // Set-up
    void SetReadBuffer(const void* buffer, int32_t length);
    void SetReadLength(int32_t length);
    void SetWriteBuffer(void* buffer, int32_t capacity);

    // Reads
    uint16_t ReadWord(uint16_t def = 0);
    uint32_t ReadDWord(uint32_t def = 0);
    int32_t ReadInteger(int32_t def = 0);
    int64_t ReadInt64(int64_t def = 0);
    uint8_t ReadByte(uint8_t def = 0);
    bool ReadBuffer(void* destination, int32_t n);
    // A string: a length word, then that many ANSI bytes, returned as UTF-8.
    std::string ReadString();
    // The same without conversion: the raw code-page bytes.
    std::string ReadAnsiString();

    // Writes; with overwrite the size stays (patching a field counted before).
    bool WriteByte(uint8_t value, bool overwrite = false);
    bool WriteWord(uint16_t value, bool overwrite = false);
    bool WriteDWord(uint32_t value, bool overwrite = false);
    bool WriteInteger(int32_t value, bool overwrite = false) {
        return WriteDWord(static_cast<uint32_t>(value), overwrite);
    }
    bool WriteInt64(int64_t value, bool overwrite = false);
    bool WriteBuffer(const void* source, int32_t n);
    // The length word and the bytes are checked one by one: bytes that do not fit leave the word
    // written. A string of 65536 bytes or more is not written at all.
    void WriteAnsiString(const void* bytes, int32_t n);
    void WriteAnsiString(std::string_view bytes);
    // UTF-8 text, converted to the ANSI code page first.
    void WriteString(std::string_view text);

    // Positioning: origin 0 from the start, 1 from the position, 2 from the size; clamped to 0..size.
    int32_t Seek(int64_t offset, int origin);

    int32_t Position() const { return position_; }
    int32_t Size() const { return size_; }
    int32_t Capacity() const { return capacity_; }
    int32_t Remaining() const { return size_ - position_; }
    const uint8_t* Buffer() const { return buffer_; }

private:
    std::string_view readStringBytes();
    bool canRead(int64_t width) const;
    bool canWrite(int64_t width) const;
    template <typename T>
    T readLE(T def);
    template <typename T>
    bool writeLE(T value, bool overwrite);

    uint8_t* buffer_ = nullptr;
    int32_t capacity_ = 0;
    int32_t size_ = 0;
    int32_t position_ = 0;
};

}  // namespace sorrel
