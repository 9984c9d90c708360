/*
 * Speaks for one client to the dispatch server and the command servers over UDP. StartUp resolves
 * the dispatch host, makes sure of a user id, refreshes the server book and logs in. KeepAlive
 * then repeats the round, recovering the user id, the dispatch address or the login as needed.
 * Each server is picked from a book group by the user id or a hash byte sum, and reports are sent
 * without waiting for an answer. Identity and server time share identityLock_, and cancelled_ both
 * marks stopping and cuts short a waiting request.
 */
#include "service/session/ServerSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"
#include "common/NetUtilsEx.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "platform/DateTime.h"
#include "platform/Tick.h"
#include "service/session/ServerAddrManager.h"

namespace sorrel {

namespace {

constexpr int kUserIdAttempts = 2;
constexpr int kServerListAttempts = 2;
constexpr int kLoginAttempts = 3;
constexpr int kKeepAliveAttempts = 2;
// The login head is the 46 bytes writeLoginHead fills; a keep-alive appends the 4-byte session
// value after it.
constexpr int32_t kLoginHead = 46;
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time

uint16_t word(const uint8_t* p) {
    return static_cast<uint16_t>(GetLE(p, 2));
}
uint32_t dword(const uint8_t* p) {
    return static_cast<uint32_t>(GetLE(p, 4));
}

// Only A to Z change. Other bytes, UTF-8 included, pass through untouched, and no locale is
// consulted.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string StripUrlCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

TServerSession::TServerSession(TServerSessionHost& host, TUDPClient& udp, TSystemParam& settings,
                               TServerAddrManager& book, const uint8_t (&machineId)[20],
                               const std::atomic<bool>* stopFlag, TServerSessionOptions options)
    : host_(host),
      udp_(udp),
      settings_(settings),
      book_(book),
      stopFlag_(stopFlag),
      options_(std::move(options)) {
    std::memcpy(machineId_, machineId, sizeof machineId_);
    if (!options_.Resolve) options_.Resolve = [](const std::string& name) { return ResolveHostIp(name); };
    serverTime_ = Now();
    serverTick_ = GetTickCount();
}

// ---------------------------------------------------------------------------------------------------
// State

TSessionIdentity TServerSession::Identity() const {
    std::lock_guard guard(identityLock_);
    return identity_;
}

void TServerSession::UpdateIdentity(const std::function<void(TSessionIdentity&)>& change) {
    std::lock_guard guard(identityLock_);
    change(identity_);
}

uint32_t TServerSession::UserId() const {
    std::lock_guard guard(identityLock_);
    return identity_.UserId;
}

uint8_t TServerSession::NatType() const {
    std::lock_guard guard(identityLock_);
    return identity_.NatType;
}

double TServerSession::GetServerTime() const {
    std::lock_guard guard(identityLock_);
    // Only whole elapsed seconds count: 90500 ms since the last answer adds 90/86400 of a day.
    return serverTime_ + static_cast<double>((GetTickCount() - serverTick_) / 1000) / 86400.0;
}

void TServerSession::storeServerTime(int64_t seconds) {
    std::lock_guard guard(identityLock_);
    // Seconds since the Unix epoch become a day count, so 86400 seconds give 25570.
    serverTime_ = kUnixEpochDays + static_cast<double>(seconds) / 86400.0;
    serverTick_ = GetTickCount();
}

bool TServerSession::Stopping() const {
    return cancelled_.load() || (stopFlag_ != nullptr && stopFlag_->load());
}

uint32_t TServerSession::KeepAliveInterval() const {
    const uint8_t nat = NatType();
    // NAT types 1 to 3 take the short interval; 0, 4 and any other value take the long one.
    return nat >= 1 && nat <= 3 ? options_.ShortIntervalMs : options_.LongIntervalMs;
}

bool TServerSession::ServerSet() const {
    uint32_t ip = 0;
    uint16_t port = 0;
    // A usable dispatch address, a command server in group 0 or a dispatch host name still to
    // resolve: any one of them gives a round something to do.
    return dispatchAddress(ip, port) || book_.GetCount(0) > 0 || !options_.DispatchHosts.empty();
}

void TServerSession::notifyState(uint8_t online) {
    host_.NotifyUI(NOTIFY_SESSION_STATE, NatType(), "", online);
}

// ---------------------------------------------------------------------------------------------------
// Addresses and the request call

bool TServerSession::dispatchAddress(uint32_t& ip, uint16_t& port) const {
    in_addr address{};
    // inet_pton takes only four dotted numbers: no "255.255.255.255" for a text that does not parse.
    if (inet_pton(AF_INET, settings_.RIP.Get().c_str(), &address) != 1 || address.s_addr == 0) return false;
    // ip is written before the port check, so on a false return it holds the parsed address but is
    // not to be used.
    ip = address.s_addr;
    port = settings_.RPort.load();
    return port != 0;
}

bool TServerSession::server(int32_t group, int32_t number, uint32_t& ip, uint16_t& port) const {
    // A book entry with port 0 is refused here, as is one without an address.
    return book_.GetServer(number, group, port, ip) && ip != 0 && port != 0;
}

int32_t TServerSession::request(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length,
                                uint8_t* reply, int attempts) {
    // Returns the reply length of the first try that is answered. It returns 0 when every try
    // fails or the session stops, and the cancel flag also ends a try that is already waiting.
    for (int i = 0; i < attempts && !Stopping(); ++i) {
        int32_t replyLength = 0;
        if (udp_.SendAndWait(ip, port, body, length, reply, kBufferSize, replyLength, 0, 0,
                             options_.RequestTimeoutMs, &cancelled_))
            return replyLength;
    }
    return 0;
}

// The first 46 bytes of a login and a keep-alive.
int32_t TServerSession::writeLoginHead(uint8_t* out, uint16_t code) const {
    // Code at 0, zero at 2, user id at 4, private address at 8 and port at 12, net mask at 14, NAT
    // type at 18, client version at 19, PID at 21, a zero byte at 25 and the machine id at 26 to
    // 45. Addresses keep the byte order they are held in; numbers are written little-endian.
    const TSessionIdentity id = Identity();
    PutLE(out + 0, code, 2);
    PutLE(out + 2, 0, 2);
    PutLE(out + 4, id.UserId, 4);
    std::memcpy(out + 8, &id.PrivateIp, 4);  // network order as held
    PutLE(out + 12, id.PrivatePort, 2);
    std::memcpy(out + 14, &id.NetMask, 4);
    out[18] = id.NatType;
    PutLE(out + 19, kClientVersion, 2);
    PutLE(out + 21, settings_.PID.load(), 4);
    out[25] = 0;
    std::memcpy(out + 26, machineId_, 20);
    return kLoginHead;
}

// ---------------------------------------------------------------------------------------------------
// Start-up, user id, server list, login, logout

void TServerSession::StartUp() {
    // The dispatch address is refreshed first so that the user id and server list requests below
    // go to it. The server list comes before the login, which needs a group 0 server from the
    // book.
    const std::string resolved = ResolveDispatchServer();
    if (!resolved.empty()) settings_.RIP = resolved;
    const uint32_t userId = EnsureUserID(false);
    UpdateIdentity([&](TSessionIdentity& id) { id.UserId = userId; });
    if (userId != 0) {
        udp_.UserID = userId;
        host_.ApplySettings();
    }
    RefreshServerList();
    // A failed login here counts toward the three that make ReconnectDispatch resolve the dispatch
    // host again.
    if (!Login()) ++failedLogins_;
}

uint32_t TServerSession::RequestUserID() {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!dispatchAddress(ip, port)) return 0;
    uint8_t buffer[kBufferSize] = {};
    // The request has the code at 0, the client version at 4, the PID at 6, byte 10 zero and the
    // machine id at 11: 31 bytes in all. The answer needs 11 bytes, with a result at 4 where 2 is
    // a refusal, the id at 5 and the id version at 9.
    PutLE(buffer + 0, CMD_GET_USER_ID, 2);
    PutLE(buffer + 4, kClientVersion, 2);
    PutLE(buffer + 6, settings_.PID.load(), 4);
    std::memcpy(buffer + 11, machineId_, 20);
    const int32_t length = request(ip, port, buffer, 31, buffer, kUserIdAttempts);
    if (length < 11 || buffer[4] == 2) return 0;
    const uint32_t userId = dword(buffer + 5);
    if (userId == 0) return 0;
    settings_.UVer = word(buffer + 9);
    settings_.Save();
    return userId;
}

uint32_t TServerSession::EnsureUserID(bool force) {
    // Without force a stored id is used without asking. A failed request returns 0 and leaves any
    // stored id as it was.
    if (!force && settings_.UID.load() != 0) return settings_.UID.load();
    const uint32_t userId = RequestUserID();
    if (userId != 0) {
        settings_.UID = userId;
        settings_.Save();
    }
    return userId;
}

bool TServerSession::RefreshServerList() {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!dispatchAddress(ip, port)) return false;
    uint8_t buffer[kBufferSize] = {};
    // The request is 10 bytes: code, user id at 4 and the book's list version at 8. The answer
    // carries the new list version at 5, the entry count at 7 and the strings from byte 9.
    PutLE(buffer + 0, CMD_GET_SERVER_LIST, 2);
    PutLE(buffer + 4, UserId(), 4);
    PutLE(buffer + 8, book_.ListVersion(), 2);
    const int32_t length = request(ip, port, buffer, 10, buffer, kServerListAttempts);
    if (length < 9 || buffer[4] == 2) return false;
    TCmdStream reader;
    reader.SetReadBuffer(buffer, length);
    reader.Seek(9, 0);
    book_.FillFromServerList(word(buffer + 5), word(buffer + 7), reader);
    return true;
}

