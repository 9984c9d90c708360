// The product's UDP servers as the service calls them, in one process on one loopback port: the
// dispatch server (user ids, server list), the command servers (login, keep-alive, logout), the
// look-up and report groups 1 to 6 and the relay. It keeps what installations report and answers the
// look-ups from it.
//
// Config (ini, read again for every message, all optional):
//   [server]   FirstUserId (100001), UserIdVersion (1), ListVersion (2), LatestVersion (1171),
//              VersionWord (0), PackageUrl, VersionText, ReReport (0), OutsideBase (2: the first
//              installation seen is 127.0.0.2, the next 127.0.0.3 ...), NatType (sent after a login
//              when set), Echo (sent after a login when set)
//   [serverlist]  Entry1..EntryN: "group:host:port" entries in place of groups 0 to 6 on this port
//   [cmd.N]    for command code N: Silent=1 (no answer), Refuse=1 (result 2), Reply=hex (fixed answer)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/UDPClientClass.h"
#include "platform/IniFile.h"
#include "standins/StandinSupport.h"

namespace sorrel::standin {

using THash = std::array<uint8_t, 20>;

class TServersStandin {
public:
    static constexpr uint32_t kServerUserId = 0xFFFFFF00u;  // never handed out, so replies never clash

    // address and port (network order, host order) are where this stand-in listens: the server list
    // and the relay entries point there.
    TServersStandin(TUDPClient& udp, const std::string& configFile, TRequestLog& log, uint32_t address,
                    uint16_t port);

    // OnUDPClientRead of the transport.
    void OnRead(TUDPWorkThread& thread, TRecvData& data);

private:
    struct TInstallation {
        uint32_t UserId = 0;
        uint32_t SourceIP = 0;  // where its datagrams come from (network order)
        uint16_t SourcePort = 0;
        uint32_t OutsideIP = 0;  // the distinct loopback address it is told
        uint32_t PrivateIP = 0;
        uint16_t PrivatePort = 0;
        uint32_t NetMask = 0;
        uint8_t NatType = 0;
        uint16_t Version = 0;
        uint32_t Session = 0;
        bool Online = false;
    };
    struct TSource {
        std::string Url, Referrer;
    };
    struct TSegments {
        uint32_t Count = 0;
        std::map<uint32_t, THash> Hashes;
    };

    using TAnswer = std::vector<uint8_t>;

    // Each returns the answer; empty means none.
    TAnswer getUserId(const uint8_t* body, int32_t length);
    TAnswer getServerList();
    TAnswer login(const TRecvData& data);
    TAnswer keepAlive(const TRecvData& data);
    void logout(const TRecvData& data);
    TAnswer shareReport(const TRecvData& data);
    TAnswer findPeers(const TRecvData& data);
    TAnswer findUrls(const TRecvData& data);
    TAnswer findFileByUrl(const TRecvData& data);
    void reportUrl(const TRecvData& data);
    void reportSegmentHashes(const TRecvData& data);
    TAnswer getSegmentHashes(const TRecvData& data);
    void relay(const TRecvData& data);

    // The installation of a user id, made on first sight; under lock_.
    TInstallation& installation(uint32_t userId, const TRecvData& data);
    void sendAfterLogin(const TInstallation& who);
    void send(uint32_t ip, uint16_t port, const TAnswer& message);
    uint32_t serverInt(const char* key, uint32_t def) const;

    TUDPClient& udp_;
    TIniFile config_;
    TRequestLog& log_;
    uint32_t address_;
    uint16_t port_;

    std::mutex lock_;
    uint32_t nextUserId_ = 0;
    uint32_t installationsSeen_ = 0;
    std::map<uint32_t, TInstallation> installations_;
    std::map<THash, std::set<uint32_t>> owners_;  // sharers and askers of a content hash
    std::map<THash, std::vector<TSource>> sources_;
    std::map<THash, std::pair<THash, int64_t>> fileByKey_;  // look-up key -> content hash and size
    std::map<std::pair<THash, int64_t>, TSegments> segments_;
};

// Hex text of bytes, and back (false on anything that is not pairs of hex digits).
std::string ToHex(const uint8_t* data, size_t length);
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes);

}  // namespace sorrel::standin
