// The passwords of the proxy profiles: kept in the desktop's secret store under "proxy:<profile>"
// (service "Sorrel"), never in Proxy.ini. TProxySecretCache holds the last passwords read so that a
// connection asking for its proxy never waits on the store: a worker reads them when told to
// (Refresh) and the askers take what it last read.
//
// Failure contract: a profile whose password could not be read (no store, a locked or silent one) is
// used without a password; one debug line says so, naming the profile, never the secret.
// Threads: Refresh and Password may be called from any thread; Password blocks only when asked to wait
// for a profile's first read (a connection starting just after the service did), never past its bound.
// The worker calls the look-up outside the cache's lock; OnRefreshed runs on the worker. The destructor
// stops the worker and waits for the look-up it is in (bounded by the look-up's own time-out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SecretLookup.h"

namespace sorrel {

// The service name the client's store files every entry under.
inline constexpr const char* kSecretServiceName = "Sorrel";
// How long the service waits for the store per profile before it goes on without the password.
inline constexpr int kProxySecretTimeoutMs = 5000;

// The store key of a proxy profile's password.
inline std::string ProxySecretKey(const std::string& profile) {
    return "proxy:" + profile;
}

class TProxySecretCache {
public:
    // Reads one key's secret from the store (blocking, bounded).
    using TLookup = std::function<TSecretLookupResult(const std::string& key)>;

    explicit TProxySecretCache(TLookup lookup);
    ~TProxySecretCache();
    TProxySecretCache(const TProxySecretCache&) = delete;
    TProxySecretCache& operator=(const TProxySecretCache&) = delete;

    // The passwords of these profiles are read again on the worker; returns at once. A refresh asked
    // for while one runs follows it with the latest list.
    void Refresh(std::vector<std::string> profiles);
    // The password last read for the profile; empty when it has none or none could be read. With a
    // wait, a profile never read yet whose read is waiting or running is waited for up to that long.
    std::string Password(const std::string& profile, std::chrono::milliseconds wait = {}) const;
    // Whether no refresh is waiting or running (for tests and the shutdown).
    bool Idle() const;
    // After each refresh, on the worker.
    std::function<void()> OnRefreshed;

private:
    void run();

    TLookup lookup_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    mutable std::condition_variable refreshed_;
    std::optional<std::vector<std::string>> pending_;
    bool busy_ = false;
    bool stop_ = false;
    std::map<std::string, std::string> passwords_;
    std::set<std::string> everRead_;  // profiles whose read has ended at least once
    std::set<std::string> awaited_;   // profiles in the waiting or running refresh
    std::thread worker_;
};

}  // namespace sorrel