bool TServerSession::Login() {
    const uint32_t userId = UserId();
    if (userId == 0) return false;
    udp_.UserID = userId;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!server(0, static_cast<int32_t>(userId), ip, port)) return false;
    uint8_t buffer[kBufferSize] = {};
    writeLoginHead(buffer, CMD_LOGIN);
    const int32_t length = request(ip, port, buffer, kLoginHead, buffer, kLoginAttempts);
    // No answer is a failed login. A short or refused answer still returns true, so no failure is
    // counted, but identity and online state stay unchanged.
    if (length == 0) return false;
    if (length < 27 || buffer[4] == 2) return true;
    UpdateIdentity([&](TSessionIdentity& id) {
        // The answer has the outside address at 5, the outside port at 9, the server time in
        // seconds at 11, the session value at 19, the list version at 23 and the user id version
        // at 25.
        std::memcpy(&id.OutsideIp, buffer + 5, 4);
        id.OutsidePort = word(buffer + 9);
        id.CmdServerIp = ip;
        id.CmdServerPort = port;
    });
    storeServerTime(static_cast<int64_t>(GetLE(buffer + 11, 8)));
    sessionValue_ = dword(buffer + 19);
    host_.ApplySettings();
    if (!online_.exchange(true)) host_.WentOnline();
    failedLogins_ = 0;
    CheckListVersions(word(buffer + 25), word(buffer + 23));
    return true;
}

