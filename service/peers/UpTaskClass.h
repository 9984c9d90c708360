// TUpTask: one upload to a peer, as the task manager keeps it in its upload list: who asked, what is
// served (a shared file, or a running download whose blocks the manager reads), the read-ahead buffer
// of a shared file, and the counters the client's upload view shows.
//
// Failure contract: nothing raises. A shared file that cannot be opened gives an upload without file:
// every block it is asked for goes out as not available (index -1, no data). A block the file no longer
// holds whole is not available either; no block is ever sent longer or shorter than its true length.
//
// Threads: created and served on UDP work threads under the manager's upload-list lock; the idle
// clean-up reads LastActivity on the scheduler thread under the same lock. The upload's own lock
// guards its file position, buffer and counters while blocks are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/SHA1.h"
#include "platform/UniqueFd.h"

namespace sorrel {

// What the client's upload view shows of one upload.
struct TUpTaskInfo {
    std::string FileName;  // the file name part of the path
    int64_t FileSize = 0;
    uint32_t PeerUserId = 0;
    uint8_t NatType = 0;
    int64_t BytesServed = 0;
    uint8_t Kind = 0;
    bool RunningDownload = false;
    int64_t Speed = 0;             // bytes a second since creation; 0 in the first tenth of a second
    int64_t RemainingSeconds = 0;  // 0 while the speed is 0
};

// Sends one raw block datagram through the manager's upload budget; true when it went out or waits.
using TSendRawDatagram =
    std::function<bool(uint32_t ip, uint16_t port, const uint8_t* bytes, int32_t length)>;
// Reads a block into out (room for 1024 bytes): its length, or 0 when it is not available.
using TReadBlockFn = std::function<int32_t(int64_t index, uint8_t* out)>;

// What every block datagram of one upload carries besides the block.
struct TBlockHead {
    TSHA1Digest Hash{};
    uint32_t UserId = 0;
    uint8_t Kind = 0;
};

// Sends each requested block in order as a raw datagram to ip:port; a block the read gives 0 for goes out
// as index -1 with no data. False, after sending the blocks before it, when an index is outside the
// blockCount blocks of the file.
bool ServeBlockList(const std::vector<int32_t>& indices, int64_t blockCount, const TBlockHead& head,
                    const TReadBlockFn& read, uint32_t ip, uint16_t port, const TSendRawDatagram& send);

class TUpTask {
public:
    // An upload idle for longer than this is freed; a new one gets kFirstGraceMs more at first.
    static constexpr uint32_t kIdleMs = 10000;
    static constexpr uint32_t kFirstGraceMs = 20000;

    TUpTask() = default;
    // A shared-file upload opens path for reading (others may still read and write it); a running
    // download's upload opens nothing. readAheadKb: the read-ahead buffer in KB (at least 1).
    TUpTask(bool runningDownload, uint8_t natType, uint32_t peerUserId, const TSHA1Digest& contentHash,
            int64_t fileSize, std::string path, int32_t readAheadKb);
    virtual ~TUpTask() = default;
    TUpTask(const TUpTask&) = delete;
    TUpTask& operator=(const TUpTask&) = delete;

    // ceil(FileSize / 1024).
    int64_t BlockCount() const;
    bool FileOpen() const { return file_.Valid(); }
    // The hash every block datagram carries: for kind 2 the SHA-1 of the served name, else the content hash.
    TSHA1Digest DatagramHash() const;
    // Reads block index of the shared file into out (room for 1024 bytes) through the read-ahead buffer:
    // its true length, or 0 when it is outside the file or cannot be read whole. A block read counts on
    // the upload (bytes served, last activity). The upload's lock is held by the caller.
    int32_t ReadBlock(int64_t index, uint8_t* out);
    // Serves a block request of a shared file to the request's sender, who becomes the upload's peer;
    // false when an index lies outside the file.
    bool ServeBlocks(const std::vector<int32_t>& indices, uint32_t ownUserId, uint32_t peerIp,
                     uint16_t peerPort, const TSendRawDatagram& send);
    // Counts a block of a running download served on this upload.
    void CountServed(int32_t length);
    TUpTaskInfo GetInfo(uint32_t nowTick) const;
    // Reads of the file so far (the read-ahead's cost).
    int64_t FileReads() const { return fileReads_.load(); }

    uint32_t PeerUserId = 0;
    std::atomic<uint32_t> PeerIp{0};  // network byte order
    std::atomic<uint16_t> PeerPort{0};
    uint8_t PeerNatType = 0;
    std::atomic<int64_t> BytesServed{0};
    uint32_t CreateTick = 0;
    std::string FilePath;
    // The name a by-name request asked under (kind 2); empty otherwise.
    std::string RequestedName;
    uint8_t Kind = 0;  // the DownType of the request that created it
    TSHA1Digest ContentHash{};
    int64_t FileSize = 0;
    uint32_t Handle = 0;
    bool RunningDownload = false;  // blocks come from a running download, not a shared file
    // The tick of the last block served; creation + kFirstGraceMs at first.
    std::atomic<uint32_t> LastActivity{0};

    std::mutex Lock;

private:
    TUniqueFd file_;
    std::vector<uint8_t> buffer_;
    int64_t bufferBytes_ = 0;
    int64_t bufferFirst_ = -1;  // the block at the buffer's start; -1 while it is empty
    std::atomic<int64_t> fileReads_{0};
};

}  // namespace sorrel
