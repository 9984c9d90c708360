/*
 * Splits an address into scheme, user, password, host, port, path and extra info within the limits
 * of fixed component buffers. It also resolves a relative address against a base, decodes and
 * escapes percent sequences, filters cookies from an installable source and tells whether the
 * network is connected. Crack clears every field first and writes them only after all checks pass,
 * so a failed crack leaves them empty. The cookie source and the forced network state are shared
 * by the whole process: the source is swapped under a lock and copied out before use, and the
 * forced state is an atomic.
 */
#include "common/UrlCrack.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "common/Utf8Text.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// Component buffer sizes in characters, terminator included: a longer component fails the crack.
constexpr size_t kSchemeBuffer = 32, kHostBuffer = 256, kUserBuffer = 128, kPasswordBuffer = 128,
                 kPathBuffer = 2048, kExtraBuffer = 1024, kCombineBuffer = 2048;

struct SchemeInfo {
    std::string_view name;
    int32_t number;
    uint16_t port;
    bool needsAuthority;
};

// Each known scheme has its number, default port and whether its address must carry a "//"
// authority. A lookup matches the lowered scheme name; any other scheme cracks as kSchemeUnknown
// with port 0.
constexpr SchemeInfo kSchemes[] = {
    {"ftp", kSchemeFtp, 21, true},       {"gopher", kSchemeGopher, 70, true}, {"http", kSchemeHttp, 80, true},
    {"https", kSchemeHttps, 443, true},  {"file", kSchemeFile, 0, false},     {"news", kSchemeNews, 0, false},
    {"mailto", kSchemeMailto, 0, false}, {"socks", kSchemeSocks, 1080, true},
};

// Length as Windows counts characters: UTF-16 code units.
size_t utf16Length(std::string_view s) {
    // Counts each byte that does not continue a UTF-8 sequence, plus one more for a four-byte lead
    // (0xF0 and up): "a€😀" counts 1 + 1 + 2 = 4 units.
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;  // outside the basic plane: a surrogate pair
    }
    return n;
}

bool isSchemeName(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The scheme of an address ("" when it has none): letters, digits, "+", "-", "." before the first ":".
std::string_view schemeOf(std::string_view url) {
    // A ':' that comes after a '/', '?' or '#' belongs to a path, query or fragment, so "a/b:c"
    // has no scheme.
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view s = url.substr(0, colon);
    if (s.find_first_of("/?#") != std::string_view::npos || !isSchemeName(s)) return {};
    return s;
}

// %XX sequences become their bytes; %00 stays as written so that no text gains a terminator.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Decoding needs two characters after the '%'. A '%' near the end or before non-hex text
        // is copied as written: "%41" becomes "A", while "%00" and "%zz" stay.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    // Servers escape names in UTF-8 or in the ANSI code page; bytes that are not UTF-8 are the latter.
    return IsUtf8Text(out) ? out : AnsiToUtf8(out);
}

