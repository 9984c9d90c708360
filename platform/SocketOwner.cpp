/*
 * Finds the owners of the IPv4 UDP sockets on a port by asking the kernel's sock_diag netlink
 * interface for a dump of all of them and filtering the replies here. One request is sent, and
 * datagrams of several netlink messages each are read until NLMSG_DONE.
 */
#include "platform/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "platform/UniqueFd.h"

namespace sorrel {

bool UdpSocketOwners(uint32_t ip, uint16_t port, std::vector<uid_t>& owners) {
    owners.clear();
    TUniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return false;
    // Without this timeout recv could block for good; with it, a silent kernel makes the lookup
    // answer false after one second.
    timeval timeout{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump with every state bit set returns all IPv4 UDP sockets, so port and address are
    // checked per reply below.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        return false;

    // Aligned for the netlink headers read in place.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        auto length = static_cast<unsigned int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(d->id.idiag_sport) != port) continue;
            // idiag_src[0] is the IPv4 address in network byte order, like ip; a wildcard-bound
            // socket also receives on ip, so its owner counts too, one uid per socket.
            const uint32_t bound = d->id.idiag_src[0];
            if (bound == ip || bound == htonl(INADDR_ANY)) owners.push_back(d->idiag_uid);
        }
    }
}

}  // namespace sorrel
