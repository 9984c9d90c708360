/*
 * Builds and parses the binary messages exchanged with peers and the tracker. Every message except
 * the block datagram starts with a little-endian 16-bit command code and a second 16-bit field,
 * often the token mark, followed by fields at fixed offsets. Encoders append fields through the
 * chaining TWriter. Decoders first check the code and minimum length, with hasCode or
 * PeerCommandMinLength, and then read at fixed offsets through the unchecked TReader. Names are
 * converted with Utf8ToAnsi and padded into a 256-byte field. The block datagram instead carries a
 * marker byte and a CRC32 over everything after its first five bytes.
 */
#include "service/peers/PeerMessages.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Encrypt.h"
#include "common/TaskIndexFile.h"
#include "platform/CodePage.h"

namespace sorrel {
namespace {

// One length byte plus 255 text bytes. This is why each name-ending message has its minimum
// length: QueryFile's name starts at 40, so the message needs 296 bytes.
constexpr int kNameField = 256;
// 4 user id + 4 outside ip + 2 port + 4 local ip + 2 port + 4 zero bytes + 4 relay ip + 2 port + 2
// version + 1 NAT type = 29.
constexpr int kPeerEntrySize = 29;
// The encoder writes at most this many pairs, and the decoder ignores a reply whose count is
// larger.
constexpr int kMaxUrls = 100;

// A GBK (or other double-byte code page) text cut to at most max bytes without splitting a character.
std::string cutAnsi(const std::string& bytes, size_t max) {
    // A byte in 0x81..0xFE that has a follower counts as a two-byte character. With max 3 and text
    // "a" plus two such characters, i goes 0, 1, 3, then stops because 5 > 3, keeping 3 bytes. A
    // lead byte at the very end counts as one byte.
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        const size_t step = b >= 0x81 && b <= 0xFE && i + 1 < bytes.size() ? 2 : 1;
        if (i + step > max) break;
        i += step;
    }
    return bytes.substr(0, i);
}

// Starts every message with the command code and second field, then appends little-endian fields
// in call order.
class TWriter {
public:
    // Writes into `reuse` (emptied first): a message built again and again keeps its buffer.
    explicit TWriter(uint16_t code, uint16_t second = 0, TBytes reuse = {}) : bytes_(std::move(reuse)) {
        // The reused buffer may still hold a previous message, so it is cleared before the header
        // is written.
        bytes_.clear();
        U16(code);
        U16(second);
    }
    TWriter& U8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    TWriter& U16(uint16_t v) { return le(v, 2); }
    TWriter& U32(uint32_t v) { return le(v, 4); }
    TWriter& I64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
    TWriter& U64(uint64_t v) { return le(v, 8); }
    // Copies the four bytes as held in memory, without swapping, so an address already in network
    // order goes out unchanged. TReader::Ip reads it back the same way.
    TWriter& Ip(uint32_t networkOrder) {
        uint8_t b[4];
        std::memcpy(b, &networkOrder, 4);
        bytes_.insert(bytes_.end(), b, b + 4);
        return *this;
    }
    TWriter& Hash(const TSHA1Digest& h) {
        bytes_.insert(bytes_.end(), h.begin(), h.end());
        return *this;
    }
    // Always adds 256 bytes. A 10-byte text gives 1 length byte, 10 text bytes and 245 zero bytes.
    TWriter& Name(const std::string& utf8) {
        const std::string ansi = cutAnsi(Utf8ToAnsi(utf8), kNameField - 1);
        U8(static_cast<uint8_t>(ansi.size()));
        bytes_.insert(bytes_.end(), ansi.begin(), ansi.end());
        bytes_.resize(bytes_.size() + (kNameField - 1 - ansi.size()), 0);
        return *this;
    }
    // The text is cut to 65535 bytes so its length fits the 16-bit prefix.
    TWriter& String(const std::string& utf8) {
        const std::string ansi = cutAnsi(Utf8ToAnsi(utf8), 0xFFFF);
        U16(static_cast<uint16_t>(ansi.size()));
        bytes_.insert(bytes_.end(), ansi.begin(), ansi.end());
        return *this;
    }
    TWriter& Bytes(const TBytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    TWriter& Zeros(size_t n) {
        bytes_.resize(bytes_.size() + n, 0);
        return *this;
    }
    // Moves the buffer out, so call it once per message.
    TBytes Take() { return std::move(bytes_); }

private:
    // Grows the buffer by `width` bytes and has PutLE fill them, lowest byte first.
    TWriter& le(uint64_t v, int width) {
        const size_t at = bytes_.size();
        bytes_.resize(at + size_t(width));
        PutLE(bytes_.data() + at, v, width);
        return *this;
    }
    TBytes bytes_;
};

// Fixed-offset reads of a message whose length the caller has checked.
struct TReader {
    const uint8_t* m;
    uint8_t U8(int64_t at) const { return m[at]; }
    uint16_t U16(int64_t at) const { return static_cast<uint16_t>(GetLE(m + at, 2)); }
    uint32_t U32(int64_t at) const { return static_cast<uint32_t>(GetLE(m + at, 4)); }
    int64_t I64(int64_t at) const { return static_cast<int64_t>(GetLE(m + at, 8)); }
    uint64_t U64(int64_t at) const { return GetLE(m + at, 8); }
    uint32_t Ip(int64_t at) const {
        uint32_t v = 0;
        std::memcpy(&v, m + at, 4);
        return v;
    }
    TSHA1Digest Hash(int64_t at) const {
        TSHA1Digest h;
        std::copy_n(m + at, 20, h.begin());
        return h;
    }
    // The length byte is at most 255, so the read stays inside the 256-byte name field.
    std::string Name(int64_t at) const {
        return AnsiToUtf8(std::string(reinterpret_cast<const char*>(m + at + 1), m[at]));
    }
};

// Fails on a null message, on a length below `minimum`, or on a different code. A message shorter
// than two bytes reads as code 0.
bool hasCode(const uint8_t* message, int64_t length, uint16_t code, int64_t minimum) {
    return message != nullptr && length >= minimum && PeerCommandCode(message, length) == code;
}

}  // namespace

// Gives the smallest whole-message length each decoder accepts. Codes not listed give -1.
int32_t PeerCommandMinLength(uint16_t code) {
    switch (code) {
        case CMD_QUERY_FILE_RELAYED:
            return 307;
        case CMD_QUERY_FILE_SHORT:
            return 51;
        case CMD_QUERY_FILE:
            return 296;
        case CMD_QUERY_FILE_REPLY:
            return 294;
        case CMD_REQUEST_BLOCKS:
            return 293;
        case CMD_FIND_PEERS_REPLY:
            return 25;
        case CMD_FIND_URLS_REPLY:
            return 26;
        case CMD_FIND_FILE_BY_URL_REPLY:
            return 73;
        case 27:
            return 32;
        case CMD_GET_BITMAP:
            return 28;
        case CMD_BITMAP:
            return 32;
        case CMD_SEGMENT_HASHES:
            return 44;
        default:
            return -1;
    }
}

// Reads the first two bytes little-endian and gives 0 for a null message or one shorter than two
// bytes.
uint16_t PeerCommandCode(const uint8_t* message, int64_t length) {
    return message != nullptr && length >= 2 ? static_cast<uint16_t>(GetLE(message, 2)) : 0;
}

// Offsets: target 4, sender 8, ip 12, port 16, version 18, NAT type 20, relayed 21, hash 22, size
// 42, down type 50. The short form ends there at 51 bytes, and the long form adds the name at 51.
TBytes EncodeQueryFileRelayed(const TQueryFileRelayed& m, bool shortForm) {
    TWriter w(shortForm ? CMD_QUERY_FILE_SHORT : CMD_QUERY_FILE_RELAYED, m.ReadsToken ? kTokenMark : 0);
    w.U32(m.TargetUserId).U32(m.SenderUserId).Ip(m.SenderIp).U16(m.SenderPort).U16(m.ClientVersion);
    w.U8(m.NatType).U8(m.Relayed).Hash(m.Hash).I64(m.FileSize).U8(m.DownType);
    if (!shortForm) w.Name(m.Name);
    return w.Take();
}

// All fields are filled before the result is decided, so a false return caused by a nonzero
// Relayed still leaves `m` populated.
bool DecodeQueryFileRelayed(const uint8_t* message, int64_t length, TQueryFileRelayed& m) {
    const uint16_t code = PeerCommandCode(message, length);
    if (code != CMD_QUERY_FILE_RELAYED && code != CMD_QUERY_FILE_SHORT) return false;
    if (length < PeerCommandMinLength(code)) return false;
    const TReader r{message};
    m.TargetUserId = r.U32(4), m.SenderUserId = r.U32(8), m.SenderIp = r.Ip(12), m.SenderPort = r.U16(16);
    m.ClientVersion = r.U16(18), m.NatType = r.U8(20), m.Relayed = r.U8(21), m.Hash = r.Hash(22);
    m.FileSize = r.I64(42), m.DownType = r.U8(50);
    m.Name = code == CMD_QUERY_FILE_RELAYED ? r.Name(51) : std::string();
    m.ReadsToken = r.U16(2) == kTokenMark;
    return m.Relayed == 0;
}

TBytes EncodeQueryFile(const TQueryFile& m) {
    TWriter w(CMD_QUERY_FILE, m.ReadsToken ? kTokenMark : 0);
    w.Hash(m.Hash).I64(m.FileSize).U32(m.SenderUserId).U16(m.ClientVersion).U8(m.NatType).U8(m.DownType);
    return w.Name(m.Name).Take();
}

// Offsets: hash 4, size 24, sender 32, version 36, NAT type 38, down type 39, name 40 to 296.
bool DecodeQueryFile(const uint8_t* message, int64_t length, TQueryFile& m) {
    if (!hasCode(message, length, CMD_QUERY_FILE, 296)) return false;
    const TReader r{message};
    m.Hash = r.Hash(4), m.FileSize = r.I64(24), m.SenderUserId = r.U32(32), m.ClientVersion = r.U16(36);
    m.NatType = r.U8(38), m.DownType = r.U8(39), m.Name = r.Name(40);
    m.ReadsToken = r.U16(2) == kTokenMark;
    return true;
}

TBytes EncodeQueryFileReply(const TQueryFileReply& m) {
    // A token is sent only when there is one, and only if the asker reads tokens or the file is
    // complete.
    const bool withToken = m.Token != 0 && (m.AskerReadsToken || m.State == qsComplete);
    // Eight bytes that are exactly the file's bitmap length would be read as its bitmap.
    TFileLayout layout;
    // When ForSize fails, no pad byte is written.
    const bool pad = withToken && !m.AskerReadsToken && TFileLayout::ForSize(m.FileSize, layout) &&
                     layout.SegmentBitmapBytes() == kTokenBytes;
    TWriter w(CMD_QUERY_FILE_REPLY, withToken ? kTokenMark : 0);
    w.Hash(m.Hash).I64(m.FileSize).U32(m.UserId).U8(m.DownType).U8(m.State).Name(m.Name);
    // Only a partial file carries a bitmap, and it begins right after the name at 294. The pad
    // byte sits between the bitmap and the token.
    if (m.State == qsPartial) w.Bytes(m.Bitmap);
    if (pad) w.U8(0);
    if (withToken) w.U64(m.Token);
    return w.Take();
}

// The bitmap is everything from 294 to the end, minus a trailing token when the mark is set and
// the message is long enough. Fields are filled even when a zero UserId makes the result false.
bool DecodeQueryFileReply(const uint8_t* message, int64_t length, TQueryFileReply& m) {
    if (!hasCode(message, length, CMD_QUERY_FILE_REPLY, 294)) return false;
    const TReader r{message};
    m.Hash = r.Hash(4), m.FileSize = r.I64(24), m.UserId = r.U32(32), m.DownType = r.U8(36);
    m.State = r.U8(37), m.Name = r.Name(38);
    int64_t end = length;
    m.Token = 0;
    if (r.U16(2) == kTokenMark && length >= 294 + kTokenBytes) {
        end = length - kTokenBytes;
        m.Token = r.U64(end);
    }
    m.Bitmap.assign(message + 294, message + end);
    return m.UserId != 0;
}

// The block count is one byte, so at most 255 blocks go out. `out` is moved into the writer and
// back, so repeated requests reuse its storage. The second header field stays 0, and the decoder
// detects a token only by the bytes left after the blocks.
void EncodeRequestBlocksInto(const TRequestBlocks& m, TBytes& out) {
    const size_t count = std::min<size_t>(m.Blocks.size(), 255);
    out.reserve(293 + 4 * count + size_t(kTokenBytes));
    TWriter w(CMD_REQUEST_BLOCKS, 0, std::move(out));
    // Offsets: hash 4, sender 24, six zero bytes 28..33, NAT type 34, down type 35, count 36, name
    // 37 to 293, then the blocks.
    w.Hash(m.Hash).U32(m.SenderUserId).U32(0).U16(0).U8(m.NatType).U8(m.DownType);
    w.U8(static_cast<uint8_t>(count)).Name(m.Name);
    for (size_t i = 0; i < count; ++i)
        w.U32(static_cast<uint32_t>(m.Blocks[i]));
    if (m.Token != 0) w.U64(m.Token);
    out = w.Take();
}

TBytes EncodeRequestBlocks(const TRequestBlocks& m) {
    TBytes out;
    EncodeRequestBlocksInto(m, out);
    return out;
}

bool DecodeRequestBlocks(const uint8_t* message, int64_t length, TRequestBlocks& m) {
    if (!hasCode(message, length, CMD_REQUEST_BLOCKS, 293)) return false;
    const TReader r{message};
    m.Hash = r.Hash(4), m.SenderUserId = r.U32(24), m.NatType = r.U8(34), m.DownType = r.U8(35);
    const int64_t count = r.U8(36);
    // The count is checked before any block is read. With count 3 the blocks end at 305, and a
    // token is read only if at least kTokenBytes follow.
    if (293 + 4 * count > length) return false;
    m.Name = r.Name(37);
    m.Blocks.clear();
    m.Blocks.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i)
        m.Blocks.push_back(static_cast<int32_t>(r.U32(293 + 4 * i)));
    const int64_t tokenAt = 293 + 4 * count;
    m.Token = tokenAt + kTokenBytes <= length ? r.U64(tokenAt) : 0;
    return true;
}