bool parsePort(std::string_view text, uint16_t& port) {
    // Only one to five digits with no sign pass. "65535" passes, "65536" fails the range check,
    // and "+80" or "080000" fail before reaching it.
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// The parts of an address for RFC 3986 resolution.
struct UriParts {
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;
};

UriParts splitUri(std::string_view s) {
    UriParts u;
    const std::string_view scheme = schemeOf(s);
    if (!scheme.empty()) {
        u.scheme = std::string(scheme);
        s.remove_prefix(scheme.size() + 1);
    }
    // The fragment is cut off first and the query second, so a '?' after a '#' stays in the
    // fragment. The authority runs from "//" up to the next '/'.
    if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (const size_t q = s.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    if (s.substr(0, 2) == "//") {
        s.remove_prefix(2);
        const size_t slash = s.find('/');
        u.hasAuthority = true;
        u.authority = std::string(s.substr(0, slash));
        // With no '/' after the authority, the path is empty.
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    u.path = std::string(s);
    return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        // Each pass removes a leading "../" or "./", turns "/./" or "/." into "/", or, on "/../"
        // and "/..", drops the last segment already written. Otherwise it moves one segment with
        // its leading '/' to out. For example, "/a/b/../c/./d" gives "/a/c/d".
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const size_t last = out.rfind('/');
            // With no '/' left in out, all of out is dropped.
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string mergePaths(const UriParts& base, const std::string& relative) {
    // A base with an authority and an empty path merges as "/" + relative. Otherwise relative
    // replaces everything after the base path's last '/': "/a/b" with "c" gives "/a/c", and a base
    // path with no '/' leaves relative alone.
    if (base.hasAuthority && base.path.empty()) return "/" + relative;
    const size_t slash = base.path.rfind('/');
    return slash == std::string::npos ? relative : base.path.substr(0, slash + 1) + relative;
}

std::string joinUri(const UriParts& u) {
    std::string out = u.scheme + ":";
    if (u.hasAuthority) out += "//" + u.authority;
    out += u.path;
    if (u.hasQuery) out += "?" + u.query;
    if (u.hasFragment) out += "#" + u.fragment;
    return out;
}

// Only spaces and tabs are trimmed, from both ends.
std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

std::mutex& hookLock() {
    static std::mutex m;
    return m;
}

// A function-local static, built on first use; it is read and replaced only while hookLock() is
// held.
TCookieSource& cookieSource() {
    static TCookieSource source;
    return source;
}

std::atomic<int> forcedNetwork{-1};  // -1 the real state, 0 offline, 1 online

}  // namespace

// The authority ends at the first '/', '?' or '#', and its last '@' ends the user info, so a
// password holding '@' stays whole. The length includes the '@': "u:p@host/x" gives 4, and no '@'
// gives 0.
size_t UrlUserInfoLength(std::string_view afterSlashes) {
    const std::string_view authority = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    return at == std::string_view::npos ? 0 : at + 1;
}

TUrlCrack::TUrlCrack(std::string_view url, bool escapeAndDecode) : EscapeAndDecode(escapeAndDecode) {
    // An empty address, or one longer than kMaxUrlLength UTF-16 units, is not cracked at all.
    const size_t length = utf16Length(url);
    if (length >= 1 && length <= kMaxUrlLength) Crack(url);
}

void TUrlCrack::Clear() {
    Url.clear();
    Port = 0;
    Path.clear();
    Host.clear();
    UserName.clear();
    Password.clear();
    FileName.clear();
    Folder.clear();
    SchemeName.clear();
    ExtraInfo.clear();
    Scheme = 0;
}

bool TUrlCrack::Crack(std::string_view url) {
    Clear();
    const std::string_view scheme = schemeOf(url);
    // Without a scheme, or with one too long for its 32-character buffer and terminator, the crack
    // fails with every field cleared.
    if (scheme.empty() || scheme.size() >= kSchemeBuffer) return false;
    const std::string name = AsciiLower(scheme);
    const auto known = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                    [&](const SchemeInfo& s) { return s.name == name; });
    const bool isKnown = known != std::end(kSchemes);

    std::string_view rest = url.substr(scheme.size() + 1);
    std::string user, password, host;
    uint16_t port = isKnown ? known->port : 0;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The user info is split at its first ':', so a user name cannot hold ':' but a password
        // can.
        if (const size_t infoLength = UrlUserInfoLength(authority); infoLength > 0) {
            const std::string_view info = authority.substr(0, infoLength - 1);
            const size_t colon = info.find(':');
            user = std::string(info.substr(0, colon));
            if (colon != std::string_view::npos) password = std::string(info.substr(colon + 1));
            authority.remove_prefix(infoLength);
        }
        std::string_view portText;
        bool hasPort = false;
        // A bracketed host is taken without its brackets, and after ']' only ':' and a port may
        // follow. Any other host is split from its port at the last ':'.
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return false;
            host = std::string(authority.substr(1, close - 1));
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return false;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            const size_t colon = authority.rfind(':');
            host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(colon + 1);
            }
        }
        if (hasPort && !portText.empty() && !parsePort(portText, port)) return false;
    } else if (isKnown && known->needsAuthority) {
        return false;
    }

    const size_t extraAt = rest.find_first_of("?#");
    std::string path(rest.substr(0, extraAt));
    std::string extra(extraAt == std::string_view::npos ? std::string_view() : rest.substr(extraAt));
    // Decoding comes before the length checks, so the limits apply to the decoded text; the host
    // is never decoded.
    if (EscapeAndDecode) {
        user = percentDecode(user);
        password = percentDecode(password);
        path = percentDecode(path);
        extra = percentDecode(extra);
    }
    // Each limit counts the terminator, so a host of 255 UTF-16 units fits and one of 256 fails.
    if (utf16Length(host) >= kHostBuffer || utf16Length(user) >= kUserBuffer ||
        utf16Length(password) >= kPasswordBuffer || utf16Length(path) >= kPathBuffer ||
        utf16Length(extra) >= kExtraBuffer)
        return false;

    Url = std::string(url);
    Scheme = isKnown ? known->number : kSchemeUnknown;
    Port = port;
    Host = std::move(host);
    UserName = std::move(user);
    Password = std::move(password);
    Path = std::move(path);
    ExtraInfo = std::move(extra);
    // SchemeName is filled only for ftp, http and https and stays empty for every other scheme.
    if (Scheme == kSchemeFtp)
        SchemeName = "ftp";
    else if (Scheme == kSchemeHttp)
        SchemeName = "http";
    else if (Scheme == kSchemeHttps)
        SchemeName = "https";
    // Folder keeps the trailing '/': "/a/b.txt" gives folder "/a/" and file name "b.txt". A path
    // without any '/' leaves both empty.
    if (const size_t slash = Path.rfind('/'); slash != std::string::npos) {
        Folder = Path.substr(0, slash + 1);
        FileName = Path.substr(slash + 1);
    }
    // An ftp address without a user name logs in as anonymous with kAnonymousFtpPassword,
    // replacing any password it gave.
    if (Scheme == kSchemeFtp && UserName.empty()) {
        UserName = "anonymous";
        Password = std::string(kAnonymousFtpPassword);
    }
    return true;
}

