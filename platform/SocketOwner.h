// Who owns a local UDP socket: looked up through the kernel's socket diagnostics (netlink sock_diag) by
// the address and port it is bound to. The loopback interface is shared by every user of the machine,
// so the two programs use it to check that a datagram on loopback came from a socket of their own user.
//
// Failure contract: nothing raises; a failed lookup answers false. Any thread may call it; each call
// opens and closes its own netlink socket and waits at most one second for the kernel's answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace sorrel {

// The owners (uids) of the IPv4 UDP sockets of this network namespace that are bound to ip:port, or
// to the wildcard address and that port. ip in network byte order, port in host order. False when the
// kernel could not be asked; true with an empty list when no such socket exists.
bool UdpSocketOwners(uint32_t ip, uint16_t port, std::vector<uid_t>& owners);

}  // namespace sorrel
