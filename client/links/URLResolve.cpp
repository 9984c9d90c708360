/*
 * Splits an address into its parts by plain text cuts and answers the link checks built on that
 * split. Parse fills a TURLResolve using CutToken and FindLastText. IsDownloadUrl,
 * IsManagerSchemeUrl and IsFileLink each parse a fresh TURLResolve and test its fields, while
 * IsNetDiskFilePage compares a TUrlCrack split with the configured net-disk site.
 */
#include "client/links/URLResolve.h"

#include <algorithm>
#include <charconv>

#include "common/Common.h"
#include "common/UrlCrack.h"
#include "common/Utf8Text.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

bool oneOf(const std::string& lower, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), lower) != names.end();
}

// q: the 1-based position of the first "?", else of the first "=", else 0; p: the last "/" at or before q
// (or anywhere when q is 0).
void paramsAndLastSlash(const std::string& s, size_t& q, size_t& p) {
    // For "dir/file.zip?x=1": "?" is at index 12, so q is 13; the last "/" at or before position
    // 13 is at index 3, so p is 4, which is also the length of "dir/".
    size_t at = s.find('?');
    if (at == std::string::npos) at = s.find('=');
    q = at == std::string::npos ? 0 : at + 1;
    p = FindLastText("/", s, q > 0 ? long(q) : -1);
}

}  // namespace

// A missing delimiter swaps the whole text into the empty token and leaves the text empty;
// "user:pw" cut at ":" gives "user" and leaves "pw".
std::string CutToken(std::string& text, std::string_view delimiter) {
    const size_t at = text.find(delimiter);
    std::string token;
    if (at == std::string::npos) {
        token.swap(text);
        return token;
    }
    token = text.substr(0, at);
    text.erase(0, at + delimiter.size());
    return token;
}

// lastPossible is the last 1-based start where sub still fits; a negative or too large start is
// clamped to it, and start 0 gives 0. rfind from index from - 1 finds an occurrence beginning at
// position from or earlier.
size_t FindLastText(std::string_view sub, std::string_view text, long start) {
    if (sub.empty() || sub.size() > text.size()) return 0;
    const std::string lowerSub = AsciiLower(sub), lowerText = AsciiLower(text);
    const size_t lastPossible = lowerText.size() - lowerSub.size() + 1;  // 1-based
    size_t from = start < 0 || size_t(start) > lastPossible ? lastPossible : size_t(start);
    if (from == 0) return 0;
    const size_t at = lowerText.rfind(lowerSub, from - 1);
    return at == std::string::npos ? 0 : at + 1;
}

TURLResolve::TURLResolve(std::string_view address) {
    if (!address.empty()) Parse(address);
}

void TURLResolve::Parse(std::string_view address) {
    *this = TURLResolve();
    URI.assign(address);
    std::replace(URI.begin(), URI.end(), '\\', '/');
    std::string s = URI;
    size_t q = 0, p = 0;
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        Protocol = s.substr(0, scheme);
        s.erase(0, scheme + 3);
        std::string authority = CutToken(s, "/");
        const size_t atSign = authority.find('@');
        if (atSign != std::string::npos) {
            Password = authority.substr(0, atSign);
            authority.erase(0, atSign + 1);
        }
        UserName = CutToken(Password, ":");
        if (UserName.empty()) Password.clear();
        Host = CutToken(authority, ":");
        Port = authority;
        paramsAndLastSlash(s, q, p);
        Path = "/";
        Path.append(s, 0, p);
        if (q > 0) {
            Document = s.substr(0, q - 1);
            Params = s.substr(q - 1);
        } else {
            Document = s;
        }
        Document.erase(0, std::min(p, Document.size()));
        Bookmark = Document;
        Document = CutToken(Bookmark, "#");
    } else {
        paramsAndLastSlash(s, q, p);
        Path = s.substr(0, p);
        if (q > 0) {
            Document = s.substr(0, q - 1);
            Params = s.substr(q - 1);
        } else {
            Document = s;
        }
        Document.erase(0, std::min(p, Document.size()));
    }
    // Reached when no "#" came before the parameters, and on every address without a scheme; the
    // parameters are then cut at their first "#".
    if (Bookmark.empty()) {
        Bookmark = Params;
        Params = CutToken(Bookmark, "#");
    }
}