void TServerSession::Logout() {
    const uint32_t userId = UserId();
    uint32_t ip = 0;
    uint16_t port = 0;
    if (userId != 0 && server(0, static_cast<int32_t>(userId), ip, port)) {
        uint8_t buffer[12] = {};
        PutLE(buffer + 0, CMD_LOGOUT, 2);
        PutLE(buffer + 4, userId, 4);
        PutLE(buffer + 8, sessionValue_.load(), 4);
        // Sent once without waiting for an answer; the session counts as offline even when no
        // server was found.
        udp_.SendData(ip, port, buffer, sizeof buffer);
    }
    online_ = false;
}

void TServerSession::CheckListVersions(uint16_t userIdVersion, uint16_t listVersion) {
    // The new id is saved for the next start; this run keeps the id it logged in with.
    if (userIdVersion != settings_.UVer.load()) EnsureUserID(true);
    if (listVersion != book_.ListVersion()) RefreshServerList();
}

void TServerSession::NotifyNewVersion(uint16_t versionWord, uint16_t latestVersion, const std::string& text) {
    // Only the package's address is passed on; nothing here fetches or runs it.
    if (latestVersion > kClientVersion) host_.NotifyUI(NOTIFY_NEW_VERSION, versionWord, text, latestVersion);
}

// ---------------------------------------------------------------------------------------------------
// Dispatch server resolution and the keep-alive round

std::string TServerSession::ResolveDispatchServer() {
    // Names are tried in order and the first that resolves wins. Empty names are skipped, and an
    // empty string means none resolved.
    for (const std::string& name : options_.DispatchHosts) {
        if (name.empty()) continue;
        std::string address = options_.Resolve(name);
        if (!address.empty()) return address;
    }
    return {};
}

