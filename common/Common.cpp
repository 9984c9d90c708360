/*
 * Keeps the process-wide user info behind a mutex, and keeps the net-disk host settings together
 * with a PCRE2 pick-code expression compiled from them. Hosts and expression sit in one immutable
 * shared state. SetNetDiskHosts builds a new state outside the lock and swaps the pointer in, and
 * each reader copies the pointer under the lock, so one lookup works from one consistent state
 * even if the hosts are replaced meanwhile. The address tests, pick-code extraction from bare
 * codes and file-page addresses, and decoding of decimal HTML character entities are built on that
 * state.
 */
#include "common/Common.h"

// Selects the 8-bit PCRE2 API; it must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/UrlCrack.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

namespace sorrel {

TUserInfoHolder R_UserInfo;

namespace {

// Every character but letters and digits is escaped, so the host's dots match only dots.
std::string quoteForPattern(const std::string& text) {
    // For example, "a.b" becomes "a\.b".
    std::string out;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

using CodePtr = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;

// The hosts and the expression built from them, replaced together.
struct HostState {
    TNetDiskHosts hosts;
    CodePtr pickCode{nullptr, pcre2_code_free};
};

std::shared_ptr<const HostState> makeState(const TNetDiskHosts& hosts) {
    auto state = std::make_shared<HostState>();
    state->hosts = hosts;
    // Anchored: only a whole bare code or a whole file-page address of the site host is a pick code.
    const std::string pattern =
        "^(?:http://" + quoteForPattern(hosts.SiteHost) + "/file/)?(?<pickcode>[a-z0-9]{4,20})$";
    int error = 0;
    PCRE2_SIZE offset = 0;
    state->pickCode.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                        PCRE2_CASELESS, &error, &offset, nullptr));
    return state;
}

std::mutex stateLock;

std::shared_ptr<const HostState>& stateSlot() {
    // Built from the default hosts on first use; the language makes this static initialisation run
    // once even across threads.
    static std::shared_ptr<const HostState> state = makeState(TNetDiskHosts{});
    return state;
}

std::shared_ptr<const HostState> currentState() {
    std::lock_guard guard(stateLock);
    return stateSlot();
}

// A host setting names the host, and the port too when it gives one.
bool sameHost(const std::string& setting, const TUrlCrack& url) {
    if (setting.empty() || url.Host.empty()) return false;
    // For example, setting "host:8080" needs the lowercased host to equal "host" and the port to
    // be 8080. A setting with no colon is compared whole and matches any port.
    const size_t colon = setting.rfind(':');
    if (AsciiLower(url.Host) != AsciiLower(setting.substr(0, colon))) return false;
    return colon == std::string::npos || url.Port == std::strtoul(setting.c_str() + colon + 1, nullptr, 10);
}

bool onPageDomain(const TNetDiskHosts& hosts, const std::string& host) {
    if (hosts.PageDomain.empty()) return false;
    const std::string lowered = AsciiLower(host);
    std::string domain = ".";
    domain += AsciiLower(hosts.PageDomain);
    // Both are plain substring tests anywhere in the host: with PageDomain "d.example", the host
    // "u.d.example" passes.
    return lowered.find("u.") != std::string::npos && lowered.find(domain) != std::string::npos;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Decimal digits only; 0 for anything else, as an unreadable number counts as no entity.
int entityCode(const std::string& digits) {
    // At most nine digits, so stoi cannot overflow an int; empty or non-digit text gives 0, which
    // lies outside the accepted 32 to 126.
    if (digits.empty() || digits.size() > 9) return 0;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    return std::stoi(digits);
}

}  // namespace

TUserInfo TUserInfoHolder::Get() const {
    std::lock_guard guard(lock_);
    // Returns a copy taken under the lock, so the caller never sees a half-written Set.
    return info_;
}

void TUserInfoHolder::Set(const TUserInfo& info) {
    std::lock_guard guard(lock_);
    info_ = info;
}

std::string TUserInfoHolder::SessionCookie() const {
    std::lock_guard guard(lock_);
    return info_.SessionCookie;
}

void TUserInfoHolder::SetSessionCookie(const std::string& cookie) {
    std::lock_guard guard(lock_);
    info_.SessionCookie = cookie;
}

TNetDiskHosts ReadNetDiskHosts(const TIniFile& ini) {
    TNetDiskHosts hosts;
    hosts.SiteHost = ini.ReadString("NetDisk", "SiteHost", hosts.SiteHost);
    hosts.ApiHost = ini.ReadString("NetDisk", "ApiHost", hosts.ApiHost);
    hosts.PageDomain = ini.ReadString("NetDisk", "PageDomain", hosts.PageDomain);
    hosts.DownloadDomain = ini.ReadString("NetDisk", "DownloadDomain", hosts.DownloadDomain);
    hosts.AccountHost = ini.ReadString("NetDisk", "AccountHost", hosts.AccountHost);
    // Any other AccountScheme value, in any case, keeps the default scheme.
    if (AsciiLower(ini.ReadString("NetDisk", "AccountScheme", "")) == "http") hosts.AccountScheme = "http";
    return hosts;
}

TNetDiskHosts NetDiskHosts() {
    return currentState()->hosts;
}

void SetNetDiskHosts(const TNetDiskHosts& hosts) {
    // Compiled before the lock is taken, so readers are not held up by the compilation.
    auto state = makeState(hosts);
    std::lock_guard guard(stateLock);
    stateSlot() = std::move(state);
}

std::string FilePageBase() {
    return "http://" + NetDiskHosts().SiteHost + "/file/";
}

bool IsNetDiskAddress(const std::string& address) {
    const auto state = currentState();
    const TUrlCrack url(address, false);
    if (url.Host.empty()) return false;
    if (sameHost(state->hosts.SiteHost, url) || sameHost(state->hosts.ApiHost, url)) return true;
    // The cookie goes to hosts under the domain only: its name must end the host name.
    const std::string domain = AsciiLower(state->hosts.PageDomain);
    const std::string host = AsciiLower(url.Host);
    // With domain "d.example", "d.example" and "a.d.example" pass but "bd.example" does not.
    return !domain.empty() &&
           (host == domain || (host.size() > domain.size() &&
                               host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                               host[host.size() - domain.size() - 1] == '.'));
}

bool IsNetDiskDownloadAddress(const std::string& address) {
    const auto state = currentState();
    const std::string text = AsciiLower(address);
    // Matches either domain anywhere in the lowercased address, path and query included.
    for (const std::string* domain : {&state->hosts.PageDomain, &state->hosts.DownloadDomain})
        if (!domain->empty() && text.find(AsciiLower(*domain)) != std::string::npos) return true;
    return false;
}

std::string MatchPickCode(const std::string& text, bool urlFlag) {
    const auto state = currentState();
    if (!state->pickCode) return {};
    pcre2_code* code = state->pickCode.get();
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(),
                    nullptr) < 0)
        return {};
    // With urlFlag the whole text is returned as an address: unchanged when it already names the
    // site host, otherwise joined to the file-page base.
    if (urlFlag) {
        const std::string whole = text;  // the expression is anchored at both ends
        if (AsciiLower(whole).find(AsciiLower(state->hosts.SiteHost)) != std::string::npos) return whole;
        return "http://" + state->hosts.SiteHost + "/file/" + whole;
    }
    // A pick code is at most 20 characters, so it fits this buffer with its terminator; any copy
    // error yields an empty result.
    PCRE2_UCHAR buffer[32];
    PCRE2_SIZE length = sizeof buffer;
    if (pcre2_substring_copy_byname(match.get(), reinterpret_cast<PCRE2_SPTR>("pickcode"), buffer, &length) !=
        0)
        return {};
    return std::string(reinterpret_cast<char*>(buffer), length);
}