bool IsDownloadUrl(std::string_view text) {
    // One line of text that shows what it holds (no control, separator or direction mark).
    if (!IsPlainLineText(text)) return false;
    const TURLResolve url(TrimBlanks(text));
    if (url.Protocol.empty() || url.Host.empty()) return false;
    if (!oneOf(AsciiLower(url.Protocol), {"http", "https", "ftp", "thunder", "flashget", "qqdl", "sorrel"}))
        return false;
    const size_t slashes = text.find("//");
    if (slashes != std::string_view::npos && text.find('/', slashes + 2) != std::string_view::npos)
        return true;
    return IsManagerSchemeUrl(text);
}

// The whole text is lower-cased, so the scheme compares without case; no host is required.
bool IsManagerSchemeUrl(std::string_view text) {
    const TURLResolve url(AsciiLower(text));
    return oneOf(url.Protocol, {"thunder", "flashget", "qqdl", "sorrel"});
}

// The site may carry ":port"; the port must then match as decimal text, and the folder must be
// "/file/" ignoring case.
bool IsNetDiskFilePage(std::string_view text) {
    const TUrlCrack crack(text);
    const std::string site = NetDiskHosts().SiteHost;
    const size_t colon = site.rfind(':');
    const std::string siteHost = colon == std::string::npos ? site : site.substr(0, colon);
    if (crack.Host.empty() || AsciiLower(crack.Host) != AsciiLower(siteHost)) return false;
    if (colon != std::string::npos && std::to_string(crack.Port) != site.substr(colon + 1)) return false;
    return AsciiLower(crack.Folder) == "/file/";
}

// The host must read "|file|", a non-empty name, "|", a decimal size of at least 0, "|", then
// exactly 41 more characters.
bool IsFileLink(std::string_view text) {
    const TURLResolve url(text);
    if (AsciiLower(url.Protocol) != "sorrel") return false;
    const std::string& h = url.Host;
    if (AsciiLower(h).rfind("|file|", 0) != 0) return false;
    std::string r = h.substr(6);
    const size_t bar = r.find('|');
    if (bar == std::string::npos || bar == 0) return false;
    r.erase(0, bar + 1);
    const size_t end = r.find('|');
    const std::string sizeText = r.substr(0, end);
    long long size = -1;
    const auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) size = -1;
    if (size < 0 || end == std::string::npos) return false;
    return r.size() - end - 1 == 41;
}

// Odd steps move just past the next opening and even steps take the text up to the next closing;
// remains() makes each find succeed. "a(b)c(d)" gives "b" and "d". A closing with no opening
// before it takes the text from the current position, so "x)y" gives "x".
bool ExtractEnclosed(std::string_view text, char opening, char closing, std::vector<std::string>* list) {
    if (list == nullptr) return false;
    list->clear();
    // The walk keeps a position instead of cutting the text, and knows each delimiter's last place, so
    // whatever a person copies is walked once (the clipboard monitor feeds it).
    const size_t lastOpening = text.rfind(opening);
    const size_t lastClosing = text.rfind(closing);
    auto remains = [](size_t last, size_t pos) { return last != std::string_view::npos && last >= pos; };
    size_t pos = 0;
    for (int step = 1;; ++step) {
        if (step % 2 == 1) {
            if (remains(lastOpening, pos)) pos = text.find(opening, pos) + 1;
        } else if (remains(lastClosing, pos)) {
            const size_t at = text.find(closing, pos);
            list->emplace_back(text.substr(pos, at - pos));
            pos = at + 1;
        }
        if (!remains(lastOpening, pos) && !remains(lastClosing, pos)) break;
    }
    return !list->empty();
}

// A user id of 0 means no account.
bool IsUserLoggedIn() {
    return R_UserInfo.Get().UserId != 0;
}

}  // namespace sorrel
