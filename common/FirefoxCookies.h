// The browser's cookie store on Linux: Firefox's cookies.sqlite. The store is copied (with its write-ahead
// log) into a private folder, taken from there into memory and the folder removed, so a running
// browser's file is never locked or changed and nothing is left on disk however the read ends.
// Chromium-family stores are encrypted with the desktop keyring and are not read.
//
// The store is outside input: only a plain table named moz_cookies of stored columns is read (a view, a
// virtual table or a generated column by that name could run any query or expression), with functions from
// the schema untrusted, values of at most kMaxCookieValueBytes, and the whole read (the copy and the reading
// of the schema included) bounded by a time limit; a store whose files, or the database they make, would be
// above kMaxCookieStoreBytes is not read (a write-ahead log can claim a database of any size). A store
// skipped for either limit gets a line in the debug log, and a source from FirefoxCookieSource passes it over
// until its files change.
//
// Thread rules: every function may be called from any thread; each call opens its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/UrlCrack.h"

namespace sorrel {

// The setting's value that means "the default profile of profiles.ini" (the key missing).
inline constexpr const char* kDefaultFirefoxProfile = "default";

// The default profile's folder named by `firefoxHome`/profiles.ini (the [Install...] section's Default,
// else the profile marked Default=1, else the only one); empty when there is none.
std::string DefaultFirefoxProfile(const std::string& firefoxHome);
// `firefoxHome` for this user: ~/.mozilla/firefox.
std::string UserFirefoxHome();

inline constexpr uint64_t kMaxCookieStoreBytes = 64ull << 20;  // the file and its log together
inline constexpr int kMaxCookieValueBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kCookieReadTimeLimit{2000};

// The cookies of `profileDir`/cookies.sqlite that the address would be sent: host and domain match,
// path prefix, secure ones only for https, unexpired; "name=value" pairs joined by "; ", longer paths
// first. Empty when the store is missing, unreadable, not a plain table, or not read within the limit.
std::string ReadFirefoxCookies(const std::string& profileDir, const std::string& url,
                               std::chrono::milliseconds timeLimit = kCookieReadTimeLimit);

// The cookie source for the setting's value: kDefaultFirefoxProfile reads the user's default profile
// (looked up at each call, so a profile made later is found), a folder reads that profile, empty reads
// nothing.
TCookieSource FirefoxCookieSource(const std::string& setting);

}  // namespace sorrel
