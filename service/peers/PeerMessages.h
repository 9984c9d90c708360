// The messages installations exchange about files, the look-ups a download sends to the servers about
// peers, addresses and segment hashes, and the raw block datagram that carries file data: one encoder and
// one decoder for each layout, socket-free.
//
// Every decoder checks the message's minimum length first and every count and length against the bytes
// actually received, in 64-bit arithmetic; a message that does not fit is refused (false), never read
// past its end. IPv4 addresses are kept in network byte order (as sockets give them) and travel so.
// Names are 256-byte short strings of the ANSI code page; strings are command-stream strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SHA1.h"

namespace sorrel {

enum TPeerCommand : uint16_t {
    CMD_QUERY_FILE_RELAYED = 16,
    CMD_QUERY_FILE = 17,
    CMD_QUERY_FILE_REPLY = 18,
    CMD_REQUEST_BLOCKS = 19,
    CMD_FIND_PEERS = 20,
    CMD_FIND_PEERS_REPLY = 21,
    CMD_FIND_URLS = 22,
    CMD_FIND_URLS_REPLY = 23,
    CMD_FIND_FILE_BY_URL = 24,
    CMD_FIND_FILE_BY_URL_REPLY = 25,
    CMD_GET_BITMAP = 31,
    CMD_BITMAP = 32,
    CMD_GET_SEGMENT_HASHES = 35,
    CMD_SEGMENT_HASHES = 36,
    CMD_QUERY_FILE_SHORT = 39,
};

using TBytes = std::vector<uint8_t>;

// The shortest message a handler of this code takes; -1 for a code that is no peer message. Code 27 is
// known (32 bytes) and has no effect.
int32_t PeerCommandMinLength(uint16_t code);
// The command code of a message; 0 when it is shorter than 2 bytes.
uint16_t PeerCommandCode(const uint8_t* message, int64_t length);

// Query states of CMD_QUERY_FILE_REPLY.
enum TQueryState : uint8_t { qsComplete = 0, qsNotFound = 1, qsBusy = 2, qsUploadClosed = 3, qsPartial = 4 };

// 16 (307 bytes, with the name) or, short, 39 (the first 51 bytes).
struct TQueryFileRelayed {
    uint32_t TargetUserId = 0;
    uint32_t SenderUserId = 0;
    uint32_t SenderIp = 0;
    uint16_t SenderPort = 0;
    uint16_t ClientVersion = 0;
    uint8_t NatType = 0;
    uint8_t Relayed = 0;  // byte 21: a message with any other value than 0 is dropped
    TSHA1Digest Hash{};
    int64_t FileSize = 0;
    uint8_t DownType = 0;
    std::string Name;
    bool ReadsToken = false;  // second word kTokenMark: the asker takes a token after the bitmap
};
TBytes EncodeQueryFileRelayed(const TQueryFileRelayed& m, bool shortForm);
bool DecodeQueryFileRelayed(const uint8_t* message, int64_t length, TQueryFileRelayed& m);

// 17, 296 bytes.
struct TQueryFile {
    TSHA1Digest Hash{};
    int64_t FileSize = 0;
    uint32_t SenderUserId = 0;
    uint16_t ClientVersion = 0;
    uint8_t NatType = 0;
    uint8_t DownType = 0;
    std::string Name;
    bool ReadsToken = false;  // second word kTokenMark, as in 16 and 39
};
TBytes EncodeQueryFile(const TQueryFile& m);
bool DecodeQueryFile(const uint8_t* message, int64_t length, TQueryFile& m);

// The answerer's token for the address and port an answer goes to: 8 bytes after everything else,
// marked by the second word. A requester echoes it after its block indices, which shows that it received
// an answer at its own address. A peer that reads the plain layout takes every byte after 294 as a
// bitmap when their count is exactly its (segments + 7) div 8, and otherwise takes the answerer to hold
// everything; so the token goes only where such a reader cannot mistake it:
// - to an asker that marked its query (second word kTokenMark): after the bitmap, in either answer kind;
// - to any other asker, in a complete-copy answer only, padded with one byte first when 8 bytes would be
//   exactly the file's bitmap length; a partial-copy answer to it carries the bitmap alone.
// Earlier builds read the token as the last 8 bytes of a marked answer, so they still find it.
constexpr uint16_t kTokenMark = 1;
constexpr int64_t kTokenBytes = 8;

// 18, 294 bytes and, for a partial copy, the segment bitmap after them (then the token, when marked).
struct TQueryFileReply {
    TSHA1Digest Hash{};
    int64_t FileSize = 0;
    uint32_t UserId = 0;
    uint8_t DownType = 0;
    uint8_t State = qsNotFound;
    std::string Name;
    TBytes Bitmap;                 // the bytes after offset 294, as received (without the token)
    uint64_t Token = 0;            // 0: none
    bool AskerReadsToken = false;  // encoding only: the query was marked
};
// The longest answer the serving side sends.
constexpr int64_t kMaxQueryAnswerBytes = 1400;
TBytes EncodeQueryFileReply(const TQueryFileReply& m);
bool DecodeQueryFileReply(const uint8_t* message, int64_t length, TQueryFileReply& m);

// 19, 293 bytes and 4 per block (at most 255 blocks; none asks the peer to stop serving), then the
// answerer's token when one is known (8 bytes).
struct TRequestBlocks {
    TSHA1Digest Hash{};
    uint32_t SenderUserId = 0;
    uint8_t NatType = 0;
    uint8_t DownType = 0;
    std::string Name;
    std::vector<int32_t> Blocks;
    uint64_t Token = 0;  // 0: none
};
TBytes EncodeRequestBlocks(const TRequestBlocks& m);
// The same into `out`, whose buffer is kept: a peer's requests reuse one.
void EncodeRequestBlocksInto(const TRequestBlocks& m, TBytes& out);
bool DecodeRequestBlocks(const uint8_t* message, int64_t length, TRequestBlocks& m);

// 20 to a server of group 1, 33 bytes.
struct TFindPeers {
    uint32_t UserId = 0;
    uint8_t NatType = 0;
    TSHA1Digest Hash{};
    uint32_t Session = 0;
};
TBytes EncodeFindPeers(const TFindPeers& m);
bool DecodeFindPeers(const uint8_t* message, int64_t length, TFindPeers& m);

struct TPeerEntry {
    uint32_t UserId = 0;
    uint32_t OutsideIp = 0;
    uint16_t OutsidePort = 0;
    uint32_t LocalIp = 0;
    uint16_t LocalPort = 0;
    uint32_t RelayIp = 0;
    uint16_t RelayPort = 0;
    uint16_t ClientVersion = 0;
    uint8_t NatType = 0;
};
// 21: the entries up to the end or to the first entry that names no peer, names the receiver itself, has
// a NAT type above 4 or no outside address or port.
struct TFindPeersReply {
    TSHA1Digest Hash{};
    std::vector<TPeerEntry> Peers;
};
TBytes EncodeFindPeersReply(const TFindPeersReply& m);
bool DecodeFindPeersReply(const uint8_t* message, int64_t length, uint32_t ownUserId, TFindPeersReply& m);

// 22 to a server of group 3, 24 bytes; 23 answers with address and referrer pairs (a count above 100
// yields none).
TBytes EncodeFindUrls(const TSHA1Digest& hash);
struct TFindUrlsReply {
    TSHA1Digest Hash{};
    std::vector<std::pair<std::string, std::string>> Urls;  // address, referrer
};
TBytes EncodeFindUrlsReply(const TFindUrlsReply& m);
bool DecodeFindUrlsReply(const uint8_t* message, int64_t length, TFindUrlsReply& m);

// 24 to a server of group 2, 32 bytes; 25 answers, 73 bytes.
struct TFindFileByUrl {
    TSHA1Digest Key{};
    int64_t FileSize = 0;
    TSHA1Digest ContentHash{};  // the answer only
};
TBytes EncodeFindFileByUrl(const TFindFileByUrl& m);
TBytes EncodeFindFileByUrlReply(const TFindFileByUrl& m);
bool DecodeFindFileByUrlReply(const uint8_t* message, int64_t length, TFindFileByUrl& m);

// 31, 28 bytes; 32 answers with the segment bitmap.
struct TBitmapMessage {
    uint32_t UserId = 0;
    TSHA1Digest Hash{};
    TBytes Bitmap;
};
TBytes EncodeGetBitmap(uint32_t userId, const TSHA1Digest& hash);
bool DecodeGetBitmap(const uint8_t* message, int64_t length, TBitmapMessage& m);
TBytes EncodeBitmap(const TBitmapMessage& m);
// The whole bitmap must be in the message (the receiver then compares its length with its segments).
bool DecodeBitmap(const uint8_t* message, int64_t length, TBitmapMessage& m);

// 35 to a server of group 5, 40 bytes; 36 answers with the hashes of first to last.
struct TSegmentHashes {
    TSHA1Digest Hash{};
    int64_t FileSize = 0;
    uint32_t First = 0;
    uint32_t Last = 0;
    uint32_t Segments = 0;            // the answer only
    std::vector<TSHA1Digest> Hashes;  // the answer only
};
TBytes EncodeGetSegmentHashes(const TSegmentHashes& m);
TBytes EncodeSegmentHashes(const TSegmentHashes& m);
// first ≤ last < segments, and exactly 44 + 20 × (last − first + 1) bytes.
bool DecodeSegmentHashes(const uint8_t* message, int64_t length, TSegmentHashes& m);

// The raw block datagram: type 2, the CRC-32 of the rest, then the block.
struct TBlockDatagram {
    TSHA1Digest Hash{};  // for a kind-2 upload the SHA-1 of the served name text
    uint32_t UserId = 0;
    uint8_t Kind = 0;
    int32_t Index = -1;  // -1: not available
    TBytes Data;         // at most 1024 bytes
};
constexpr int32_t kBlockDataMax = 1024;
constexpr int32_t kBlockDatagramHead = 36;
// The whole datagram (36 + L bytes); empty when the data is longer than a block.
TBytes EncodeBlockDatagram(const TBlockDatagram& m);
// The payload after the transport's 5-byte head (type and CRC, already checked).
bool DecodeBlockPayload(const uint8_t* payload, int64_t length, TBlockDatagram& m);
// The true length of a block of a file: 1024, or the tail for the last block; 0 past the end.
int32_t BlockLengthOf(int64_t fileSize, int64_t index);

}  // namespace sorrel
