// Content-Disposition headers from any server. The name given is a clean file name of this system:
// one path component, nothing a file name may not hold, cleaned again to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/ContentDisposition.h"
#include "common/UrlLinkClass.h"
#include "common/Utf8Text.h"

using namespace sorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name =
        GetDispositionFileName(std::string_view(reinterpret_cast<const char*>(data), size));
    if (name.empty()) return 0;
    FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos && name != "." && name != "..");
    FUZZ_CHECK(IsUtf8Text(name));
    FUZZ_CHECK(CleanExternalFileName(name) == name);
    return 0;
}