TBytes EncodeFindPeers(const TFindPeers& m) {
    // Offsets: user 4, NAT type 8, hash 9, session 29, giving 33 bytes.
    return TWriter(CMD_FIND_PEERS).U32(m.UserId).U8(m.NatType).Hash(m.Hash).U32(m.Session).Take();
}

bool DecodeFindPeers(const uint8_t* message, int64_t length, TFindPeers& m) {
    if (!hasCode(message, length, CMD_FIND_PEERS, 33)) return false;
    const TReader r{message};
    m.UserId = r.U32(4), m.NatType = r.U8(8), m.Hash = r.Hash(9), m.Session = r.U32(29);
    return true;
}

TBytes EncodeFindPeersReply(const TFindPeersReply& m) {
    TWriter w(CMD_FIND_PEERS_REPLY);
    // The byte at 24 is a zero, and peer entries start at 25.
    w.Hash(m.Hash).U8(0);
    for (const TPeerEntry& p : m.Peers) {
        w.U32(p.UserId).Ip(p.OutsideIp).U16(p.OutsidePort).Ip(p.LocalIp).U16(p.LocalPort).U32(0);
        w.Ip(p.RelayIp).U16(p.RelayPort).U16(p.ClientVersion).U8(p.NatType);
    }
    return w.Take();
}