void TServerSession::ReconnectDispatch() {
    // Runs only when there is no dispatch address or after three failed logins or keep-alives in a
    // row.
    if (!settings_.RIP.Get().empty() && failedLogins_.load() < 3) return;
    failedLogins_ = 0;
    // At most two failures are spent per call: each name set that does not resolve and each failed
    // login counts one. A login that succeeds resets the counter and ends the loop. A new address
    // is kept in memory even when its login fails, but it is saved only after a success.
    while (failedLogins_.load() < 2 && !Stopping()) {
        const std::string address = ResolveDispatchServer();
        if (address.empty()) {
            ++failedLogins_;
            continue;
        }
        settings_.RIP = address;
        RefreshServerList();
        if (Login()) {
            settings_.Save();
            break;
        }
        ++failedLogins_;
    }
}

void TServerSession::KeepAlive() {
    // Without a user id the round only asks for one and logs in; the keep-alive itself waits for
    // the next round.
    if (UserId() == 0) {
        const uint32_t userId = RequestUserID();
        if (userId != 0) {
            UpdateIdentity([&](TSessionIdentity& id) { id.UserId = userId; });
            settings_.UID = userId;
            settings_.Save();
            host_.ApplySettings();  // the task manager's copy learns the new id
            if (!Login()) ++failedLogins_;
        }
        return;
    }
    ReconnectDispatch();
    const uint32_t userId = UserId();
    uint32_t ip = 0;
    uint16_t port = 0;
    if (userId == 0 || Stopping() || !server(0, static_cast<int32_t>(userId), ip, port)) return;

    uint8_t buffer[kBufferSize] = {};
    // The 50-byte request is the login head with the keep-alive code, followed by the session
    // value at 46.
    writeLoginHead(buffer, CMD_KEEP_ALIVE);
    PutLE(buffer + kLoginHead, sessionValue_.load(), 4);
    const int32_t length = request(ip, port, buffer, kLoginHead + 4, buffer, kKeepAliveAttempts);
    if (length == 0) {
        if (Stopping()) return;  // ended by the stop, not by the server
        // Each unanswered round counts a failure, so three in a row make the next round resolve
        // the dispatch host again.
        ++failedLogins_;
        online_ = false;
        notifyState(0);
        host_.ApplySettings();
        return;
    }
    // An answer under 30 bytes changes nothing and counts no failure.
    if (length < 30) return;
    const uint8_t result = buffer[4];
    if (result != 1) {
        // Result 3 marks the session offline; any other result but 1 keeps the online state as it
        // was.
        if (result == 3) online_ = false;
        notifyState(online_.load() ? 1 : 0);
        return;
    }
    // A result 1 answer has the outside address at 5, the port at 9, the server time at 11, a
    // share report request flag at 19, the list version at 20, the user id version at 22, the
    // latest client version at 24, the version word at 26 and two strings from 30.
    UpdateIdentity([&](TSessionIdentity& id) {
        std::memcpy(&id.OutsideIp, buffer + 5, 4);
        id.OutsidePort = word(buffer + 9);
        id.CmdServerIp = ip;
        id.CmdServerPort = port;
    });
    storeServerTime(static_cast<int64_t>(GetLE(buffer + 11, 8)));
    if (buffer[19] == 1) host_.RequestShareReport();
    host_.ApplySettings();
    if (!online_.exchange(true)) host_.WentOnline();
    notifyState(1);
    failedLogins_ = 0;
    // The two strings are read before the checks below reuse nothing of the buffer.
    TCmdStream reader;
    reader.SetReadBuffer(buffer, length);
    reader.Seek(30, 0);
    const std::string packageUrl = reader.ReadString();
    const std::string versionText = reader.ReadString();
    const uint16_t userIdVersion = word(buffer + 22), listVersion = word(buffer + 20);
    const uint16_t latest = word(buffer + 24), versionWord = word(buffer + 26);
    CheckListVersions(userIdVersion, listVersion);
    NotifyNewVersion(versionWord, latest, "UpFileUrl=" + packageUrl + "\r\nUpVerStr=" + versionText);
}

// ---------------------------------------------------------------------------------------------------
// Messages from the servers

