/*
 * Converts between registry values and plain strings or 32-bit numbers on top of RegKey. The value
 * helpers work on a key the caller already holds. The path helpers open a local key, with read
 * access for reads and set-value access for writes (created first when asked), then call the
 * matching value helper, so both layers store and read the same layout.
 */
#include "common/RegUnit.h"

namespace sorrel {

bool RegOpenOrCreateKey(RegRoot root, std::string_view subKey, uint32_t access, bool create, RegKey& key) {
    return create ? key.Create(root, subKey, access) : key.Open(root, subKey, access);
}

bool RegReadStringValue(const RegKey& key, std::string_view name, std::string& text) {
    text.clear();
    RegValue value;
    // Any other type, such as a REG_DWORD or binary value, is refused even when the value exists,
    // and text stays empty.
    if (!key.QueryValue(name, value) || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) return false;
    // Stored data may carry its terminator or padding after it: "ab\0" and "ab\0\0x" both read as
    // "ab".
    text = value.data.substr(0, value.data.find('\0'));
    return true;
}

bool RegReadDWordValue(const RegKey& key, std::string_view name, uint32_t& value) {
    value = 0;
    RegValue stored;
    // Only the size is checked, not the type, so any value of four or more bytes reads as a number
    // built from its first four bytes.
    if (!key.QueryValue(name, stored) || stored.data.size() < 4) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data.data());
    // Least significant byte first: stored bytes 01 02 00 00 give 0x0201, which is 513. The top
    // byte is widened before its shift, so bit 31 can be set without overflowing int.
    value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

bool RegWriteStringValue(RegKey& key, std::string_view name, std::string_view text) {
    std::string data(text);
    data += '\0';
    return key.SetValue(name, REG_SZ, data);
}

bool RegWriteDWordValue(RegKey& key, std::string_view name, uint32_t value) {
    // Least significant byte first, the same layout RegReadDWordValue reads back.
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    return key.SetValue(name, REG_DWORD, std::string_view(bytes, 4));
}

bool RegReadString(RegRoot root, std::string_view subKey, std::string_view name, std::string& text) {
    text.clear();
    RegKey key;
    return key.Open(root, subKey, KEY_READ) && RegReadStringValue(key, name, text);
}

bool RegReadDWord(RegRoot root, std::string_view subKey, std::string_view name, uint32_t& value) {
    value = 0;
    RegKey key;
    return key.Open(root, subKey, KEY_READ) && RegReadDWordValue(key, name, value);
}

bool RegWriteString(RegRoot root, std::string_view subKey, std::string_view name, bool create,
                    std::string_view text) {
    RegKey key;
    return RegOpenOrCreateKey(root, subKey, KEY_SET_VALUE, create, key) &&
           RegWriteStringValue(key, name, text);
}

bool RegWriteDWord(RegRoot root, std::string_view subKey, std::string_view name, bool create,
                   uint32_t value) {
    RegKey key;
    return RegOpenOrCreateKey(root, subKey, KEY_SET_VALUE, create, key) &&
           RegWriteDWordValue(key, name, value);
}

}  // namespace sorrel
