// A stand-in for the task manager and for the range workers, for tests of the download task: a host
// with a real write cache, a real hashing pool, a task list file in a temporary folder and a
// main-thread queue the test drains itself; and test sources that feed TakeServerData from memory in
// 4 KiB-multiple pieces, in any order, from several threads, exactly as range workers call it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/manager/MainThreadQueue.h"
#include "service/sources/P2SDownFile.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/JobPool.h"
#include "service/task/DownTask.h"

namespace sorrel::test {

// The bytes a source serves: offset -> byte, with a hook to spoil a piece.
struct TServedFile {
    std::function<uint8_t(int64_t)> Byte;
    // Called with the piece's offset and bytes before they are handed in.
    std::function<void(int64_t offset, std::vector<uint8_t>& bytes)> Spoil;
};

class TTestSource : public TServerWorker {
public:
    TTestSource(TDownTask& task, uint32_t id, const TServedFile& file, int64_t pieceBytes, bool shuffle)
        : task_(task), id_(id), file_(file), pieceBytes_(pieceBytes), shuffle_(shuffle) {}
    ~TTestSource() override {
        Stop();
        if (thread_.joinable()) thread_.join();
    }
    void Start(int64_t fileSize) override {
        fileSize_ = fileSize;
        if (file_.Byte) thread_ = std::thread([this] { run(); });
    }
    void Stop() override { stopped_ = true; }
    bool Stopped() const override { return stopped_.load(); }
    uint32_t SourceId() const override { return id_; }

private:
    void run() {
        std::mt19937 random(id_);
        int64_t position = -1;
        while (!stopped_) {
            int64_t start = 0;
            int64_t end = 0;
            task_.NextRange(*this, start, end, position);
            if (start == 0 && end == 0) break;
            std::vector<std::pair<int64_t, int64_t>> pieces;
            for (int64_t at = start; at < end; at += pieceBytes_)
                pieces.push_back({at, std::min(pieceBytes_, end - at)});
            if (shuffle_) std::shuffle(pieces.begin(), pieces.end(), random);
            for (const auto& [at, length] : pieces) {
                if (stopped_) break;
                std::vector<uint8_t> bytes(static_cast<size_t>(length));
                for (int64_t i = 0; i < length; ++i)
                    bytes[size_t(i)] = file_.Byte(at + i);
                if (file_.Spoil) file_.Spoil(at, bytes);
                task_.TakeServerData(*this, bytes.data(), nullptr, length, at);
            }
            position = end;
        }
        stopped_ = true;
    }

    TDownTask& task_;
    uint32_t id_;
    TServedFile file_;
    int64_t pieceBytes_;
    bool shuffle_;
    int64_t fileSize_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

class TTestHost : public TDownTaskHost {
public:
    explicit TTestHost(std::string listFile) : listFile_(std::move(listFile)), pool_(2) {
        registry_.SetRunPause(std::chrono::microseconds(0));
    }

    int32_t RunningCount() override { return Running.load(); }
    int32_t MaxDownTaskCount() override { return MaxTasks.load(); }
    bool EnableBTType() override { return BTEnabled; }
    std::atomic<int32_t>& DownloadBudget() override { return budget_; }
    TWriteCacheMsg* WriteCacheRegistry() override { return UseCache ? &registry_ : nullptr; }
    TJobPool* HashPool() override { return &pool_; }
    std::string DownListFileName() override { return listFile_; }
    bool RecheckAfterUncleanStop() override { return Unclean; }
    std::mutex& DownListLock() override { return listLock_; }
    void PostToMainThread(std::function<void()> work) override {
        Queue.Post(std::move(work));
        std::lock_guard guard(lock_);
        ++posted_;
        postedWake_.notify_all();
    }
    // Waits until count pieces of main-thread work were posted in all.
    bool WaitPosted(int count, int timeoutMs = 20000) {
        std::unique_lock guard(lock_);
        return postedWake_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                    [&] { return posted_ >= count; });
    }
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override {
        if (RealWorkers) return NewRangeWorker(task, source, nullptr, "");
        // Without served bytes the worker never runs: the test hands data in itself.
        if (!Serve.Byte && !ManualWorkers) return nullptr;
        auto worker = std::make_unique<TTestSource>(task, source.Id, Serve, PieceBytes, Shuffle);
        LastWorker = worker.get();
        return worker;
    }
    void DownFinish(TDownTask& task) override {
        std::lock_guard guard(lock_);
        FinishedPaths.push_back(task.Storage().Param.DestFileName);
        finished_.notify_all();
    }
    void ResolvePickCodeError(TDownTask&) override { ++PickCodeErrors; }
    bool UpBTSource(const TSHA1Digest&) override {
        ++Offers;
        return OfferAnswer;
    }
    void DeleteTempFile(const std::string& path) override {
        std::lock_guard guard(lock_);
        Undeleted.push_back(path);
    }

    // Waits (draining the main-thread queue, as the main loop does) until pred holds.
    bool RunMainLoopUntil(const std::function<bool()>& pred, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Queue.WaitAndDrain(5);
        }
        return true;
    }
    bool WaitFinished(size_t count, int timeoutMs = 20000) {
        std::unique_lock guard(lock_);
        return finished_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return FinishedPaths.size() >= count; });
    }
    std::vector<std::string> Finished() {
        std::lock_guard guard(lock_);
        return FinishedPaths;
    }

    std::atomic<int32_t> Running{0};
    std::atomic<int32_t> MaxTasks{5};
    bool BTEnabled = false;
    bool OfferAnswer = false;
    std::atomic<int> Offers{0};
    bool UseCache = true;
    bool Unclean = false;
    bool ManualWorkers = false;
    bool RealWorkers = false;  // the service's own range workers, to real servers
    TTestSource* LastWorker = nullptr;
    std::atomic<int> PickCodeErrors{0};
    TServedFile Serve;
    int64_t PieceBytes = 16384;
    bool Shuffle = false;
    TMainThreadQueue Queue;
    std::vector<std::string> FinishedPaths;
    std::vector<std::string> Undeleted;

    TWriteCacheMsg& Registry() { return registry_; }

private:
    std::string listFile_;
    std::mutex listLock_;
    std::atomic<int32_t> budget_{INT32_MAX};
    TWriteCacheMsg registry_;
    TJobPool pool_;
    std::mutex lock_;
    std::condition_variable finished_;
    std::condition_variable postedWake_;
    int posted_ = 0;
};

}  // namespace sorrel::test