bool TServerSession::fromCommandServer(uint32_t ip, uint16_t port) const {
    // GetServer reduces the index modulo the count, so indexes 0 to count - 1 visit each group 0
    // entry once.
    const uint32_t count = book_.GetCount(0);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serverIp = 0;
        uint16_t serverPort = 0;
        if (server(0, static_cast<int32_t>(i), serverIp, serverPort) && serverIp == ip && serverPort == port)
            return true;
    }
    return false;
}

void TServerSession::DoNATTypeNotice(const TRecvData& data) {
    // Only a command server of the book may say what kind of network we sit behind.
    if (data.BodyLength < 15 || data.Body[14] > 4 || !fromCommandServer(data.PeerIP, data.PeerPort)) return;
    UpdateIdentity([&](TSessionIdentity& id) { id.NatType = data.Body[14]; });
    host_.ApplySettings();
    notifyState(online_.load() ? 1 : 0);
}

void TServerSession::AnswerEcho(const TRecvData& data) {
    if (data.BodyLength < 8) return;
    uint8_t reply[8] = {};
    PutLE(reply + 0, CMD_ECHO_REPLY, 2);
    // The reply sends the body's bytes 4 to 7 back to the sender after the echo reply code.
    std::memcpy(reply + 4, data.Body + 4, 4);
    udp_.SendData(data.PeerIP, data.PeerPort, reply, sizeof reply);
}

// ---------------------------------------------------------------------------------------------------
// Reports

bool TServerSession::ReportTaskTraffic(const TTaskTraffic& traffic) {
    if (traffic.PeerBytes == 0 && traffic.NetDiskBytes == 0 && !traffic.Complete) return false;
    return SendTrafficReport(traffic);
}

bool TServerSession::SendTrafficReport(const TTaskTraffic& traffic) {
    const uint32_t userId = UserId();
    uint32_t ip = 0;
    uint16_t port = 0;
    // Traffic reports go to group 6, picked by the user id; a user id of 0 picks entry 0.
    if (!server(6, static_cast<int32_t>(userId), ip, port)) return false;
    uint8_t buffer[54] = {};
    // Code at 0, 1 at 2, user id at 5, PID at 9, a completion byte at 13, the content hash at 14,
    // the file size at 34 and the three byte counts at 42, 46 and 50: 54 bytes in all.
    PutLE(buffer + 0, CMD_TRAFFIC_REPORT, 2);
    PutLE(buffer + 2, 1, 2);
    PutLE(buffer + 5, userId, 4);
    PutLE(buffer + 9, settings_.PID.load(), 4);
    buffer[13] = traffic.Complete ? 1 : 0;
    std::memcpy(buffer + 14, traffic.ContentHash.data(), 20);
    PutLE(buffer + 34, static_cast<uint64_t>(traffic.FileSize), 8);
    PutLE(buffer + 42, static_cast<uint64_t>(traffic.PeerBytes), 4);  // low 32 bits
    PutLE(buffer + 46, static_cast<uint64_t>(traffic.NetDiskBytes), 4);
    PutLE(buffer + 50, static_cast<uint64_t>(traffic.OtherBytes), 4);
    return udp_.SendData(ip, port, buffer, sizeof buffer);
}

bool TServerSession::ReportSourceUrl(const TFinishedFile& file) {
    // Addresses of this service's own scheme, in any letter case, are not reported, nor are files
    // without a computed hash.
    if (lowerAscii(file.MainUrl).starts_with("sorrel://") || SHA1DigestIsZero(file.ComputedHash))
        return false;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!server(4, static_cast<int32_t>(UserId()), ip, port)) return false;
    TSHA1Digest key = file.Sha1Field;
    // The servers compare this hash with what others report: it stays computed over the address as
    // given; only the clear-text fields below lose their credentials.
    if (SHA1DigestIsZero(key)) SHA1OfText(lowerAscii(file.MainUrl), key);
    uint8_t buffer[TUDPClient::kMaxMessage] = {};
    TCmdStream writer;
    writer.SetWriteBuffer(buffer, sizeof buffer);
    writer.WriteWord(CMD_REPORT_URL);
    writer.WriteWord(2);
    writer.WriteBuffer(file.ComputedHash.data(), 20);
    writer.WriteBuffer(file.QuickHash.data(), 20);
    writer.WriteInt64(file.FileSize);
    writer.WriteBuffer(key.data(), 20);
    writer.WriteByte(1);
    writer.WriteString(StripUrlCredentials(file.MainUrl));
    writer.WriteString(StripUrlCredentials(file.Referrer));
    return udp_.SendData(ip, port, buffer, writer.Size());
}

