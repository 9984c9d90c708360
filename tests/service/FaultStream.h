// A data stream in memory whose writes can be cut short, fail with a chosen error, or be held at a
// gate, for tests of code that must never report unwritten data as written.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "service/storage/DataStream.h"

namespace sorrel::test {

class TFaultStream : public TDataStream {
public:
    explicit TFaultStream(int64_t size) : bytes_(size_t(size), 0) {}

    // Each write takes at most this many bytes (0: no cap).
    void SetShortWrites(size_t maxBytes) {
        std::lock_guard g(lock_);
        shortWrites_ = maxBytes;
    }
    // Writes that touch [from, to) fail with error; error 0 returns a zero count (no space, no errno).
    void FailRange(int64_t from, int64_t to, int error) {
        std::lock_guard g(lock_);
        failFrom_ = from;
        failTo_ = to;
        failError_ = error;
    }
    void Heal() { FailRange(0, 0, 0); }
    // Holds every write until Open() is called; Entered() tells whether a write is waiting.
    void CloseGate() {
        std::lock_guard g(lock_);
        gateClosed_ = true;
    }
    void OpenGate() {
        {
            std::lock_guard g(lock_);
            gateClosed_ = false;
        }
        changed_.notify_all();
    }
    void WaitEntered() {
        std::unique_lock g(lock_);
        changed_.wait(g, [&] { return entered_; });
    }

    int64_t PRead(void* buffer, size_t count, int64_t position) override {
        std::lock_guard g(lock_);
        if (position >= int64_t(bytes_.size())) return 0;
        count = std::min(count, bytes_.size() - size_t(position));
        std::memcpy(buffer, bytes_.data() + position, count);
        return int64_t(count);
    }

    int64_t PWrite(const void* buffer, size_t count, int64_t position) override {
        std::unique_lock g(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return !gateClosed_; });
        ++calls_;
        if (position < failTo_ && position + int64_t(count) > failFrom_) {
            if (failError_ == 0) return 0;
            errno = failError_;
            return -1;
        }
        if (shortWrites_ > 0) count = std::min(count, shortWrites_);
        if (size_t(position) + count > bytes_.size()) bytes_.resize(size_t(position) + count);
        std::memcpy(bytes_.data() + position, buffer, count);
        writes_.emplace_back(position, int64_t(count));
        return int64_t(count);
    }

    // A vectored write is one write of the pieces gathered, as pwritev is one call.
    int64_t PWriteV(const iovec* pieces, int count, int64_t position) override {
        std::vector<uint8_t> run;
        for (int i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
            run.insert(run.end(), p, p + pieces[i].iov_len);
        }
        return PWrite(run.data(), run.size(), position);
    }

    int64_t Size() override {
        std::lock_guard g(lock_);
        return int64_t(bytes_.size());
    }
    int Sync() override { return 0; }

    std::vector<uint8_t> Bytes() {
        std::lock_guard g(lock_);
        return bytes_;
    }
    int Calls() {
        std::lock_guard g(lock_);
        return calls_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<int64_t, int64_t>> writes_;
    size_t shortWrites_ = 0;
    int64_t failFrom_ = 0;
    int64_t failTo_ = 0;
    int failError_ = 0;
    bool gateClosed_ = false;
    bool entered_ = false;
    int calls_ = 0;
};

}  // namespace sorrel::test
