// TCalcBrenmoorHashThread: hashes one local file on a thread of its own, either the way the system names
// files (the content hash with its segment digests, mode 1) or as the plain SHA-1 of the whole file (any
// other mode); the fast hash is computed in both modes.
//
// Threads: the owner creates it, sets OnTerminate and calls Start. Progress and Finished may be read from
// any thread at any time; the results (Digest, SegmentDigests, Result...) only after OnTerminate has run
// (it runs on the hash thread, after the results are written). Cancel may be called from any thread.
// Destroying the object cancels the hash and waits for the thread, so the thread never outlives it; the
// wait is short because the hash checks the cancel flag between reads.
//
// Failure contract: a file that cannot be read ends with Result false, the digest all zero and no
// segment digests; nothing raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/SHA1.h"
#include "common/ThreadEventClass.h"

namespace sorrel {

class TCalcBrenmoorHashThread {
public:
    static constexpr int32_t kModeSegmented = 1;
    static constexpr int32_t kModeWholeFile = 0;

    TCalcBrenmoorHashThread(std::string fileName, bool noPause, int32_t mode);
    ~TCalcBrenmoorHashThread();
    TCalcBrenmoorHashThread(const TCalcBrenmoorHashThread&) = delete;
    TCalcBrenmoorHashThread& operator=(const TCalcBrenmoorHashThread&) = delete;

    // Assigned before Start; runs on the hash thread once the results are in.
    std::function<void(TCalcBrenmoorHashThread& sender)> OnTerminate;

    // False when already started.
    bool Start();
    void Cancel() { cancel_.store(true, std::memory_order_release); }
    bool Cancelled() const { return cancel_.load(std::memory_order_acquire); }
    bool Finished() const { return thread_.Finished(); }
    // Percent of the file hashed so far.
    int32_t Progress() const { return progress_.load(std::memory_order_relaxed); }
    void WaitFor() { thread_.WaitFor(); }

    const std::string& FileName() const { return fileName_; }
    int32_t Mode() const { return mode_; }
    bool NoPause() const { return noPause_; }
    // Results (after OnTerminate).
    const TSHA1Digest& Digest() const { return digest_; }
    const TSHA1Digest& FastHash() const { return fastHash_; }
    int64_t FileSize() const { return fileSize_; }
    int32_t SegmentCount() const { return segmentCount_; }
    const std::vector<TSHA1Digest>& SegmentDigests() const { return segmentDigests_; }
    bool Result() const { return result_; }
    uint32_t ElapsedMs() const { return elapsedMs_; }

private:
    void run();

    const std::string fileName_;
    const bool noPause_;
    const int32_t mode_;
    std::atomic<bool> cancel_{false};
    std::atomic<int32_t> progress_{0};
    TSHA1Digest digest_{};
    TSHA1Digest fastHash_{};
    int64_t fileSize_ = 0;
    int32_t segmentCount_ = 0;
    std::vector<TSHA1Digest> segmentDigests_;
    bool result_ = false;
    uint32_t elapsedMs_ = 0;
    // Last: joined first, while the fields above still exist.
    TThreadEvent thread_;
};

}  // namespace sorrel
