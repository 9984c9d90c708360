// Registry texts and folder creation as the favorites tool uses them.
#pragma once

#include <string>

#include "platform/Registry.h"

namespace caskel {

// The text of a value up to its first zero; empty when the key or the value cannot be read.
std::string RegReadText(sorrel::RegRoot root, const std::string& key, const std::string& value);

// Writes a REG_SZ text into an existing key; false for a text of more than 256 bytes, a missing key
// or a failed write.
bool RegWriteText(sorrel::RegRoot root, const std::string& key, const std::string& value,
                  const std::string& text);

// Creates the folder with every missing parent; false when it already was a folder or could not be
// made, true when it is a folder now.
bool CreateFolderPath(const std::string& path);

}  // namespace caskel
