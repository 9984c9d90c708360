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
// Every section may also script the exchange: Status=N answers with that status, Empty=1 answers 200
// with an empty body, Silent=1 closes the connection without an answer.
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
    std::string Body;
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
    THttpResponse login(const THttpRequest& request);
    THttpResponse userInfo(const THttpRequest& request);
    THttpResponse outsideAddress(const THttpRequest& request);
    // The account whose session the request's cookie names; empty when none.
    std::string sessionAccount(const THttpRequest& request);
    bool scripted(const std::string& section, THttpResponse& response) const;

    TIniFile config_;
    std::mutex lock_;
    std::map<std::string, std::string> sessions_;  // cookie value -> account
};

}  // namespace sorrel::standin
