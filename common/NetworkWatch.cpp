#include "common/NetworkWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "common/UrlCrack.h"

namespace sorrel {

TNetworkWatch::TNetworkWatch() {
    TUniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    netlink_ = std::move(fd);
}

bool TNetworkWatch::drainChanges() {
    bool changed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(netlink_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        // ENOBUFS: the kernel dropped reports; something changed that we did not see.
        if (n < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return changed;
    }
}

bool TNetworkWatch::Connected() {
    // A forced state (tests) is answered as IsNetworkConnected answers it, without reading anything.
    const std::optional<bool> forced = ForcedNetworkConnected();
    if (forced) {
        known_ = false;  // the real state is read again once the forcing ends
        return *forced;
    }
    const bool changed = !netlink_.Valid() || drainChanges();
    if (known_ && !changed) return last_;
    last_ = IsNetworkConnected();
    known_ = true;
    ++reads_;
    return last_;
}

}  // namespace sorrel
