#include "common/ProxySecrets.h"

#include "platform/DebugLog.h"

namespace sorrel {

TProxySecretCache::TProxySecretCache(TLookup lookup) : lookup_(std::move(lookup)) {
    worker_ = std::thread([this] { run(); });
}

TProxySecretCache::~TProxySecretCache() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    refreshed_.notify_all();
    worker_.join();
}

void TProxySecretCache::Refresh(std::vector<std::string> profiles) {
    {
        std::lock_guard guard(lock_);
        awaited_.insert(profiles.begin(), profiles.end());
        pending_ = std::move(profiles);
    }
    wake_.notify_all();
}

std::string TProxySecretCache::Password(const std::string& profile, std::chrono::milliseconds wait) const {
    std::unique_lock guard(lock_);
    if (wait.count() > 0)
        refreshed_.wait_for(
            guard, wait, [&] { return stop_ || everRead_.contains(profile) || !awaited_.contains(profile); });
    const auto it = passwords_.find(profile);
    return it == passwords_.end() ? std::string() : it->second;
}

bool TProxySecretCache::Idle() const {
    std::lock_guard guard(lock_);
    return !pending_ && !busy_;
}

void TProxySecretCache::run() {
    for (;;) {
        std::vector<std::string> profiles;
        {
            std::unique_lock guard(lock_);
            busy_ = false;
            wake_.wait(guard, [this] { return stop_ || pending_.has_value(); });
            if (stop_) return;
            profiles = std::move(*pending_);
            pending_.reset();
            busy_ = true;
        }
        std::map<std::string, std::string> read;
        for (const std::string& profile : profiles) {
            {
                std::lock_guard guard(lock_);
                if (stop_) break;
            }
            const TSecretLookupResult result =
                lookup_ ? lookup_(ProxySecretKey(profile)) : TSecretLookupResult{};
            if (result.Kind == TSecretLookupResult::TKind::Found)
                read[profile] = result.Secret;
            else if (result.Kind == TSecretLookupResult::TKind::Unavailable)
                OutputDebugString("[Sorrel] Proxy profile \"" + profile +
                                  "\" is used without a password: " + result.Reason);
        }
        {
            std::lock_guard guard(lock_);
            if (stop_) return;
            passwords_ = std::move(read);
            everRead_.insert(profiles.begin(), profiles.end());
            awaited_.clear();
            if (pending_) awaited_.insert(pending_->begin(), pending_->end());
        }
        refreshed_.notify_all();
        if (OnRefreshed) OnRefreshed();
    }
}

}  // namespace sorrel
