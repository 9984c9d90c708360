// TUpTask: one upload to a peer, as the task manager keeps it in its upload list. This is the record
// the manager needs (who, what, when last active); serving blocks builds on it.
//
// Threads: created and served on UDP work threads under the manager's upload-list lock; the idle
// clean-up reads LastActivity on the scheduler thread under the same lock. The upload's own lock
// guards its file position, buffer and counters while blocks are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/SHA1.h"

namespace sorrel {

class TUpTask {
public:
    // An upload idle for longer than this is freed; a new one gets kFirstGraceMs more at first.
    static constexpr uint32_t kIdleMs = 10000;
    static constexpr uint32_t kFirstGraceMs = 20000;

    TUpTask() = default;
    virtual ~TUpTask() = default;
    TUpTask(const TUpTask&) = delete;
    TUpTask& operator=(const TUpTask&) = delete;

    uint32_t PeerUserId = 0;
    std::atomic<uint32_t> PeerIp{0};  // network byte order
    std::atomic<uint16_t> PeerPort{0};
    uint8_t PeerNatType = 0;
    std::atomic<int64_t> BytesServed{0};
    uint32_t CreateTick = 0;
    std::string FilePath;
    uint8_t Kind = 0;  // the DownType of the request that created it
    TSHA1Digest ContentHash{};
    int64_t FileSize = 0;
    uint32_t Handle = 0;
    bool RunningDownload = false;  // blocks come from a running download, not a shared file
    // The tick of the last block served; creation + kFirstGraceMs at first.
    std::atomic<uint32_t> LastActivity{0};

    std::mutex Lock;
};

}  // namespace sorrel
