// TServerSession: the service's session with the product's servers over the service's UDP transport.
// The dispatch server (RIP:RPort) hands out user ids and the server list; the command servers (group
// 0 of the address book) take the login, keep-alive and logout; groups 4, 5 and 6 take the reports of
// a finished download. The session keeps the identity, the session value, the online flag, the failed-
// login counter and the server time, and tells its host when the settings must be applied again or the
// client told something.
//
// Failure contract: nothing raises and nothing waits without a deadline. A request waits at most
// RequestTimeoutMs an attempt (5000 ms) and makes its fixed number of attempts (user id and server list
// 2, login 3, keep-alive 2); an attempt fails only when no reply came. A reply is taken only from the
// address and port the request went to (the transport checks both). A reply shorter than its fixed part
// ends the attempts and changes nothing. No address (RIP that does not parse, an empty group of the
// book) means the request is not sent. Reports are sent once, never repeated.
//
// Threads: the start-up requests run on the main thread before the keep-alive thread starts; after
// that the keep-alive thread runs the rounds, re-resolution, user-id requests and logins; UDP work
// threads run DoNATTypeNotice and AnswerEcho; the traffic timer and task finish threads run the reports.
// Every shared value is an atomic or guarded by identityLock_, which is a leaf lock and never held
// while the network, DNS or the host is called. Cancel() makes a waiting request end within one 10 ms
// wait slice and keeps further requests of this session from being sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ClientCommandCodes.h"
#include "common/SHA1.h"
#include "service/peers/SessionIdentity.h"

namespace sorrel {

class TUDPClient;
class TSystemParam;
class TServerAddrManager;
struct TRecvData;

// Message codes of the session.
enum : uint16_t {
    CMD_GET_USER_ID = 1,
    CMD_LOGIN = 2,
    CMD_LOGOUT = 3,
    CMD_KEEP_ALIVE = 4,
    CMD_GET_SERVER_LIST = 6,
    CMD_NAT_TYPE = 8,
    CMD_ECHO_REPLY = 11,
    CMD_ECHO = 12,
    CMD_SHARE_REPORT = 13,
    CMD_REPORT_URL = 26,
    CMD_TRAFFIC_REPORT = 30,
    CMD_REPORT_SEGMENT_HASHES = 33,
};

// What the session needs of the core object.
class TServerSessionHost {
public:
    virtual ~TServerSessionHost() = default;
    // Re-reads the settings and pushes them, with the session's Identity() and SessionValue(), into
    // the parts. Called on the main thread, the keep-alive thread and UDP work threads.
    virtual void ApplySettings() = 0;
    // A command 223 notice to the client (fire-and-forget).
    virtual void NotifyUI(uint16_t code, uint32_t wParam, const std::string& text, uint32_t lParam) = 0;
    // A keep-alive answer asked that every shared file be reported again.
    virtual void RequestShareReport() {}
    // The session is online again (a login or a keep-alive answer after none).
    virtual void WentOnline() {}
};

struct TServerSessionOptions {
    // Host names of the dispatch service, tried in order; empty means no DNS look-up at all.
    std::vector<std::string> DispatchHosts;
    // name -> dotted IPv4 text of the last address of the answer, or empty. Unset: the system resolver.
    std::function<std::string(const std::string&)> Resolve;
    uint32_t RequestTimeoutMs = 5000;
    // The keep-alive thread's pause between rounds (short for NAT types 1 to 3).
    uint32_t ShortIntervalMs = 30000;
    uint32_t LongIntervalMs = 60000;
};

// What a traffic report says about one task. The caller takes the two "since the last report" counts
// out of the task (leaving 0 there) when it builds this.
struct TTaskTraffic {
    bool Complete = false;
    TSHA1Digest ContentHash{};
    int64_t FileSize = 0;
    int64_t PeerBytes = 0;     // since the last report
    int64_t NetDiskBytes = 0;  // since the last report
    int64_t OtherBytes = 0;    // the task's whole count
};

// What the finish reports say about a finished file.
struct TFinishedFile {
    TSHA1Digest ComputedHash{};  // content hash computed over the finished file
    TSHA1Digest QuickHash{};
    TSHA1Digest Sha1Field{};  // the task's SHA-1 field (zero when unknown)
    int64_t FileSize = 0;
    std::string MainUrl;
    std::string Referrer;
    // Computed segment hashes, one per segment; all zero (or missing) for a segment that has none.
    std::vector<TSHA1Digest> SegmentHashes;
    int32_t SegmentCount = 0;
    bool ServersSuppliedSegmentHashes = false;
};

class TServerSession {
public:
    static constexpr int32_t kBufferSize = 1400;
    static constexpr int32_t kSegmentsPerMessage = 60;