int32_t TServerSession::ReportSegmentHashes(const TFinishedFile& file) {
    // Nothing is reported without a computed hash, when the servers already supplied the segment
    // hashes, or when fewer hashes are held than segments.
    if (SHA1DigestIsZero(file.ComputedHash) || file.ServersSuppliedSegmentHashes || file.SegmentCount <= 0 ||
        static_cast<int32_t>(file.SegmentHashes.size()) < file.SegmentCount)
        return 0;
    // A segment without its computed hash (all zero) would teach the servers a wrong one.
    for (int32_t i = 0; i < file.SegmentCount; ++i)
        if (SHA1DigestIsZero(file.SegmentHashes[static_cast<size_t>(i)])) return 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t hash[20];
    std::memcpy(hash, file.ComputedHash.data(), 20);
    // Group 5 is picked by the hash byte sum, so with the same book every report of that content
    // goes to the same server.
    if (!server(5, TServerAddrManager::HashNumber(hash), ip, port)) return 0;
    int32_t sent = 0;
    // Segments go out in runs of kSegmentsPerMessage. A count one more than twice that takes three
    // messages, the last with one segment. The result counts the messages the UDP client accepted.
    for (int32_t first = 0; first < file.SegmentCount; first += kSegmentsPerMessage) {
        const int32_t last = std::min(first + kSegmentsPerMessage, file.SegmentCount) - 1;
        if (SendSegmentHashRange(file, first, last, ip, port)) ++sent;
    }
    return sent;
}

bool TServerSession::SendSegmentHashRange(const TFinishedFile& file, int32_t first, int32_t last, uint32_t ip,
                                          uint16_t port) {
    // Refuses a range outside the held hashes or longer than one message, which keeps the copies
    // below inside the buffer.
    if (first < 0 || last < first || last >= static_cast<int32_t>(file.SegmentHashes.size()) ||
        last - first >= kSegmentsPerMessage)
        return false;
    uint8_t buffer[44 + 20 * kSegmentsPerMessage] = {};
    // The 44-byte header holds the code, version 2 at 2, the content hash at 4, the file size at
    // 24, the first and last index at 32 and 36 and the segment count at 40. Then come 20 bytes
    // per segment.
    PutLE(buffer + 0, CMD_REPORT_SEGMENT_HASHES, 2);
    PutLE(buffer + 2, 2, 2);
    std::memcpy(buffer + 4, file.ComputedHash.data(), 20);
    PutLE(buffer + 24, static_cast<uint64_t>(file.FileSize), 8);
    PutLE(buffer + 32, static_cast<uint32_t>(first), 4);
    PutLE(buffer + 36, static_cast<uint32_t>(last), 4);
    PutLE(buffer + 40, static_cast<uint32_t>(file.SegmentCount), 4);
    for (int32_t i = first; i <= last; ++i)
        std::memcpy(buffer + 44 + 20 * (i - first), file.SegmentHashes[static_cast<size_t>(i)].data(), 20);
    return udp_.SendData(ip, port, buffer, 44 + 20 * (last - first + 1));
}

bool TServerSession::ReportSingleShare(const TSHA1Digest& contentHash) {
    if (SHA1DigestIsZero(contentHash)) return false;
    uint8_t hash[20];
    std::memcpy(hash, contentHash.data(), 20);
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!server(1, TServerAddrManager::HashNumber(hash), ip, port)) return false;
    // Each thread gets one generator, seeded once, so concurrent reports share no generator state.
    static thread_local std::mt19937 random{std::random_device{}()};
    uint8_t buffer[37] = {};
    // Code at 0, user id at 4, a batch number from 0 to 998 at 8, zero at 12, the session value at
    // 13 and the content hash at 17.
    PutLE(buffer + 0, CMD_SHARE_REPORT, 2);
    PutLE(buffer + 4, UserId(), 4);
    PutLE(buffer + 8, random() % 999, 4);  // a single report keeps no batch: its answer is ignored
    buffer[12] = 0;
    PutLE(buffer + 13, sessionValue_.load(), 4);
    std::memcpy(buffer + 17, hash, 20);
    return udp_.SendData(ip, port, buffer, sizeof buffer);
}

}  // namespace sorrel