bool DecodeFindPeersReply(const uint8_t* message, int64_t length, uint32_t ownUserId, TFindPeersReply& m) {
    if (!hasCode(message, length, CMD_FIND_PEERS_REPLY, 25)) return false;
    const TReader r{message};
    m.Hash = r.Hash(4);
    m.Peers.clear();
    // A trailing piece shorter than one entry is ignored.
    for (int64_t at = 25; at + kPeerEntrySize <= length; at += kPeerEntrySize) {
        TPeerEntry p;
        p.UserId = r.U32(at), p.OutsideIp = r.Ip(at + 4), p.OutsidePort = r.U16(at + 8);
        p.LocalIp = r.Ip(at + 10), p.LocalPort = r.U16(at + 14), p.RelayIp = r.Ip(at + 20);
        p.RelayPort = r.U16(at + 24), p.ClientVersion = r.U16(at + 26), p.NatType = r.U8(at + 28);
        // The first invalid entry (a zero or own id, a NAT type above 4, or a zero outside address
        // or port) ends the list, and entries after it are dropped. An empty list still returns
        // true.
        if (p.UserId == 0 || p.UserId == ownUserId || p.NatType > 4 || p.OutsideIp == 0 || p.OutsidePort == 0)
            break;
        m.Peers.push_back(p);
    }
    return true;
}