    TServerSession(TServerSessionHost& host, TUDPClient& udp, TSystemParam& settings,
                   TServerAddrManager& book, const uint8_t (&machineId)[20],
                   const std::atomic<bool>* stopFlag, TServerSessionOptions options = {});
    TServerSession(const TServerSession&) = delete;
    TServerSession& operator=(const TServerSession&) = delete;

    // State (any thread).
    TSessionIdentity Identity() const;
    // Changes the identity under its lock (the core fills addresses, ports, mask and NAT type).
    void UpdateIdentity(const std::function<void(TSessionIdentity&)>& change);
    uint32_t UserId() const;
    uint8_t NatType() const;
    uint32_t SessionValue() const { return sessionValue_.load(); }
    bool Online() const { return online_.load(); }
    int32_t FailedLogins() const { return failedLogins_.load(); }
    // The last server time (TDateTime) plus the whole seconds since it was taken.
    double GetServerTime() const;
    const TServerSessionOptions& Options() const { return options_; }

    // The start-up's session steps: resolve the dispatch server, the user id, the server list, the
    // login. Runs on the main thread before the keep-alive thread starts.
    void StartUp();

    // Requests.
    uint32_t RequestUserID();
    uint32_t EnsureUserID(bool force);
    // True when a usable list came and refilled the book.
    bool RefreshServerList();
    // True when any answer came (accepted, refused or short).
    bool Login();
    void Logout();
    void KeepAlive();
    void ReconnectDispatch();
    void CheckListVersions(uint16_t userIdVersion, uint16_t listVersion);
    void NotifyNewVersion(uint16_t versionWord, uint16_t latestVersion, const std::string& text);
    std::string ResolveDispatchServer();

    // Handlers of commands 8 and 12 (called by the message dispatch on UDP work threads).
    void DoNATTypeNotice(const TRecvData& data);
    void AnswerEcho(const TRecvData& data);

    // Reports (fire-and-forget). Each is true when a message went out.
    bool ReportTaskTraffic(const TTaskTraffic& traffic);
    bool SendTrafficReport(const TTaskTraffic& traffic);
    bool ReportSourceUrl(const TFinishedFile& file);
    // The number of messages sent.
    int32_t ReportSegmentHashes(const TFinishedFile& file);
    bool SendSegmentHashRange(const TFinishedFile& file, int32_t first, int32_t last, uint32_t ip,
                              uint16_t port);
    // A single share report of one content hash to the group-1 server the hash picks (the 10 MB offer).
    bool ReportSingleShare(const TSHA1Digest& contentHash);

    // How long the keep-alive thread waits after a round, by NAT type.
    uint32_t KeepAliveInterval() const;
    // Whether a round could reach any server: a dispatch address that parses, a command server in the
    // book or dispatch host names to resolve.
    bool ServerSet() const;
    // Ends a waiting request at once and sends no further request; the logout still goes out.
    void Cancel() { cancelled_.store(true); }
    bool Stopping() const;

private:
    // Sends a request up to `attempts` times; the reply length (0: none came).
    int32_t request(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length, uint8_t* reply,
                    int attempts);
    // RIP as an address; false when it does not parse.
    bool dispatchAddress(uint32_t& ip, uint16_t& port) const;
    bool server(int32_t group, int32_t number, uint32_t& ip, uint16_t& port) const;
    int32_t writeLoginHead(uint8_t* out, uint16_t code) const;
    void storeServerTime(int64_t seconds);
    void notifyState(uint8_t online);
    bool fromCommandServer(uint32_t ip, uint16_t port) const;

    TServerSessionHost& host_;
    TUDPClient& udp_;
    TSystemParam& settings_;
    TServerAddrManager& book_;
    uint8_t machineId_[20];
    const std::atomic<bool>* stopFlag_;
    TServerSessionOptions options_;

    mutable std::mutex identityLock_;  // leaf
    TSessionIdentity identity_;        // under identityLock_
    double serverTime_ = 0;            // under identityLock_
    uint32_t serverTick_ = 0;          // under identityLock_

    std::atomic<uint32_t> sessionValue_{0};
    std::atomic<bool> online_{false};
    std::atomic<int32_t> failedLogins_{0};
    std::atomic<bool> cancelled_{false};
};

// Removes a "user:password@" part from an address's host part, so no credential goes out in clear.
std::string StripUrlCredentials(const std::string& url);

}  // namespace sorrel
