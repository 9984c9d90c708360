// The SHA-1 of a whole file as hex text, for tests that check a download arrived byte for byte.
#pragma once

#include <filesystem>
#include <string>

#include "common/SHA1.h"
#include "support/TestServers.h"

namespace sorrel::test {

inline std::string Sha1OfFile(const std::filesystem::path& file) {
    const std::string bytes = ReadFile(file);
    TSHA1Digest digest{};
    SHA1Buffer(bytes.data(), bytes.size(), digest);
    return SHA1DigestToHex(digest);
}

}  // namespace sorrel::test
