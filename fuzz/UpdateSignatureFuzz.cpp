// The update's detached signature and the configured public key as they arrive (a ".sig" answer, an
// ini value): Base64 of exactly 64 or 32 bytes. Whatever the text, nothing is written outside the
// answer, a text is read only when it is the one canonical encoding of that many bytes, and what is
// read encodes back to the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/StrEnCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const size_t expected : {size_t(64), size_t(32), size_t(1), size_t(0)}) {
        std::string out = "stale";
        if (!sorrel::Base64DecodeExactly(text, expected, out)) {
            FUZZ_CHECK(out.empty());
            continue;
        }
        FUZZ_CHECK(out.size() == expected);
        FUZZ_CHECK(sorrel::Base64EncodeBytes(out) == text);
    }
    return 0;
}
