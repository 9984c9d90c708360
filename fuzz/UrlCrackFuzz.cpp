// Address cracking and joining over addresses from pages, redirects and users. A cracked address
// splits its path into folder and file name, and a joined address is never longer than the limit
// unless it is the relative address itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/UrlCrack.h"

using sorrel::TUrlCrack;

namespace {

// Characters as the limits count them: UTF-16 code units.
size_t utf16Length(std::string_view s) {
    size_t n = 0;
    for (const unsigned char c : s)
        n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool decode : {false, true}) {
        const TUrlCrack url(text, decode);
        if (url.Scheme == 0) {
            FUZZ_CHECK(url.Url.empty() && url.Host.empty() && url.Path.empty() && url.Port == 0);
            continue;
        }
        FUZZ_CHECK(url.Url == text);
        if (url.Path.find('/') != std::string::npos) FUZZ_CHECK(url.Folder + url.FileName == url.Path);
        FUZZ_CHECK(url.FileName.find('/') == std::string::npos);
    }
    // The input read as "base\nrelative".
    const size_t cut = text.find('\n');
    const std::string_view base = text.substr(0, cut);
    const std::string_view relative =
        cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const std::string joined = TUrlCrack::CombineUrl(base, relative);
    FUZZ_CHECK(utf16Length(joined) <= 2047 || joined == relative);
    return 0;
}
