// The short text that says why a download source failed, as a task keeps it and the client shows it: the
// server's answer ("HTTP 404 Not Found", an FTP reply line) or the connection's failure (refused, no
// answer in time, a name not found, a TLS refusal with the verification failure).
// A reason is shown and sent on, so it never carries a secret: the user-info part of any address in it
// (a password) is dropped.
#pragma once

#include <cstddef>
#include <string>

namespace sorrel {

class THTTPClient;

// The longest reason kept, in bytes: a reason travels in the task's information text.
constexpr size_t kMaxFailReasonBytes = 300;

// The HTTP client's last failure: its status line when the server answered with anything but a success,
// else its LastError. Empty when neither says anything.
std::string HttpFailReason(const THTTPClient& http);
// The text with "user:password@" removed from every address in it ("ftp://u:p@host/x" gives
// "ftp://host/x"), by the address reader's own rule (UrlUserInfoLength): where a text after an address
// holds an "@" before any "/", that text goes too, since it could be part of the password.
std::string WithoutUserInfo(std::string text);
// A reason made fit to keep: without user info, on one line, at most kMaxFailReasonBytes (cut between
// characters), and ending in neither a blank nor a full stop.
std::string CleanFailReason(std::string text);

}  // namespace sorrel