TBytes EncodeFindUrls(const TSHA1Digest& hash) {
    return TWriter(CMD_FIND_URLS).Hash(hash).Take();
}

TBytes EncodeFindUrlsReply(const TFindUrlsReply& m) {
    TWriter w(CMD_FIND_URLS_REPLY);
    const size_t count = std::min<size_t>(m.Urls.size(), kMaxUrls);
    // Hash, a zero byte at 24, the pair count at 25, then each pair as two length-prefixed strings
    // from 26.
    w.Hash(m.Hash).U8(0).U8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i)
        w.String(m.Urls[i].first).String(m.Urls[i].second);
    return w.Take();
}

bool DecodeFindUrlsReply(const uint8_t* message, int64_t length, TFindUrlsReply& m) {
    if (!hasCode(message, length, CMD_FIND_URLS_REPLY, 26)) return false;
    const TReader r{message};
    m.Hash = r.Hash(4);
    m.Urls.clear();
    const int count = r.U8(25);
    // An oversized count gives true with an empty list.
    if (count > kMaxUrls) return true;
    int64_t at = 26;
    const auto text = [&](std::string& out) {
        // Both the 2-byte length and the text it announces are checked against the message length
        // before anything is read.
        if (at + 2 > length) return false;
        const int64_t n = r.U16(at);
        if (at + 2 + n > length) return false;
        out = AnsiToUtf8(std::string(reinterpret_cast<const char*>(message + at + 2), size_t(n)));
        at += 2 + n;
        return true;
    };
    for (int i = 0; i < count; ++i) {
        std::pair<std::string, std::string> url;
        if (!text(url.first) || !text(url.second)) break;  // a cut answer keeps its whole pairs
        m.Urls.push_back(std::move(url));
    }
    return true;
}

