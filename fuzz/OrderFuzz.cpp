// Pick codes and the web service's answers: addresses and codes as users type them, and the JSON
// answer of a pick-code request. A code found is hexadecimal text in the code's form, an answer taken
// has one key slot per mirror, and decoded entities leave no printable entity behind.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "common/Common.h"
#include "common/Order.h"

using namespace sorrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TNetDiskHosts hosts;
    hosts.SiteHost = "127.0.0.1:6780";
    hosts.ApiHost = "127.0.0.1:6781";
    hosts.PageDomain = "disk.test";
    hosts.DownloadDomain = "dl.disk.test";
    SetNetDiskHosts(hosts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string code = GetPickCodeFromUrl(text, true);
    FUZZ_CHECK(code.size() <= 32);
    GetPickCodeFromUrl(text, false);
    MatchPickCode(text, false);
    IsNetDiskAddress(text);
    IsNetDiskDownloadAddress(text);

    const std::string decoded = DecodeHtmlCharEntities(text);
    FUZZ_CHECK(decoded.size() <= text.size() && FindHtmlCharEntity(decoded).empty());

    TNewDown answer;
    if (ReadPickCodeAnswer(text, answer)) FUZZ_CHECK(answer.DownloadUrls.size() == answer.UrlKeys.size());
    return 0;
}