bool IsPickCodeText(std::string_view text) {
    // Empty text passes, since no character fails the test.
    return std::all_of(text.begin(), text.end(), isHex);
}

// Trimmed, lowercased text of up to 10 characters is taken as a bare code. Longer text must be an
// http address with folder "/file/" on the site host or the page domain, and its file name is the
// candidate. Whatever is returned is the lowercased form.
std::string GetPickCodeFromUrl(const std::string& text, bool codeFlag) {
    const std::string trimmed = AsciiLower(TrimBlanks(text));
    const auto state = currentState();
    std::string candidate;
    if (trimmed.size() <= 10) {
        candidate = trimmed;
    } else {
        const TUrlCrack url(trimmed, false);
        const bool pageHost = sameHost(state->hosts.SiteHost, url) || onPageDomain(state->hosts, url.Host);
        if (AsciiLower(url.SchemeName) != "http" || url.Folder != "/file/" || !pageHost) return {};
        candidate = url.FileName;
    }
    // The older code form: "f" or "t", a digit, then hexadecimal digits, 7 to 10 characters in all.
    if (candidate.size() >= 2 && (candidate[0] == 'f' || candidate[0] == 't') &&
        std::isdigit(static_cast<unsigned char>(candidate[1]))) {
        // For example, "f1abcde" passes: "f", the digit "1", then five hexadecimal digits, seven
        // characters in all. Without codeFlag, a bare code like this comes back as a file-page
        // address, while a full address comes back as it was given.
        if (candidate.size() < 7 || candidate.size() > 10 ||
            !IsPickCodeText(std::string_view(candidate).substr(2)))
            return {};
        if (codeFlag) return candidate;
        if (trimmed.size() >= 7 && trimmed.size() <= 10)
            return "http://" + state->hosts.SiteHost + "/file/" + candidate;
        return trimmed;
    }
    // Newer codes go through the expression, which needs the whole trimmed text to match; the
    // address form is wanted exactly when codeFlag is off.
    return MatchPickCode(trimmed, !codeFlag);
}

std::string FindHtmlCharEntity(const std::string& text) {
    std::string rest = text;
    for (;;) {
        // Finds the first "&#digits;" whose number is printable ASCII. When the first ';' comes
        // before "&#", or the number is rejected, everything through that ';' is dropped and the
        // search starts again. For example, "a;&#65;" gives "&#65;" on the second round, and
        // "&#7;x&#66;" gives "&#66;".
        const size_t start = rest.find("&#");
        const size_t end = rest.find(';');
        if (start == std::string::npos || end == std::string::npos) return {};
        if (end > start) {
            const int code = entityCode(rest.substr(start + 2, end - start - 2));
            if (code >= 32 && code <= 126) return rest.substr(start, end - start + 1);
        }
        rest.erase(0, end + 1);
    }
}

std::string DecodeHtmlCharEntities(std::string text) {
    // Each round replaces every copy of one entity, so the loop ends. The result is searched
    // again, so a decoded character can complete a new entity: "&&#35;65;" becomes "&#65;" and
    // then "A".
    for (std::string entity = FindHtmlCharEntity(text); !entity.empty(); entity = FindHtmlCharEntity(text)) {
        const char c = static_cast<char>(entityCode(entity.substr(2, entity.size() - 3)));
        std::string out;
        size_t pos = 0;
        for (size_t at; (at = text.find(entity, pos)) != std::string::npos; pos = at + entity.size())
            out.append(text, pos, at - pos).push_back(c);
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

}  // namespace sorrel