TBytes EncodeFindFileByUrl(const TFindFileByUrl& m) {
    return TWriter(CMD_FIND_FILE_BY_URL, 2).Hash(m.Key).I64(m.FileSize).Take();
}

TBytes EncodeFindFileByUrlReply(const TFindFileByUrl& m) {
    // Key 4, size 24, a zero byte at 32, content hash 33, then 20 zero bytes, giving 73 bytes.
    return TWriter(CMD_FIND_FILE_BY_URL_REPLY)
        .Hash(m.Key)
        .I64(m.FileSize)
        .U8(0)
        .Hash(m.ContentHash)
        .Zeros(20)
        .Take();
}

bool DecodeFindFileByUrlReply(const uint8_t* message, int64_t length, TFindFileByUrl& m) {
    if (!hasCode(message, length, CMD_FIND_FILE_BY_URL_REPLY, 73)) return false;
    const TReader r{message};
    m.Key = r.Hash(4), m.FileSize = r.I64(24), m.ContentHash = r.Hash(33);
    return true;
}

TBytes EncodeGetBitmap(uint32_t userId, const TSHA1Digest& hash) {
    // User at 4 and hash at 8, giving 28 bytes.
    return TWriter(CMD_GET_BITMAP).U32(userId).Hash(hash).Take();
}

bool DecodeGetBitmap(const uint8_t* message, int64_t length, TBitmapMessage& m) {
    if (!hasCode(message, length, CMD_GET_BITMAP, 28)) return false;
    const TReader r{message};
    m.UserId = r.U32(4), m.Hash = r.Hash(8);
    m.Bitmap.clear();
    return true;
}

TBytes EncodeBitmap(const TBitmapMessage& m) {
    TWriter w(CMD_BITMAP);
    // User 4, hash 8, four zero bytes at 28, bitmap length at 32, bitmap from 36.
    w.U32(m.UserId).Hash(m.Hash).U32(0).U32(static_cast<uint32_t>(m.Bitmap.size())).Bytes(m.Bitmap);
    return w.Take();
}

bool DecodeBitmap(const uint8_t* message, int64_t length, TBitmapMessage& m) {
    if (!hasCode(message, length, CMD_BITMAP, 32)) return false;
    const TReader r{message};
    // The 32-byte minimum does not cover the length field at 32..35, so this separate check is
    // needed.
    if (length < 36) return false;
    const int64_t bitmapLength = r.U32(32);
    if (36 + bitmapLength > length) return false;
    m.UserId = r.U32(4), m.Hash = r.Hash(8);
    m.Bitmap.assign(message + 36, message + 36 + bitmapLength);
    return true;
}

