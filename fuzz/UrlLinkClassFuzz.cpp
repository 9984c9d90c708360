// File links from users and pages. A link that parses names a clean file, a size of 0 or more and a
// 40-digit hash; the link made again from those fields reads back to the same fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/UrlLinkClass.h"
#include "common/Utf8Text.h"

using namespace sorrel;

namespace {

void checkCleanName(const std::string& name) {
    FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(IsUtf8Text(name));
    for (const unsigned char c : name)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(CleanExternalFileName(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkCleanName(CleanExternalFileName(text));

    // Inputs without the prefix are read as the fields after it, so the fuzzer need not find it.
    const std::string link = text.substr(0, kFileLinkPrefix.size()) == kFileLinkPrefix
                                 ? std::string(text)
                                 : std::string(kFileLinkPrefix) + "|" + std::string(text);
    const auto parsed = TBrenmoorLinkManager::ParseLink(link);
    if (!parsed || parsed->Kind == lkNone) return 0;
    FUZZ_CHECK(parsed->Size >= 0 && parsed->HashText.size() == 40);
    checkCleanName(parsed->Name);
    if (parsed->Kind != lkFile) return 0;

    const auto again =
        TBrenmoorLinkManager::ParseLink(MakeFileLink(parsed->HashText, parsed->Name, 0, parsed->Size));
    FUZZ_CHECK(again && again->Kind == lkFile);
    FUZZ_CHECK(again->Name == parsed->Name && again->Size == parsed->Size &&
               again->HashText == parsed->HashText);
    return 0;
}
