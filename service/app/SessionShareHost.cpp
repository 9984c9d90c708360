/*
 * Adapts the share manager's host interface by forwarding each call to one of three objects held
 * by reference: identity and time from the server session, share servers from the address book's
 * group 1, and datagrams through the UDP client.
 */
#include "service/app/SessionShareHost.h"

#include "common/UDPClientClass.h"
#include "service/session/ServerAddrManager.h"
#include "service/session/ServerSession.h"

namespace sorrel {

bool TSessionShareHost::Online() {
    return session_.Online();
}

uint32_t TSessionShareHost::UserId() {
    return session_.UserId();
}

uint32_t TSessionShareHost::SessionValue() {
    return session_.SessionValue();
}

double TSessionShareHost::ServerTime() {
    return session_.GetServerTime();
}

int32_t TSessionShareHost::ShareServerCount() {
    return static_cast<int32_t>(book_.GetCount(kShareGroup));
}

bool TSessionShareHost::ShareServer(int32_t number, uint32_t& ip, uint16_t& port) {
    // An entry the book returns with a zero address or zero port counts as missing.
    return book_.GetServer(number, kShareGroup, port, ip) && ip != 0 && port != 0;
}

bool TSessionShareHost::SendToServer(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length) {
    return udp_.SendData(ip, port, body, length);
}

}  // namespace sorrel
