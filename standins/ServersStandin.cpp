/*
 * Answers the UDP messages a client sends to its servers. Each message is keyed by a little-endian
 * code in its first two bytes, and the reply comes either from a settings file or from in-memory
 * tables of installations, file owners, URL sources, keys and segment hashes. OnRead logs every
 * message and picks a handler by code; a fixed hex Reply in the code's settings section takes the
 * handler's place. TReader and TWriter read and write fields at fixed offsets through TCmdStream.
 * Every handler that touches the shared tables holds lock_ while it does. A keep-alive succeeds
 * only with the session its user's latest login handed out.
 */
#include "standins/ServersStandin.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <random>

#include "common/CmdStreamClass.h"

namespace sorrel::standin {

namespace {

// kMaxMessage sizes every TWriter buffer and bounds the segment-hash ranges answered. kMaxPeers
// caps the entries in one peer list, and kMaxUrls caps the URL pairs in one answer (a count that
// fits its one-byte field). kCurrentVersion is the default for the LatestVersion setting.
constexpr int32_t kMaxMessage = 10271;
constexpr size_t kMaxPeers = 300;
constexpr size_t kMaxUrls = 100;
constexpr uint16_t kCurrentVersion = 1171;

// One generator is seeded once and shared by every caller, and its own mutex lets concurrent
// handlers use it. Setting the low bit makes each value odd.
uint32_t randomValue() {
    static std::mutex lock;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard guard(lock);
    return random() | 1u;  // never 0
}

// The address stays in network byte order, as the socket gave it, so it goes into in_addr
// unchanged.
std::string addressText(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{ip};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Reads the fields of one message at fixed offsets.
class TReader {
public:
    // At seeks from the start of the body, so each field is read at an absolute offset; reads
    // after it continue from there.
    TReader(const uint8_t* body, int32_t length) { stream_.SetReadBuffer(body, length); }
    TReader& At(int32_t offset) {
        stream_.Seek(offset, 0);
        return *this;
    }
    uint8_t Byte() { return stream_.ReadByte(); }
    uint16_t Word() { return stream_.ReadWord(); }
    uint32_t DWord() { return stream_.ReadDWord(); }
    int64_t Int64() { return stream_.ReadInt64(); }
    THash Hash() {
        THash h{};
        stream_.ReadBuffer(h.data(), 20);
        return h;
    }
    std::string String() { return stream_.ReadString(); }  // ANSI on the wire, UTF-8 here

private:
    TCmdStream stream_;
};

// Builds one message; the result holds exactly the bytes written.
class TWriter {
public:
    // The full kMaxMessage buffer is allocated up front. Done trims it to the bytes written and
    // moves it out, so a writer gives one message only.
    TWriter() : bytes_(kMaxMessage) { stream_.SetWriteBuffer(bytes_.data(), kMaxMessage); }
    TWriter& Byte(uint8_t v) { return (stream_.WriteByte(v), *this); }
    TWriter& Word(uint16_t v) { return (stream_.WriteWord(v), *this); }
    TWriter& DWord(uint32_t v) { return (stream_.WriteDWord(v), *this); }
    TWriter& Int64(int64_t v) { return (stream_.WriteInt64(v), *this); }
    TWriter& Hash(const THash& h) { return (stream_.WriteBuffer(h.data(), 20), *this); }
    // Fills reserved fields with zero bytes, n of them.
    TWriter& Zeros(int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            stream_.WriteByte(0);
        return *this;
    }
    // UTF-8 here (settings, stored reports), the ANSI code page on the wire as every peer writes it.
    TWriter& String(const std::string& s) { return (stream_.WriteString(s), *this); }
    int32_t Size() const { return stream_.Size(); }
    std::vector<uint8_t> Done() {
        bytes_.resize(static_cast<size_t>(stream_.Size()));
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    TCmdStream stream_;
};

}  // namespace

// Lower-case hex, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string ToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Odd-length text fails before bytes is touched; a non-hex pair fails with the pairs before it
// already in bytes. "0aff" gives {10, 255}, and empty text gives empty bytes and true.
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

TServersStandin::TServersStandin(TUDPClient& udp, const std::string& configFile, TRequestLog& log,
                                 uint32_t address, uint16_t port)
    : udp_(udp), config_(configFile), log_(log), address_(address), port_(port) {
    // Handed-out user ids count up from FirstUserId in the server section.
    nextUserId_ = serverInt("FirstUserId", 100001);
}

uint32_t TServersStandin::serverInt(const char* key, uint32_t def) const {
    // The settings integer is cast to unsigned, so a negative value wraps.
    return static_cast<uint32_t>(config_.ReadInteger("server", key, def));
}

void TServersStandin::send(uint32_t ip, uint16_t port, const TAnswer& message) {
    // An empty message is neither logged nor sent. The log line holds the direction, the address,
    // the code from the first two bytes, the length and the whole message in hex.
    if (message.empty()) return;
    log_.Line("SEND\t" + addressText(ip) + ":" + std::to_string(port) + "\t" +
              std::to_string(message[0] | message[1] << 8) + "\t" + std::to_string(message.size()) + "\t" +
              ToHex(message.data(), message.size()));
    udp_.SendData(ip, port, message.data(), static_cast<int32_t>(message.size()));
}

void TServersStandin::OnRead(TUDPWorkThread&, TRecvData& data) {
    // Bodies shorter than the two-byte code are dropped unlogged. Bytes 0x14 0x00 give code 20.
    if (data.BodyLength < 2) return;
    const uint16_t code = static_cast<uint16_t>(data.Body[0] | data.Body[1] << 8);
    log_.Line("RECV\t" + addressText(data.PeerIP) + ":" + std::to_string(data.PeerPort) + "\t" +
              std::to_string(code) + "\t" + std::to_string(data.BodyLength) + "\t" +
              ToHex(data.Body, static_cast<size_t>(data.BodyLength)));

    // Each code has its own section, such as "cmd.20". Silent suppresses any answer, and a
    // non-empty Reply is sent as written, without running the handler or applying Refuse.
    const std::string script = "cmd." + std::to_string(code);
    if (config_.ReadBool(script, "Silent", false)) return;
    TAnswer answer;
    const std::string fixed = config_.ReadString(script, "Reply", "");
    if (!fixed.empty()) {
        FromHex(fixed, answer);
    } else {
        switch (code) {
            // Codes 3, 26 and 33 only update the tables and answer nothing; 16 and 39 are
            // forwarded by relay rather than answered.
            case 1:
                answer = getUserId(data.Body, data.BodyLength);
                break;
            case 6:
                answer = getServerList();
                break;
            case 2:
                answer = login(data);
                break;
            case 4:
                answer = keepAlive(data);
                break;
            case 3:
                logout(data);
                break;
            case 13:
                answer = shareReport(data);
                break;
            case 20:
                answer = findPeers(data);
                break;
            case 22:
                answer = findUrls(data);
                break;
            case 24:
                answer = findFileByUrl(data);
                break;
            case 26:
                reportUrl(data);
                break;
            case 33:
                reportSegmentHashes(data);
                break;
            case 35:
                answer = getSegmentHashes(data);
                break;
            case 16:
            case 39:
                relay(data);
                break;
            default:
                break;  // traffic reports, echo replies: logged only
        }
        // A refusal keeps the answer's layout with the result set to "refused".
        if (config_.ReadBool(script, "Refuse", false) && !answer.empty()) {
            // The share-report answer carries its result byte at offset 8, after the code, a zero
            // word and the batch, and it is set to 0. Every other answer has its result at offset
            // 4 and it is set to 2; a login's result 1 thus reads 2.
            if (code == 13 && answer.size() > 8)
                answer[8] = 0;
            else if (answer.size() > 4)
                answer[4] = 2;
        }
    }
    if (answer.empty()) return;
    // Flag bit 1 asks for the answer in the request's own reply buffer. An answer larger than
    // kReplyCapacity goes instead as a separate datagram to the sender.
    if ((data.Flag & 1) && answer.size() <= static_cast<size_t>(TUDPClient::kReplyCapacity)) {
        log_.Line("REPLY\t" + addressText(data.PeerIP) + ":" + std::to_string(data.PeerPort) + "\t" +
                  std::to_string(answer[0] | answer[1] << 8) + "\t" + std::to_string(answer.size()) + "\t" +
                  ToHex(answer.data(), answer.size()));
        std::memcpy(data.ReplyBuffer, answer.data(), answer.size());
        data.ReplyLength = static_cast<int32_t>(answer.size());
    } else {
        send(data.PeerIP, data.PeerPort, answer);
    }
}

TServersStandin::TAnswer TServersStandin::getUserId(const uint8_t*, int32_t) {
    // Each request takes the next id under the lock, so repeated requests from one sender get
    // different ids.
    uint32_t id;
    {
        std::lock_guard guard(lock_);
        id = nextUserId_++;
    }
    return TWriter()
        .Word(1)
        .Word(0)
        .Byte(1)
        .DWord(id)
        .Word(static_cast<uint16_t>(serverInt("UserIdVersion", 1)))
        .Done();
}

// Reads Entry1, Entry2 and so on until the first missing key, so a gap ends the list. With no
// entries, groups 0 to 6 each point at this server's own address and port, written as
// "group:ip:port".
TServersStandin::TAnswer TServersStandin::getServerList() {
    std::vector<std::string> entries;
    for (int i = 1;; ++i) {
        const std::string entry = config_.ReadString("serverlist", "Entry" + std::to_string(i), "");
        if (entry.empty()) break;
        entries.push_back(entry);
    }
    if (entries.empty()) {
        for (int group = 0; group <= 6; ++group)
            entries.push_back(std::to_string(group) + ":" + addressText(address_) + ":" +
                              std::to_string(port_));
    }
    TWriter w;
    w.Word(6).Word(0).Byte(1).Word(static_cast<uint16_t>(serverInt("ListVersion", 2)));
    w.Word(static_cast<uint16_t>(entries.size()));
    for (const std::string& e : entries)
        w.String(e);
    return w.Done();
}

// Must be called with lock_ held; it creates the entry on first sight of a user id. The host byte
// is OutsideBase plus the count seen modulo 250, so with base 2 the third installation becomes
// 127.0.0.4. The source address is refreshed on every call, so later sends and relays go to where
// the user last wrote from.
TServersStandin::TInstallation& TServersStandin::installation(uint32_t userId, const TRecvData& data) {
    auto [it, added] = installations_.try_emplace(userId);
    TInstallation& who = it->second;
    if (added) {
        who.UserId = userId;
        // A distinct 127.0.0.x per installation: services on one machine then take each other for peers.
        const uint32_t host = serverInt("OutsideBase", 2) + installationsSeen_++ % 250;
        who.OutsideIP = htonl((127u << 24) | (host & 0xFF));
    }
    who.SourceIP = data.PeerIP;
    who.SourcePort = data.PeerPort;
    return who;
}

TServersStandin::TAnswer TServersStandin::login(const TRecvData& data) {
    // Needs 46 bytes, and user id 0 gets no answer. From offset 8 it reads the private address,
    // port, mask, NAT type (capped at 4) and version. Each login draws a new session, so
    // keep-alives carrying an older session fail.
    if (data.BodyLength < 46) return {};
    TReader r(data.Body, data.BodyLength);
    const uint32_t userId = r.At(4).DWord();
    if (userId == 0) return {};
    TInstallation copy;
    {
        std::lock_guard guard(lock_);
        TInstallation& who = installation(userId, data);
        who.PrivateIP = r.At(8).DWord();
        who.PrivatePort = r.Word();
        who.NetMask = r.DWord();
        who.NatType = std::min<uint8_t>(r.Byte(), 4);
        who.Version = r.Word();
        who.Session = randomValue();
        who.Online = true;
        // A copy is taken under the lock, so the follow-up messages and the answer are built
        // without holding it.
        copy = who;
    }
    sendAfterLogin(copy);
    return TWriter()
        .Word(2)
        .Word(0)
        .Byte(1)
        .DWord(copy.OutsideIP)
        .Word(copy.SourcePort)
        .Int64(static_cast<int64_t>(std::time(nullptr)))
        .DWord(copy.Session)
        .Word(static_cast<uint16_t>(serverInt("ListVersion", 2)))
        .Word(static_cast<uint16_t>(serverInt("UserIdVersion", 1)))
        .Done();
}

void TServersStandin::sendAfterLogin(const TInstallation& who) {
    // The NAT-type and echo messages go out only when their keys exist in the server section. They
    // are sent before the login answer is handed back.
    if (config_.ValueExists("server", "NatType")) {
        send(who.SourceIP, who.SourcePort,
             TWriter().Word(8).Word(0).Zeros(10).Byte(static_cast<uint8_t>(serverInt("NatType", 0))).Done());
    }
    if (config_.ValueExists("server", "Echo"))
        send(who.SourceIP, who.SourcePort, TWriter().Word(12).Word(0).DWord(serverInt("Echo", 1)).Done());
}

TServersStandin::TAnswer TServersStandin::keepAlive(const TRecvData& data) {
    // Result 3 unless the user is online and its session at offset 46 matches; then the result is
    // 1 and the NAT type is refreshed from offset 18. On failure the address fields come from a
    // default TInstallation.
    if (data.BodyLength < 50) return {};
    TReader r(data.Body, data.BodyLength);
    const uint32_t userId = r.At(4).DWord();
    const uint32_t session = r.At(46).DWord();
    uint8_t result = 3;
    TInstallation copy;
    {
        std::lock_guard guard(lock_);
        auto it = installations_.find(userId);
        if (it != installations_.end() && it->second.Online && it->second.Session == session) {
            TInstallation& who = installation(userId, data);
            who.NatType = std::min<uint8_t>(r.At(18).Byte(), 4);
            result = 1;
            copy = who;
        }
    }
    return TWriter()
        .Word(4)
        .Word(0)
        .Byte(result)
        .DWord(copy.OutsideIP)
        .Word(copy.SourcePort)
        .Int64(static_cast<int64_t>(std::time(nullptr)))
        .Byte(static_cast<uint8_t>(serverInt("ReReport", 0)))
        .Word(static_cast<uint16_t>(serverInt("ListVersion", 2)))
        .Word(static_cast<uint16_t>(serverInt("UserIdVersion", 1)))
        .Word(static_cast<uint16_t>(serverInt("LatestVersion", kCurrentVersion)))
        .Word(static_cast<uint16_t>(serverInt("VersionWord", 0)))
        .Word(0)
        .String(config_.ReadString("server", "PackageUrl", ""))
        .String(config_.ReadString("server", "VersionText", ""))
        .Done();
}

void TServersStandin::logout(const TRecvData& data) {
    // Only the matching session marks the user offline. The entry remains, so owner sets still
    // hold it, but peer lists skip it.
    if (data.BodyLength < 12) return;
    TReader r(data.Body, data.BodyLength);
    const uint32_t userId = r.At(4).DWord();
    const uint32_t session = r.DWord();
    std::lock_guard guard(lock_);
    auto it = installations_.find(userId);
    if (it != installations_.end() && it->second.Session == session) it->second.Online = false;
}

TServersStandin::TAnswer TServersStandin::shareReport(const TRecvData& data) {
    // File hashes of 20 bytes each start at offset 17, at most 60 of them: a 77-byte body gives
    // (77-17)/20 = 3. The answer echoes the batch, then gives each file's owner count after the
    // reporter is added.
    if (data.BodyLength < 17) return {};
    TReader r(data.Body, data.BodyLength);
    const uint32_t userId = r.At(4).DWord();
    const uint32_t batch = r.DWord();
    const int32_t files = std::min<int32_t>((data.BodyLength - 17) / 20, 60);
    TWriter w;
    w.Word(14).Word(0).DWord(batch).Byte(1);
    std::lock_guard guard(lock_);
    installation(userId, data);
    r.At(17);
    for (int32_t i = 0; i < files; ++i) {
        auto& owners = owners_[r.Hash()];
        owners.insert(userId);
        w.DWord(static_cast<uint32_t>(owners.size()));
    }
    return w.Done();
}

TServersStandin::TAnswer TServersStandin::findPeers(const TRecvData& data) {
    // The file hash sits at offset 9. The requester, unknown users and offline users are skipped,
    // and so is every owner after kMaxPeers entries. Each entry also carries this server's address
    // and port.
    if (data.BodyLength < 33) return {};
    TReader r(data.Body, data.BodyLength);
    const uint32_t userId = r.At(4).DWord();
    const THash hash = r.At(9).Hash();
    TWriter w;
    w.Word(21).Word(0).Hash(hash).Byte(0);
    std::lock_guard guard(lock_);
    auto& owners = owners_[hash];
    size_t count = 0;
    for (uint32_t owner : owners) {
        auto it = installations_.find(owner);
        if (owner == userId || it == installations_.end() || !it->second.Online || count == kMaxPeers)
            continue;
        const TInstallation& p = it->second;
        w.DWord(p.UserId).DWord(p.OutsideIP).Word(p.SourcePort).DWord(p.PrivateIP).Word(p.PrivatePort);
        w.DWord(0).DWord(address_).Word(port_).Word(p.Version).Byte(p.NatType);
        ++count;
    }
    // Whoever looks for a file is a source of it for the next one.
    if (userId != 0 && installations_.count(userId)) owners.insert(userId);
    return w.Done();
}

TServersStandin::TAnswer TServersStandin::findUrls(const TRecvData& data) {
    // The hash sits at offset 4. Pairs of URL and referrer follow in the order they were reported.
    if (data.BodyLength < 24) return {};
    const THash hash = TReader(data.Body, data.BodyLength).At(4).Hash();
    TWriter w;
    w.Word(23).Word(0).Hash(hash).Byte(0);
    std::lock_guard guard(lock_);
    const auto it = sources_.find(hash);
    const size_t count = it == sources_.end() ? 0 : std::min(it->second.size(), kMaxUrls);
    w.Byte(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i)
        w.String(it->second[i].Url).String(it->second[i].Referrer);
    return w.Done();
}

TServersStandin::TAnswer TServersStandin::findFileByUrl(const TRecvData& data) {
    // An unknown key gets no answer. A known key answers with the key, the size, a zero byte, the
    // file hash and 20 zero bytes.
    if (data.BodyLength < 32) return {};
    const THash key = TReader(data.Body, data.BodyLength).At(4).Hash();
    std::lock_guard guard(lock_);
    const auto it = fileByKey_.find(key);
    if (it == fileByKey_.end()) return {};
    return TWriter()
        .Word(25)
        .Word(0)
        .Hash(key)
        .Int64(it->second.second)
        .Byte(0)
        .Hash(it->second.first)
        .Zeros(20)
        .Done();
}

void TServersStandin::reportUrl(const TRecvData& data) {
    // The file hash sits at 4, the size at 44, the key at 52, and the URL from 73 with its
    // referrer after it. The key's mapping is overwritten on every report, before the duplicate
    // check. Duplicates are judged by URL alone, so the first referrer is kept.
    if (data.BodyLength < 73) return;
    TReader r(data.Body, data.BodyLength);
    const THash hash = r.At(4).Hash();
    const int64_t size = r.At(44).Int64();
    const THash key = r.At(52).Hash();
    TSource source;
    source.Url = r.At(73).String();
    source.Referrer = r.String();
    std::lock_guard guard(lock_);
    fileByKey_[key] = {hash, size};
    auto& list = sources_[hash];
    for (const TSource& known : list)
        if (known.Url == source.Url) return;
    list.push_back(source);
}

void TServersStandin::reportSegmentHashes(const TRecvData& data) {
    // After the hash and size come first, last and count at offsets 32, 36 and 40. The body must
    // hold exactly their hashes: first 0, last 1 needs 44 + 40 = 84 bytes. The latest report sets
    // the count, hashes merge by index, and indices at or past count are ignored.
    if (data.BodyLength < 44) return;
    TReader r(data.Body, data.BodyLength);
    const THash hash = r.At(4).Hash();
    const int64_t size = r.Int64();
    const uint32_t first = r.DWord(), last = r.DWord(), count = r.DWord();
    if (last < first || first >= count || data.BodyLength != 44 + 20 * static_cast<int64_t>(last - first + 1))
        return;
    std::lock_guard guard(lock_);
    TSegments& segments = segments_[{hash, size}];
    segments.Count = count;
    for (uint32_t i = first; i <= last && i < count; ++i)
        segments.Hashes[i] = r.Hash();
}

TServersStandin::TAnswer TServersStandin::getSegmentHashes(const TRecvData& data) {
    // The 44-byte answer header plus 20 bytes a hash must fit kMaxMessage, so at most 511 hashes
    // are answered. A range with any unknown index gets no answer at all.
    if (data.BodyLength < 40) return {};
    TReader r(data.Body, data.BodyLength);
    const THash hash = r.At(4).Hash();
    const int64_t size = r.Int64();
    const uint32_t first = r.DWord(), last = r.DWord();
    if (last < first || 44 + 20 * static_cast<int64_t>(last - first + 1) > kMaxMessage) return {};
    std::lock_guard guard(lock_);
    const auto it = segments_.find({hash, size});
    if (it == segments_.end()) return {};
    TWriter w;
    w.Word(36).Word(2).Hash(hash).Int64(size).DWord(first).DWord(last).DWord(it->second.Count);
    for (uint32_t i = first; i <= last; ++i) {
        const auto h = it->second.Hashes.find(i);
        if (h == it->second.Hashes.end()) return {};  // only whole ranges are answered
        w.Hash(h->second);
    }
    return w.Done();
}

void TServersStandin::relay(const TRecvData& data) {
    // Code 16 needs 307 bytes and 39 needs 51. The target user id sits at offset 4.
    const uint16_t code = static_cast<uint16_t>(data.Body[0] | data.Body[1] << 8);
    if (data.BodyLength < (code == 16 ? 307 : 51)) return;
    const uint32_t target = TReader(data.Body, data.BodyLength).At(4).DWord();
    uint32_t ip = 0;
    uint16_t port = 0;
    {
        // The target's address is copied under the lock so the send happens outside it. Offline or
        // unknown targets get nothing.
        std::lock_guard guard(lock_);
        const auto it = installations_.find(target);
        if (it == installations_.end() || !it->second.Online) return;
        ip = it->second.SourceIP;
        port = it->second.SourcePort;
    }
    // A message aimed at its own sender's address is not sent back to it. Every other message is
    // forwarded byte for byte.
    if (ip == data.PeerIP && port == data.PeerPort) return;
    send(ip, port, TAnswer(data.Body, data.Body + data.BodyLength));
}

}  // namespace sorrel::standin