TBytes EncodeGetSegmentHashes(const TSegmentHashes& m) {
    return TWriter(CMD_GET_SEGMENT_HASHES, 2).Hash(m.Hash).I64(m.FileSize).U32(m.First).U32(m.Last).Take();
}

TBytes EncodeSegmentHashes(const TSegmentHashes& m) {
    TWriter w(CMD_SEGMENT_HASHES);
    // Hash 4, size 24, first 32, last 36, segment count 40, hashes from 44. The hashes are written
    // as given, but the decoder accepts only exactly last - first + 1 of them.
    w.Hash(m.Hash).I64(m.FileSize).U32(m.First).U32(m.Last).U32(m.Segments);
    for (const TSHA1Digest& h : m.Hashes)
        w.Hash(h);
    return w.Take();
}

bool DecodeSegmentHashes(const uint8_t* message, int64_t length, TSegmentHashes& m) {
    if (!hasCode(message, length, CMD_SEGMENT_HASHES, 44)) return false;
    const TReader r{message};
    const uint32_t first = r.U32(32), last = r.U32(36), segments = r.U32(40);
    if (first > last || last >= segments) return false;
    // Computed in 64 bits. With first 2, last 4 and 10 segments, count is 3, so the length must be
    // exactly 44 + 60 = 104.
    const int64_t count = int64_t(last) - first + 1;
    if (length != 44 + 20 * count) return false;
    m.Hash = r.Hash(4), m.FileSize = r.I64(24), m.First = first, m.Last = last, m.Segments = segments;
    m.Hashes.clear();
    for (int64_t i = 0; i < count; ++i)
        m.Hashes.push_back(r.Hash(44 + 20 * i));
    return true;
}

TBytes EncodeBlockDatagram(const TBlockDatagram& m) {
    // Data above kBlockDataMax gives an empty result.
    if (m.Data.size() > size_t(kBlockDataMax)) return {};
    // Byte 0 is the marker, and bytes 1..4 stay zero until the CRC is known. After them come hash
    // 5, user 25, kind 29, index 30, data length 34, then the data.
    TBytes d(5);
    d[0] = 2;
    d.insert(d.end(), m.Hash.begin(), m.Hash.end());
    uint8_t field[4];
    PutLE(field, m.UserId, 4);
    d.insert(d.end(), field, field + 4);
    d.push_back(m.Kind);
    PutLE(field, static_cast<uint32_t>(m.Index), 4);
    d.insert(d.end(), field, field + 4);
    PutLE(field, m.Data.size(), 2);
    d.insert(d.end(), field, field + 2);
    d.insert(d.end(), m.Data.begin(), m.Data.end());
    // The CRC covers everything from byte 5 to the end, so it must be computed last.
    PutLE(d.data() + 1, CalcCRC32(d.data() + 5, static_cast<int>(d.size() - 5)), 4);
    return d;
}

bool DecodeBlockPayload(const uint8_t* payload, int64_t length, TBlockDatagram& m) {
    // The payload is the datagram without its marker and CRC bytes, so every offset is 5 lower
    // than in the encoder. The length written at 34 is read here at 29, and no CRC is checked.
    constexpr int64_t kHead = kBlockDatagramHead - 5;
    if (payload == nullptr || length < kHead) return false;
    const TReader r{payload};
    const int64_t dataLength = r.U16(29);
    if (dataLength > kBlockDataMax || kHead + dataLength > length) return false;
    m.Hash = r.Hash(0), m.UserId = r.U32(20), m.Kind = r.U8(24);
    m.Index = static_cast<int32_t>(r.U32(25));
    m.Data.assign(payload + kHead, payload + kHead + dataLength);
    return true;
}

int32_t BlockLengthOf(int64_t fileSize, int64_t index) {
    // The index is checked against the size before it is multiplied, so a huge one cannot overflow.
    if (index < 0 || fileSize <= 0 || index > fileSize / kBlockDataMax) return 0;
    const int64_t offset = index * kBlockDataMax;
    // Catches an index equal to the block count when the size is an exact multiple, because the
    // offset then lands on the end. Index 2 of a 2.5-block file gets the half block that is left.
    if (offset >= fileSize) return 0;
    return static_cast<int32_t>(std::min<int64_t>(kBlockDataMax, fileSize - offset));
}

}  // namespace sorrel
