// The share manager's host over the server session, the address book's group 1 and the transport.
// Threads: any; every call reads the session's atomics or the book's snapshot, or sends one datagram.
#pragma once

#include "service/shares/ShareFileManagerClass.h"

namespace sorrel {

class TServerSession;
class TServerAddrManager;
class TUDPClient;

class TSessionShareHost final : public TShareFilesHost {
public:
    static constexpr int32_t kShareGroup = 1;

    TSessionShareHost(TServerSession& session, TServerAddrManager& book, TUDPClient& udp)
        : session_(session), book_(book), udp_(udp) {}

    bool Online() override;
    uint32_t UserId() override;
    uint32_t SessionValue() override;
    double ServerTime() override;
    int32_t ShareServerCount() override;
    bool ShareServer(int32_t number, uint32_t& ip, uint16_t& port) override;
    bool SendToServer(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length) override;

private:
    TServerSession& session_;
    TServerAddrManager& book_;
    TUDPClient& udp_;
};

}  // namespace sorrel
