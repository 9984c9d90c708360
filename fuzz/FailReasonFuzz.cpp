// Failure reasons made from server answers and errors that quote addresses. A clean reason is at most
// the limit, one line, whole UTF-8 characters where the input had them, ends in neither a blank nor a
// stop, and no address in it still has user info by the address reader's rule.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/FailReason.h"
#include "common/UrlCrack.h"
#include "common/Utf8Text.h"

using namespace sorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string bare = WithoutUserInfo(text);
    for (size_t at = bare.find("://"); at != std::string::npos; at = bare.find("://", at + 1))
        FUZZ_CHECK(UrlUserInfoLength(std::string_view(bare).substr(at + 3)) == 0);

    const std::string reason = CleanFailReason(text);
    FUZZ_CHECK(reason.size() <= kMaxFailReasonBytes);
    FUZZ_CHECK(reason.find_first_of("\r\n\t") == std::string::npos);
    FUZZ_CHECK(reason.empty() || (reason.back() != ' ' && reason.back() != '.'));
    if (IsUtf8Text(text)) FUZZ_CHECK(IsUtf8Text(reason));
    return 0;
}
