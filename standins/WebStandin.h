// The net-disk web service as the programs call it: pick-code information, login with a session cookie,
// user information and the outside address. Answers come from an ini file that is read again on every
// request, so a test can change an answer while the stand-in runs.
//
// Config sections (all optional):
//   [pick:CODE]     FileName, Sha1, Url1..UrlN with UrlKey1..UrlKeyN; or State=0 with Message and Code
//                   for a refusal; RequireLogin=1 refuses callers without a known session cookie
//   [account:NAME]  Password, UserId, GroupId, UserName, Email, IsVip, Score, SizeLimit, and Session for
//                   a session cookie value that is valid without a login
//   [ip]            Address (default: the caller's own address), Provider, Extra
//   [tollet]        Token: the token the link helper tool sends as "checksum"
// Every section may also script the exchange: Status=N answers with that status (and Location=URL
// with it), Empty=1 answers 200 with an empty body, Body=TEXT answers 200 with that text,
// TruncateAt=N announces the whole body but sends only N bytes of it, Silent=1
// closes the connection without an answer, DelayMs=N answers N ms late. The scripted sections of the
// login, user information and outside-address requests are [login], [userinfo] and [ip].
//
// The link helper tool asks for pick codes with its own token and version and reads the answer as GBK:
// a pick request that carries "checksum" is refused unless the token matches, and is answered in GBK
// with slashes escaped; its sections may also name AnswerFile=PATH (those bytes are the whole answer)
// or Padding=N (a member of N bytes, for answers larger than a caller takes).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/IniFile.h"

namespace sorrel::standin {

struct THttpRequest {
    std::string Method;
    std::string Target;                          // path and query as sent
    std::map<std::string, std::string> Headers;  // names lower-cased
    std::string Body;
    std::string PeerAddress;

    std::string Header(const std::string& lowerName) const;
};

struct THttpResponse {
    bool Silent = false;  // close without answering
    int Status = 200;
    std::string SetCookie;
    std::string Location;
    std::string ContentType = "text/html; charset=utf-8";
    std::string Body;
    int DelayMs = 0;      // answer this late (an early stop of the stand-in cuts the wait short)
    int TruncateAt = -1;  // when not negative: the whole body's length announced, this many bytes sent
};

// Decodes %XX and, for form and query values, '+' as a blank.
std::string PercentDecode(const std::string& text);
// The query's values by name (decoded); later duplicates win.
std::map<std::string, std::string> ParseQuery(const std::string& query);

class TWebStandin {
public:
    explicit TWebStandin(std::string configFile) : config_(std::move(configFile)) {}

    THttpResponse Handle(const THttpRequest& request);

private:
    THttpResponse pickCodeInfo(const std::map<std::string, std::string>& query, const THttpRequest& request);
    // The link helper tool's form of the pick-code request: its token checked, the answer in GBK.
    THttpResponse toolPickCodeInfo(const std::string& code, const std::string& checksum);
    THttpResponse login(const THttpRequest& request);
    THttpResponse userInfo(const THttpRequest& request);
    THttpResponse outsideAddress(const THttpRequest& request);
    // The account whose session the request's cookie names; empty when none.
    std::string sessionAccount(const THttpRequest& request);
    bool scripted(const std::string& section, THttpResponse& response) const;
    // The response with the section's DelayMs.
    THttpResponse delayed(const std::string& section, THttpResponse response) const;

    TIniFile config_;
    std::mutex lock_;
    std::map<std::string, std::string> sessions_;  // cookie value -> account
};

}  // namespace sorrel::standin
