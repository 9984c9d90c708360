/*
 * Every read is checked against the size and every write against the capacity, using 64-bit sums
 * so the position can never pass either bound. A read that does not fit returns the caller's
 * default and leaves the position where it was. A write that does not fit returns false and
 * changes nothing. Strings travel as a 16-bit length followed by code-page bytes, converted to and
 * from UTF-8 by the platform code-page helpers. Write set-up empties size and position, so fields
 * are written in order, and one can be patched later by seeking back and writing with overwrite.
 */
#include "common/CmdStreamClass.h"

#include <cstring>

#include "platform/CodePage.h"

namespace sorrel {

void TCmdStream::SetReadBuffer(const void* buffer, int32_t length) {
    buffer_ = static_cast<uint8_t*>(const_cast<void*>(buffer));
    // A negative length is taken as zero, so every read then yields its default.
    size_ = length < 0 ? 0 : length;
    position_ = 0;
}

// Keeps the buffer and capacity and only resets size and position, so bytes just written can be
// read back by passing the written size here.
void TCmdStream::SetReadLength(int32_t length) {
    size_ = length < 0 ? 0 : length;
    position_ = 0;
}

void TCmdStream::SetWriteBuffer(void* buffer, int32_t capacity) {
    buffer_ = static_cast<uint8_t*>(buffer);
    // A negative capacity becomes zero, so every later write fails.
    capacity_ = capacity < 0 ? 0 : capacity;
    size_ = 0;
    position_ = 0;
}

// Widths are checked in 64 bits so that no count, however large, can wrap the comparison.
bool TCmdStream::canRead(int64_t width) const {
    return buffer_ != nullptr && width >= 0 && static_cast<int64_t>(position_) + width <= size_;
}

bool TCmdStream::canWrite(int64_t width) const {
    return buffer_ != nullptr && width >= 0 && static_cast<int64_t>(position_) + width <= capacity_;
}

template <typename T>
T TCmdStream::readLE(T def) {
    if (!canRead(sizeof(T))) return def;
    // Bytes are gathered into the unsigned form, lowest first, and cast back at the end, so signed
    // values keep their bits: bytes 34 12 read as a word give 0x1234.
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::make_unsigned_t<T>>(buffer_[position_ + static_cast<int32_t>(i)]) << (8 * i);
    position_ += static_cast<int32_t>(sizeof(T));
    return static_cast<T>(v);
}

template <typename T>
bool TCmdStream::writeLE(T value, bool overwrite) {
    if (!canWrite(sizeof(T))) return false;
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        buffer_[position_ + static_cast<int32_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    position_ += static_cast<int32_t>(sizeof(T));
    // An overwrite moves the position but not the size, so a patched length field is not counted
    // twice.
    if (!overwrite) size_ += static_cast<int32_t>(sizeof(T));
    return true;
}

uint8_t TCmdStream::ReadByte(uint8_t def) {
    return readLE<uint8_t>(def);
}
uint16_t TCmdStream::ReadWord(uint16_t def) {
    return readLE<uint16_t>(def);
}
uint32_t TCmdStream::ReadDWord(uint32_t def) {
    return readLE<uint32_t>(def);
}
int32_t TCmdStream::ReadInteger(int32_t def) {
    return readLE<int32_t>(def);
}
int64_t TCmdStream::ReadInt64(int64_t def) {
    return readLE<int64_t>(def);
}

bool TCmdStream::ReadBuffer(void* destination, int32_t n) {
    // A negative count fails the check; a count of zero succeeds and moves nothing.
    if (!canRead(n)) return false;
    if (n > 0) std::memcpy(destination, buffer_ + position_, static_cast<size_t>(n));
    position_ += n;
    return true;
}

std::string_view TCmdStream::readStringBytes() {
    const uint16_t n = ReadWord(0);
    // On a short buffer the length word is still consumed, so the position stays just after it;
    // the view points into the caller's buffer and lives only as long as it does.
    if (n == 0 || !canRead(n)) return {};
    std::string_view bytes(reinterpret_cast<const char*>(buffer_ + position_), n);
    position_ += n;
    return bytes;
}

std::string TCmdStream::ReadAnsiString() {
    return std::string(readStringBytes());
}

// Converted straight from the buffer: one allocation at most, for the converted text.
std::string TCmdStream::ReadString() {
    return AnsiToUtf8(readStringBytes());
}

bool TCmdStream::WriteByte(uint8_t value, bool overwrite) {
    return writeLE(value, overwrite);
}
bool TCmdStream::WriteWord(uint16_t value, bool overwrite) {
    return writeLE(value, overwrite);
}
bool TCmdStream::WriteDWord(uint32_t value, bool overwrite) {
    return writeLE(value, overwrite);
}
bool TCmdStream::WriteInt64(int64_t value, bool overwrite) {
    return writeLE(value, overwrite);
}

bool TCmdStream::WriteBuffer(const void* source, int32_t n) {
    // Unlike ReadBuffer, zero bytes counts as a failure here.
    if (n <= 0 || !canWrite(n)) return false;
    std::memcpy(buffer_ + position_, source, static_cast<size_t>(n));
    position_ += n;
    size_ += n;
    return true;
}

void TCmdStream::WriteAnsiString(const void* bytes, int32_t n) {
    // The length travels in one word: a longer or negative count would be written wrong, so not at all.
    if (n < 0 || n > 0xFFFF) return;
    // An empty string writes only its zero length word; WriteBuffer's refusal of zero bytes then
    // changes nothing.
    WriteWord(static_cast<uint16_t>(n), false);
    WriteBuffer(bytes, n);
}

void TCmdStream::WriteAnsiString(std::string_view bytes) {
    if (bytes.size() > 0xFFFF) return;
    WriteAnsiString(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TCmdStream::WriteString(std::string_view text) {
    // The 65535-byte limit applies to the converted bytes, not to the UTF-8 input.
    WriteAnsiString(Utf8ToAnsi(text));
}

// Any origin other than 1 or 2 counts from the start. For example, with size 10, Seek(-3, 2) gives
// 7, and Seek(5, 1) from there is clamped to 10.
int32_t TCmdStream::Seek(int64_t offset, int origin) {
    int64_t target = offset;
    if (origin == 1)
        target = static_cast<int64_t>(position_) + offset;
    else if (origin == 2)
        target = static_cast<int64_t>(size_) + offset;
    if (target < 0) target = 0;
    if (target > size_) target = size_;
    position_ = static_cast<int32_t>(target);
    return position_;
}

}  // namespace sorrel
