// Reading one secret of the desktop's secret store (the Secret Service, through libsecret) from a
// program without Qt: the service reads the proxy passwords that the client's keychain store wrote.
// The item is found by the attributes that store files its entries under (the key as "user", the
// service name as "server"), so both programs name the very same item.
//
// Failure contract: every look-up ends within its time-out; a locked, missing or silent store gives
// Unavailable (with a reason for a log line), an item that is not there NotFound. Nothing raises.
// Threads: it blocks its caller for up to the time-out: call it from a worker, never under a lock or
// from a main loop. It runs its own private main context, so it needs none of the caller's. The
// secret never goes to a log or to the reason text.
#pragma once

#include <string>

namespace sorrel {

struct TSecretLookupResult {
    enum class TKind { Found, NotFound, Unavailable };
    TKind Kind = TKind::Unavailable;
    std::string Secret;
    std::string Reason;  // why it is Unavailable
};

TSecretLookupResult LookupStoredSecret(const std::string& service, const std::string& key, int timeoutMs);

}  // namespace sorrel
