// Splitting and combining addresses, cookies for an address, and whether the computer is online.
// Also the progress events that the HTTP and FTP clients fire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetInterfaces.h"

namespace sorrel {

enum TWorkMode : int32_t { wmRead = 0, wmWrite = 1 };
using TWorkBeginEvent = std::function<void(void* Sender, TWorkMode WorkMode, int64_t WorkCountMax)>;
using TWorkEvent = std::function<void(void* Sender, TWorkMode WorkMode, int64_t WorkCount)>;
using TWorkEndEvent = std::function<void(void* Sender, TWorkMode WorkMode)>;

// Scheme numbers of a cracked address.
enum : int32_t {
    kSchemeUnknown = -1,
    kSchemeFtp = 1,
    kSchemeGopher = 2,
    kSchemeHttp = 3,
    kSchemeHttps = 4,
    kSchemeFile = 5,
    kSchemeNews = 6,
    kSchemeMailto = 7,
    kSchemeSocks = 8,
};

// Longest address that is cracked, in UTF-16 characters.
inline constexpr size_t kMaxUrlLength = 2083;
// Password given for an FTP address that names no user.
inline constexpr std::string_view kAnonymousFtpPassword = "anonymous@example.com";

class TUrlCrack {
public:
    std::string Url;
    uint16_t Port = 0;
    bool EscapeAndDecode = false;
    std::string Path;
    std::string Host;
    std::string UserName;
    std::string Password;
    std::string FileName;  // last segment of the path
    std::string Folder;    // the path up to and including its last "/"
    std::string SchemeName;
    std::string ExtraInfo;  // query and fragment with their leading "?" or "#"
    int32_t Scheme = 0;

    // Cracks the address when it has 1 to kMaxUrlLength characters; otherwise every field stays empty.
    explicit TUrlCrack(std::string_view url = {}, bool escapeAndDecode = false);

    // Fills the fields from the address; false, and every field empty, when it is not one.
    bool Crack(std::string_view url);

    // The relative address resolved against the base (RFC 3986); the relative address unchanged when
    // the base is not absolute or the result is longer than 2047 characters.
    static std::string CombineUrl(std::string_view base, std::string_view relative);

    // The cookies the cookie source holds for the address, as "name=value" pairs joined by "; ";
    // only those of the given name unless it is empty.
    static std::string GetCookie(std::string_view url, std::string_view cookieName);

private:
    void Clear();
};

// How many bytes of what follows an address's "//" are its user info with the closing "@" (0 when it
// has none): the authority runs to the first "/", "?" or "#", and its user info to the authority's last
// "@". Blanks and quotes do not end it. Everything that removes or reads user info uses this rule.
size_t UrlUserInfoLength(std::string_view afterSlashes);

// %XX sequences decoded to their bytes (%00 stays as written); bytes that are not UTF-8 then are read
// in the ANSI code page.
std::string PercentDecode(std::string_view text);

// A request target (path and query) as it may go on the wire: bytes outside printable ASCII, blanks,
// '"', '<' and '>' percent-encoded from the UTF-8 text; what is already percent-encoded stays.
std::string EncodeRequestTarget(std::string_view target);

// Where cookies come from: given an address, its cookie text ("a=1; b=2"). There is no browser store
// to read, so the default source holds none.
using TCookieSource = std::function<std::string(const std::string& url)>;
void SetCookieSource(TCookieSource source);

// True when an interface that is up and not loopback has an IPv4 address and a default route.
bool IsNetworkConnected();
// The same rule over given interfaces and routing table text.
bool NetworkConnectedFrom(const std::vector<TNetInterface>& interfaces, const std::string& routeTable);
// Makes IsNetworkConnected answer the given value (tests); nullopt returns to the real state.
void ForceNetworkConnected(std::optional<bool> state);
// The forced state, nullopt when IsNetworkConnected reads the real one.
std::optional<bool> ForcedNetworkConnected();

}  // namespace sorrel
