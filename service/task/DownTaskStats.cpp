// Statistics, per-second budgets, the range workers' throttle, stall restarts and the 10 MB offer.
#include <algorithm>
#include <chrono>

#include "common/HTTPClient.h"
#include "service/task/DownTask.h"
#include "service/task/SpeedBudget.h"

namespace sorrel {

namespace {

// Average and current speed of one source, in bytes a second; no division by a zero time.
void updateSpeeds(TSourceStats& stats, uint32_t now) {
    // Average speed works in tenths of a second, so bytes*10/tenths gives bytes a second: 5000
    // bytes over 2500 ms is 25 tenths, so 2000 B/s. Under 100 ms since the first data gives 0.
    const uint32_t tenths = (now - stats.FirstDataTick) / 100;
    stats.AverageSpeed = tenths > 0 ? stats.BytesReceived * 10 / int64_t(tenths) : 0;
    const uint32_t elapsed = now - stats.Tick;
    int64_t current = 0;
    // A Tick of 0 marks the first call, which has no earlier sample to measure from, so its
    // current speed is 0.
    if (stats.Tick != 0 && elapsed > 0)
        current = (stats.BytesReceived - stats.PreviousBytes) * 1000 / elapsed;
    // A nonzero sample is averaged with the last one (4000 and 2000 give 3000). A zero sample sets
    // the current speed straight to 0.
    if (current > 0 && stats.CurrentSpeed > 0) current = (current + stats.CurrentSpeed) / 2;
    stats.CurrentSpeed = current;
    stats.PreviousBytes = stats.BytesReceived;
    stats.Tick = now;
}

void fillSpeeds(TSpeedInfo& row, const TSourceStats& stats) {
    row.BytesReceived = stats.BytesReceived;
    row.AverageSpeed = stats.AverageSpeed;
    row.CurrentSpeed = stats.CurrentSpeed;
}

// Shrinks the buffer one step: 8192, then 4096, then 2048. Any other size, 1024 included, gives
// 1024.
uint32_t stepDown(uint32_t size) {
    if (size == 8192) return 4096;
    if (size == 4096) return 2048;
    return 1024;
}

// Grows the buffer one step up to 8192. Any size not listed goes straight to 8192.
uint32_t stepUp(uint32_t size) {
    if (size == 1024) return 2048;
    if (size == 2048) return 4096;
    return 8192;
}

}  // namespace

void TDownTask::UpdateStatistics() {
    bool finish = false;
    {
        std::lock_guard guard(lock_);
        const uint32_t now = tick();
        // Runs at most once per kStatisticsMs. statisticsRan_ lets the first call through whatever
        // the tick.
        if (statisticsRan_ && now - lastStatisticsTick_ < kStatisticsMs) return;
        statisticsRan_ = true;
        lastStatisticsTick_ = now;
        speeds_ = TDownSpeedInfos{};
        // Sources past kRows get no row, but their speeds still count in the totals.
        speeds_.SourceCount = int32_t(peerSources_.Count() + servers_.size());
        if (complete_) finish = true;
        if (speeds_.SourceCount > 0) {
            size_t row = 0;
            auto& peers = peerSources_.Sources();
            // Peers fill rows first, from the end of their list, then servers continue from the
            // same row index.
            for (auto it = peers.rbegin(); it != peers.rend(); ++it, ++row) {
                TPeerSource& peer = **it;
                updateSpeeds(peer.Stats, now);
                if (row < TDownSpeedInfos::kRows) {
                    peer.FillSpeedRow(speeds_.Rows[row]);
                    fillSpeeds(speeds_.Rows[row], peer.Stats);
                }
                speeds_.CurrentSpeed += peer.Stats.CurrentSpeed;
                speeds_.PeerSpeed += peer.Stats.CurrentSpeed;
            }
            for (auto& source : servers_) {
                updateSpeeds(source->Stats, now);
                if (row < TDownSpeedInfos::kRows) {
                    TSpeedInfo& info = speeds_.Rows[row];
                    info.Address = source->FetchUrl;
                    info.State = source->State;
                    fillSpeeds(info, source->Stats);
                }
                ++row;
                speeds_.CurrentSpeed += source->Stats.CurrentSpeed;
                speeds_.ServerSpeed += source->Stats.CurrentSpeed;
            }
            // A complete task reports no current speed.
            if (finish) speeds_.CurrentSpeed = 0;
            const uint32_t start = startTick_;
            // From milliseconds, so the first second and a short run have an average of their own.
            const uint32_t ms = start != 0 ? now - start : 0;
            averageSpeed_ = ms > 0 ? bytesThisRun_.load() * 1000 / int64_t(ms) : speeds_.CurrentSpeed;
            if (speeds_.CurrentSpeed > 0) {
                const int64_t size = fm_->Param.FileSize;
                // doneBytes_ is clamped to the file size and stored back, so the remaining time is
                // never negative.
                const int64_t done = std::min(doneBytes_.load(), size);
                doneBytes_ = done;
                // With size 1,000,000, done 400,000 and 20,000 B/s, this gives 30 s.
                remainingSeconds_ = (size - done) / speeds_.CurrentSpeed;
            }
            if (host_.SegmentHashSwitch()) RequestSegmentHashes();
        }
    }
    // Called only after the guard's scope has closed.
    if (finish) AllDataReceived();
}

void TDownTask::RefillBudgets() {
    int32_t blocks = blockLimit_.load();
    const int32_t service = host_.MaxDownBandwide();
    // The service limit only lowers the block limit, and only when it is positive.
    if (service > 0 && service < blocks) blocks = service;
    RefillBudget(blockBudget_, blocks);
    RefillBudget(serverBudget_, serverLimit_.load());
    wakeThrottled();
}

void TDownTask::ThrottleWorker(TServerWorker& worker, THTTPClient* client) {
    std::atomic<int32_t>& service = host_.DownloadBudget();
    // Starved when any of the three budgets has less than one block left.
    auto starved = [&] { return service.load() < 1 || blockBudget_.load() < 1 || serverBudget_.load() < 1; };
    // Within 7 blocks of zero, on either side.
    auto nearZero = [](int32_t v) { return v >= -7 && v <= 7; };
    auto ended = [&] {
        const uint8_t state = state_;
        return worker.Stopped() || destroying_ || state >= tsVerifying;
    };
    // With budget available, the client's buffer grows one step per call.
    if (!starved()) {
        if (client) client->SetBufSize(stepUp(client->BufSize()));
        return;
    }
    while (starved() && !ended()) {
        {
            std::unique_lock guard(throttleLock_);
            // Waits at most 100 ms. The predicate is checked again on wake, so a refill through
            // wakeThrottled or the end of the worker or task releases the wait early.
            throttleWake_.wait_for(guard, std::chrono::milliseconds(100),
                                   [&] { return ended() || !starved(); });
        }
        // Each wait near an empty budget shrinks the buffer one step, so whole reads run less far
        // past what is left.
        if (client &&
            (nearZero(service.load()) || nearZero(blockBudget_.load()) || nearZero(serverBudget_.load())))
            client->SetBufSize(stepDown(client->BufSize()));
    }
}

namespace {

// Counts a range worker among the readers while the worker holds it.
class TReaderToken {
public:
    explicit TReaderToken(std::atomic<int32_t>& readers) : readers_(readers) { readers_.fetch_add(1); }
    ~TReaderToken() { readers_.fetch_sub(1); }
    TReaderToken(const TReaderToken&) = delete;
    TReaderToken& operator=(const TReaderToken&) = delete;

private:
    std::atomic<int32_t>& readers_;
};

}  // namespace

// The count drops when the last copy of the returned pointer goes. The shared_ptr<void> still runs
// ~TReaderToken.
std::shared_ptr<void> TDownTask::JoinReaders() {
    return std::make_shared<TReaderToken>(rangeReaders_);
}

int64_t TDownTask::ReadAllowance(int64_t wanted) {
    const int64_t left = std::min({int64_t(host_.DownloadBudget().load()), int64_t(blockBudget_.load()),
                                   int64_t(serverBudget_.load())});
    // RefillBudget stores INT32_MAX for no limit, and this threshold detects that.
    if (left >= INT32_MAX / 2) return wanted;  // no limit
    // The workers read at once after a refill: each takes its share of what is left.
    const int64_t share = left * kBlockSize / std::max<int32_t>(rangeReaders_.load(), 1);
    return std::min(wanted, std::max<int64_t>(share, kBlockSize));
}

void TDownTask::CheckStall() {
    const uint32_t now = tick();
    // Unsigned subtraction keeps the elapsed time right across tick wraparound.
    if (now - lastDataTick_.load() <= kStallMs) return;
    const uint8_t state = state_;
    if (state == tsVerifying || state == tsStopped || state == tsFinished) return;
    {
        std::lock_guard guard(lock_);
        // Any flowing source means the task is not stalled, however old lastDataTick_ is.
        if (speeds_.SourceCount > 0 && speeds_.CurrentSpeed > 0) return;
    }
    if (restartBudget_ > 0) {
        --restartBudget_;
        // Resetting the tick makes the next restart wait a full kStallMs again.
        lastDataTick_ = now;
        Restart();
    } else {
        // Once the restarts are used up, the task goes back to the queue.
        Move(TTaskEvent::Queue);
    }
}

void TDownTask::CheckAnnounce() {
    if (announced_ || doneBytes_.load() < kAnnounceBytes || !host_.EnableBTType()) return;
    TSHA1Digest content{};
    {
        std::lock_guard guard(lock_);
        content = fm_->Param.BrenmoorHash;
    }
    // A failed announce leaves announced_ false, so the next call tries again.
    announced_ = host_.UpBTSource(content);
}

}  // namespace sorrel
