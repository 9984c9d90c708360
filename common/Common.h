// Net-disk pick codes and file-page addresses, HTML character entities, the pick-code answer and the
// process-wide record of the logged-in net-disk user.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// Where the net-disk web service lives. Each host is "name" or "name:port". The page domain is the one
// domain every file-page check recognises ("u." hosts under it); empty recognises only the site host.
struct TNetDiskHosts {
    std::string SiteHost = "127.0.0.1:6780";
    std::string ApiHost = "127.0.0.1:6780";
    std::string PageDomain;
    // The download network's domain; with the page domain, the two names of the net-disk's own
    // download hosts (empty names match nothing).
    std::string DownloadDomain;
    // Where the account pages (registration, password recovery) are.
    std::string AccountHost = "127.0.0.1:6780";
    // The scheme of the account's requests (login, user information, outside address): "https", or
    // "http" only when the settings say so, since the login carries the password.
    std::string AccountScheme = "https";
};

class TIniFile;

// The hosts from the [NetDisk] section of a settings file (keys SiteHost, ApiHost, PageDomain,
// DownloadDomain, AccountHost, AccountScheme); a missing key keeps its default, and a scheme other than
// "http" reads as "https".
TNetDiskHosts ReadNetDiskHosts(const TIniFile& ini);

// The hosts in force; replacing them recompiles the pick-code expression once for every later match.
TNetDiskHosts NetDiskHosts();
void SetNetDiskHosts(const TNetDiskHosts& hosts);
// "http://" + site host + "/file/".
std::string FilePageBase();
// True when the address is on the site host, the API host or a host of the page domain: only these
// get the web session cookie.
bool IsNetDiskAddress(const std::string& address);
// True when the address, in lower case, contains the page domain or the download domain: a download
// from the net-disk's own hosts.
bool IsNetDiskDownloadAddress(const std::string& address);

// The pick-code answer of the web service.
struct TNewDown {
    std::string Message;
    std::string FileName;
    int64_t FileSize = 0;
    std::string Sha1;
    std::vector<std::string> DownloadUrls;
    std::vector<std::string> UrlKeys;  // one per address, empty where it has none
    int32_t Code = 0;
};

// The logged-in net-disk user; a user id of 0 means nobody is logged in.
struct TUserInfo {
    int64_t SpaceSizeLimit = 0;
    int32_t UserId = 0;
    int32_t GroupId = 0;
    std::string UserName;
    std::string Email;
    std::string SessionCookie;
    bool IsVip = false;
    std::string Score;
};

// Web requests on several threads read the record while a login or a service command replaces it, so
// every access copies under the holder's lock.
class TUserInfoHolder {
public:
    TUserInfo Get() const;
    void Set(const TUserInfo& info);
    void Clear() { Set(TUserInfo{}); }
    std::string SessionCookie() const;
    void SetSessionCookie(const std::string& cookie);

private:
    mutable std::mutex lock_;
    TUserInfo info_;
};

extern TUserInfoHolder R_UserInfo;

// The first match of the pick-code expression over the whole text: with urlFlag the file-page address,
// else the code; empty when the text is not of that form.
std::string MatchPickCode(const std::string& text, bool urlFlag);
// True when every character is a hexadecimal digit.
bool IsPickCodeText(std::string_view text);
// The pick code (codeFlag) or the normalised file-page address of a page address or bare code; empty
// when the text is neither.
std::string GetPickCodeFromUrl(const std::string& text, bool codeFlag);

// The first "&#N;" entity whose code is printable ASCII (32 to 126); empty when there is none.
std::string FindHtmlCharEntity(const std::string& text);
// Replaces every printable-ASCII entity by its character; other entities stay.
std::string DecodeHtmlCharEntities(std::string text);

}  // namespace sorrel