std::string TUrlCrack::CombineUrl(std::string_view base, std::string_view relative) {
    const UriParts b = splitUri(base);
    if (b.scheme.empty()) return std::string(relative);
    const UriParts r = splitUri(relative);
    UriParts t;
    if (!r.scheme.empty()) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        t.scheme = b.scheme;
        if (r.hasAuthority) {
            t.hasAuthority = true;
            t.authority = r.authority;
            t.path = removeDotSegments(r.path);
            t.hasQuery = r.hasQuery;
            t.query = r.query;
        } else {
            t.hasAuthority = b.hasAuthority;
            t.authority = b.authority;
            if (r.path.empty()) {
                t.path = b.path;
                t.hasQuery = r.hasQuery || b.hasQuery;
                t.query = r.hasQuery ? r.query : b.query;
            } else {
                t.path = removeDotSegments(r.path[0] == '/' ? r.path : mergePaths(b, r.path));
                t.hasQuery = r.hasQuery;
                t.query = r.query;
            }
        }
        t.hasFragment = r.hasFragment;
        t.fragment = r.fragment;
    }
    std::string out = joinUri(t);
    if (utf16Length(out) >= kCombineBuffer) return std::string(relative);
    return out;
}

std::string PercentDecode(std::string_view text) {
    return percentDecode(text);
}

std::string EncodeRequestTarget(std::string_view target) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (const char ch : target) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Control bytes, space, DEL, bytes above 0x7F, quotes and angle brackets become %XX in
        // upper-case hex, so a space becomes "%20". A '%' is kept as it is, so text that is
        // already escaped is not escaped twice.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string TUrlCrack::GetCookie(std::string_view url, std::string_view cookieName) {
    // The source is copied under the lock and called outside it, so another thread may replace the
    // source while this copy runs.
    TCookieSource source;
    {
        std::lock_guard<std::mutex> lock(hookLock());
        source = cookieSource();
    }
    if (!source) return {};
    const std::string text = source(std::string(url));
    std::string out;
    size_t at = 0;
    // The text is split at each ';' and every pair is trimmed. When a name is given, only pairs
    // whose trimmed name before '=' matches it exactly (case counts) are kept, and the kept pairs
    // are joined with "; ". Empty text makes one pass, finds an empty pair and returns "".
    while (at <= text.size()) {
        const size_t end = std::min(text.find(';', at), text.size());
        const std::string pair = trim(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (pair.empty()) continue;
        const std::string name = trim(std::string_view(pair).substr(0, pair.find('=')));
        if (!cookieName.empty() && name != cookieName) continue;
        if (!out.empty()) out += "; ";
        out += pair;
    }
    return out;
}

void SetCookieSource(TCookieSource source) {
    std::lock_guard<std::mutex> lock(hookLock());
    cookieSource() = std::move(source);
}

bool NetworkConnectedFrom(const std::vector<TNetInterface>& interfaces, const std::string& routeTable) {
    const auto routed = DefaultRouteInterfaces(routeTable);
    // The network counts as connected when some interface is up, running, not loopback, has an
    // address and is named among the route table's default-route interfaces.
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const TNetInterface& i) {
        return i.Up && i.Running && !i.Loopback && i.Address != 0 &&
               std::find(routed.begin(), routed.end(), i.Name) != routed.end();
    });
}

bool IsNetworkConnected() {
    const int forced = forcedNetwork.load();
    // A state set by ForceNetworkConnected takes precedence over the interfaces and route table,
    // and nullopt goes back to the real state.
    if (forced >= 0) return forced == 1;
    return NetworkConnectedFrom(ListIPv4Interfaces(), ReadIPv4RouteTable());
}

void ForceNetworkConnected(std::optional<bool> state) {
    forcedNetwork.store(state.has_value() ? (*state ? 1 : 0) : -1);
}

std::optional<bool> ForcedNetworkConnected() {
    const int forced = forcedNetwork.load();
    if (forced < 0) return std::nullopt;
    return forced == 1;
}

}  // namespace sorrel
