// Registry shortcuts: open or create a key, read and write string and DWORD values. Every function
// returns true on success; a key opened inside a function is closed again before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Registry.h"

namespace sorrel {

bool RegOpenOrCreateKey(RegRoot root, std::string_view subKey, uint32_t access, bool create, RegKey& key);

// Only REG_SZ and REG_EXPAND_SZ values; the text ends at its first zero character.
bool RegReadStringValue(const RegKey& key, std::string_view name, std::string& text);
// Four bytes; value 0 when missing.
bool RegReadDWordValue(const RegKey& key, std::string_view name, uint32_t& value);
// REG_SZ including the terminating zero.
bool RegWriteStringValue(RegKey& key, std::string_view name, std::string_view text);
bool RegWriteDWordValue(RegKey& key, std::string_view name, uint32_t value);

bool RegReadString(RegRoot root, std::string_view subKey, std::string_view name, std::string& text);
bool RegReadDWord(RegRoot root, std::string_view subKey, std::string_view name, uint32_t& value);
bool RegWriteString(RegRoot root, std::string_view subKey, std::string_view name, bool create,
                    std::string_view text);
bool RegWriteDWord(RegRoot root, std::string_view subKey, std::string_view name, bool create, uint32_t value);

}  // namespace sorrel
