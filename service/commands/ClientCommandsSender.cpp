// The own-user check of client command senders, with a short cache per port so that a client's
// burst of queries costs one kernel look-up.
#include <arpa/inet.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/SocketOwner.h"
#include "platform/Tick.h"
#include "service/commands/ClientCommands.h"

namespace sorrel {

namespace {

class TOwnUserSenderCheck final : public TCommandSenderCheck {
public:
    // Long enough for a client's polling round, short enough that a port given up by the client and
    // taken by another user's socket is looked up again before it can matter much.
    static constexpr uint32_t kCacheMs = 1000;
    static constexpr int kLookups = 3;

    bool Allowed(uint32_t ip, uint16_t port) override {
        if (ip != htonl(INADDR_LOOPBACK)) return false;
        const uint32_t now = GetTickCount();
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto it = cache_.find(port);
            if (it != cache_.end() && now - it->second.Tick < kCacheMs) return it->second.Allowed;
        }
        // The sender's socket exists (it just sent), so a look-up that failed or found no socket missed
        // it: a dump of the kernel's table can skip entries while other sockets come and go. Such a
        // miss is tried again and never cached, or one miss would drop a whole second of commands.
        std::vector<uid_t> owners;
        for (int attempt = 0; attempt < kLookups && owners.empty(); ++attempt)
            if (!UdpSocketOwners(ip, port, owners)) owners.clear();
        if (owners.empty()) return false;
        bool allowed = true;
        for (const uid_t owner : owners)
            if (owner != ::geteuid()) allowed = false;
        std::lock_guard<std::mutex> hold(lock_);
        if (cache_.size() > 64) cache_.clear();
        cache_[port] = {allowed, now};
        return allowed;
    }

private:
    struct TEntry {
        bool Allowed;
        uint32_t Tick;
    };
    std::mutex lock_;
    std::unordered_map<uint16_t, TEntry> cache_;
};

}  // namespace

std::unique_ptr<TCommandSenderCheck> MakeOwnUserSenderCheck() {
    return std::make_unique<TOwnUserSenderCheck>();
}

}  // namespace sorrel
