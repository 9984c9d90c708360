// What a gateway (or anything answering on the local network) sends the port-mapping library: search
// answers, device descriptions, HTTP answers in pieces and chunks, SOAP answers and the addresses in
// them. Besides "no crash", every text it keeps is bounded by what came in, a chunked body decodes to
// no more than it was, and escaping for XML is undone exactly by unescaping.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "upnp/Discovery.h"
#include "upnp/HttpExchange.h"
#include "upnp/UpnpText.h"

using namespace sorrel::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    TDeviceTexts texts;
    if (ParseSearchAnswer(text, texts)) {
        FUZZ_CHECK(!texts.ServiceType.empty());
        FUZZ_CHECK(texts.Location.size() <= size);
    }
    // The description as it came from the location of a previous answer (or none).
    const std::string authority = "127.0.0.1:5000";
    TDeviceTexts described = texts;
    if (ParseDeviceDescription(text, authority, described)) {
        FUZZ_CHECK(!described.ControlURL.empty());
        FUZZ_CHECK(!described.URLBase.empty() && described.URLBase.back() == '/');
    }

    std::string rest;
    CheckStatusLine(text, &rest);
    FUZZ_CHECK(rest.size() <= size);
    IsAnswerComplete(text);
    if (IsChunkedAnswer(text)) {
        std::string answer = text;
        const size_t length = DecodeChunkedBody(answer);
        FUZZ_CHECK(length == answer.size());
        FUZZ_CHECK(length <= size);
    }

    for (const char* name :
         {"NewExternalPort", "NewInternalClient", "errorCode", "NewPortMappingDescription"}) {
        const std::string value = GetElementText(name, text);
        FUZZ_CHECK(value.size() <= size);
        FUZZ_CHECK(XmlUnescape(value).size() <= value.size());
    }
    FUZZ_CHECK(XmlUnescape(XmlEscape(text)) == text);

    std::string path;
    std::string urlAuthority;
    uint16_t port = 0;
    const std::string host = SplitUrl(text, path, urlAuthority, port);
    if (text.find("://") != std::string::npos) {
        FUZZ_CHECK(!path.empty() && path[0] == '/');
        FUZZ_CHECK(host.size() <= urlAuthority.size());
    } else {
        FUZZ_CHECK(host.empty());
    }
    return 0;
}
