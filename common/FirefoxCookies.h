// The browser's cookie store on Linux: Firefox's cookies.sqlite. The store is copied (with its write-ahead
// log) into a private folder and read from there, so a running browser's file is never locked or changed.
// Chromium-family stores are encrypted with the desktop keyring and are not read.
//
// Thread rules: every function may be called from any thread; each call opens its own copy.
#pragma once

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

// The cookies of `profileDir`/cookies.sqlite that the address would be sent: host and domain match,
// path prefix, secure ones only for https, unexpired; "name=value" pairs joined by "; ", longer paths
// first. Empty when the store is missing or unreadable.
std::string ReadFirefoxCookies(const std::string& profileDir, const std::string& url);

// The cookie source for the setting's value: kDefaultFirefoxProfile reads the user's default profile
// (looked up at each call, so a profile made later is found), a folder reads that profile, empty reads
// nothing.
TCookieSource FirefoxCookieSource(const std::string& setting);

}  // namespace sorrel
