// Range workers: TP2SDownFile fetches byte ranges of one file from one HTTP, HTTPS or FTP address on a
// thread of its own and hands them to its download task; TP2SStream between the network client and the
// task cuts the incoming bytes into pieces of whole 4 KiB runs.
//
// The task chooses the ranges (the next-range event) and takes the data (the data event). A request is
// open-ended: when the next range follows the current one (it starts between the old end and the byte
// the connection has reached) the data keeps flowing on the same connection; any other range breaks the
// connection and the worker asks again from the new start.
//
// Thread rules: the network client, the stream and both events run on the worker's thread. Stop may come
// from any thread: it sets the stopped flag and shuts the connection down so a blocked receive returns;
// the destructor joins the thread, so it must not run with the task's lock held (the events take it).
//
// Failure contract: nothing raises. A worker stops itself when the task has no range for it, when its
// source does not take ranges and the range does not start at 0, when the server sent more than the
// file holds, when its client cannot start, and after kMaxEmptyAnswers answers in a row that delivered
// nothing (each followed by a pause of kEmptyAnswerPauseMs); the task drops a stopped worker's source.
// When the last of those answers was a refusal (RefusedStatus) the task decides about the source itself.
// A redirect answered to a range request is followed as the probe follows one, and the new address
// stays the worker's for its later ranges; one redirect too many, or to an address that is not http or
// https, stops the worker as a refusal.
//
// Versions: every HTTP range request carries the task's If-Range value, and every answer's head goes to
// the task before its body is taken; an FTP connection's SIZE and MDTM answers go to it before RETR. An
// answer of another version of the file than the task's (the file was replaced on the server) is not taken:
// the task starts over, and the worker asks for a new range.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProxyUnit.h"
#include "common/Streams.h"
#include "common/ThreadEventClass.h"
#include "service/storage/ReceiveBuffers.h"
#include "service/task/DownTaskHost.h"

namespace sorrel {

class THTTPClient;
class TFtpClient;
class TDownTask;
struct TP2SDownSource;

// Collects received bytes and hands them on in multiples of 4096 bytes. With a buffer source the bytes
// are received in place (Room, Commit) into shared buffers that the handler may keep (Holder), and the
// stream never writes over bytes it has handed on: it moves on to a fresh buffer instead. Without one,
// a buffer of its own is reused and the handler must copy what it keeps.
class TP2SStream : public TStream {
public:
    static constexpr int64_t kBufferBytes = 65536;
    static constexpr int64_t kPieceBytes = 4096;
    // (bytes, count, offset of the bytes from the last reset); returns the count taken.
    using TFlushEvent = std::function<int64_t(const uint8_t* data, int64_t count, int64_t streamOffset)>;
    // A fresh shared buffer of kBufferBytes; null when none can be had (the reader is stopping).
    using TBufferEvent = std::function<TReceiveBuffer()>;

    TP2SStream();
    // Takes the whole count (less only when a buffer source gives none); what waits under 4096 bytes
    // goes on with the next piece or FlushRest.
    int64_t Write(const void* data, int64_t count) override;
    // The free part of the current buffer, a fresh one when it is full.
    uint8_t* Room(int64_t& count) override;
    int64_t Commit(int64_t n) override;
    // Reads nothing.
    int64_t Read(void* data, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() const override { return size_; }
    void SetSize(int64_t size);
    // Forgets the waiting bytes and the count since the last reset. Safe inside the flush handler: the
    // rest of the piece being written is then dropped.
    void Reset();
    // Hands on what waits (under 4096 bytes), if anything.
    void FlushRest();
    int64_t TotalWritten() const { return totalWritten_; }
    int64_t Accepted() const { return accepted_; }
    // Inside the flush handler: the shared buffer the bytes lie in (null without a buffer source).
    const TReceiveBuffer& Holder() const { return shared_; }

    TFlushEvent OnFlush;
    TBufferEvent OnTakeBuffer;
    // How much of `wanted` the next read may take (a speed limit's share); unset: all of it.
    std::function<int64_t(int64_t wanted)> OnReadAllowance;

private:
    void flush(int64_t count);
    // A buffer with free room: false when a buffer source gives none.
    bool makeRoom();

    std::vector<uint8_t> own_;  // without a buffer source
    TReceiveBuffer shared_;     // with one
    uint8_t* base_ = nullptr;
    int64_t filled_ = 0;  // bytes in the buffer
    int64_t handed_ = 0;  // bytes of the buffer handed on or dropped; the rest waits
    int64_t size_ = 0;
    int64_t position_ = 0;
    int64_t accepted_ = 0;
    int64_t totalWritten_ = 0;
    uint64_t resets_ = 0;
};

class TP2SDownFile : public TServerWorker {
public:
    static constexpr int kMaxEmptyAnswers = 3;
    static constexpr uint32_t kEmptyAnswerPauseMs = 1000;
    static constexpr uint32_t kHttpBufSize = 8192;
    // Redirects a range request follows in a row, as the probe does (three requests at most).
    static constexpr int kMaxRedirectHops = 2;

    // (worker, bytes, HTTP client or null, length, file offset); returns the count taken.
    using TDataEvent = std::function<int64_t(TP2SDownFile& worker, const uint8_t* data, THTTPClient* client,
                                             int64_t length, int64_t offset)>;
    // (worker, start, end, position): start and end both 0 when the task has no range left.
    using TNextRangeEvent =
        std::function<void(TP2SDownFile& worker, int64_t& start, int64_t& end, int64_t position)>;
    // An HTTP answer's head, before its body, with the generation its request was sent under: false
    // when it is of another version than the task's.
    using TAnswerEvent =
        std::function<bool(TP2SDownFile& worker, const THTTPClient& client, uint32_t generation)>;
    // The If-Range value for the next request (empty sends none) and the task's generation of it.
    using TIfRangeEvent = std::function<std::string(uint32_t& generation)>;
    // An FTP connection's file size (-1 unknown) and MDTM time (empty unknown) before its transfer,
    // with the generation it was asked under: false when it is of another version than the task's.
    using TFtpVersionEvent = std::function<bool(TP2SDownFile& worker, int64_t size,
                                                const std::string& modified, uint32_t generation)>;

    // kind: 1 http, 2 https, 3 ftp. The thread is made but not started.
    TP2SDownFile(std::string referrer, uint32_t sourceId, uint8_t kind, std::string address);
    // Stops the worker and waits for its thread.
    ~TP2SDownFile() override;
    TP2SDownFile(const TP2SDownFile&) = delete;
    TP2SDownFile& operator=(const TP2SDownFile&) = delete;

    // Set before Start.
    TDataEvent OnData;
    TNextRangeEvent OnNextRange;
    TAnswerEvent OnAnswer;
    TIfRangeEvent OnIfRange;
    TFtpVersionEvent OnFtpVersion;
    TGetProxyEvent OnGetProxy;
    uint8_t RangeSupport = 1;
    std::string CaFile;  // trusted for https in addition to the system store
    // A server that sends nothing for this long (ms; 0: the client's own time-out) has stalled: the
    // worker stops and its range goes back to the task.
    uint32_t RecvTimeOut = 0;

    void Start(int64_t fileSize) override;
    void Stop() override;
    bool Stopped() const override { return stopped_.load(); }
    uint32_t SourceId() const override { return sourceId_; }
    std::string Address() const override;
    int64_t AnswerGeneration() const override { return answerGeneration_.load(); }

    // Readers for statistics and tests (any thread).
    int32_t Requests() const { return requests_.load(); }
    int64_t RangeStart() const { return rangeStart_.load(); }
    int64_t RangeEnd() const { return rangeEnd_.load(); }
    // Why the worker stopped itself; empty while it runs or when it was stopped from outside.
    std::string StopReason() const override;
    int RefusedStatus() const override { return refusedStatus_.load(); }
    // Inside the data event: the shared receive buffer the bytes lie in, which the task may keep
    // instead of copying them; null when the worker has no buffer source.
    const TReceiveBuffer& DataBuffer() const { return stream_.Holder(); }
    // Set before Start: where the worker's stream takes its receive buffers (none: a buffer of its own).
    void SetBufferSource(TP2SStream::TBufferEvent source) { stream_.OnTakeBuffer = std::move(source); }
    // Set before Start: how much its next read may take.
    void SetReadAllowance(std::function<int64_t(int64_t)> allowance) {
        stream_.OnReadAllowance = std::move(allowance);
    }

private:
    void execute(TThreadEvent& thread);
    void runHttp();
    void runFtp();
    // Both clients' connection events: the range of the coming request.
    bool connected();
    int64_t streamFlush(const uint8_t* data, int64_t count, int64_t streamOffset);
    // After a request: counts empty answers and pauses; false when the worker should end.
    // Whether to ask again after an answer ended; `stalled` when it ended by the receive time-out.
    // refused: the answer's status when it was a refusal (RefusedStatus), else 0.
    bool afterAnswer(int64_t deliveredBefore, const std::string& error, bool stalled, int refused = 0);
    // The status of the last HTTP answer when it refused the range for good (RefusedStatus).
    int refusal(const THTTPClient& http) const;
    // After a redirect answer: true when the worker follows it (its address is the new one from then
    // on), false when it stopped itself because it may not.
    bool followRedirect(const THTTPClient& http);
    void stopSelf(const std::string& reason);
    // The connection's bytes belong to no range any more: the next request asks the task for one.
    void dropRange();
    void breakConnection();
    bool running() const;

    const std::string referrer_;
    const uint32_t sourceId_;
    const uint8_t kind_;
    std::string address_;  // FTP: the path with its query once split; under addressLock_ once started
    mutable std::mutex addressLock_;
    int redirectHops_ = 0;  // in a row, without data between; worker thread only
    int64_t fileSize_ = 0;

    TP2SStream stream_;
    TThreadEvent thread_;

    // The client of the running request, for Stop from another thread.
    std::mutex clientLock_;
    THTTPClient* http_ = nullptr;
    TFtpClient* ftp_ = nullptr;

    std::atomic<int64_t> rangeStart_{-1};
    std::atomic<int64_t> rangeEnd_{-1};
    bool rangeSet_ = false;      // worker thread only
    int64_t delivered_ = 0;      // bytes handed on since the range start; worker thread only
    int emptyAnswers_ = 0;       // worker thread only
    bool otherVersion_ = false;  // the last answer was of another version; worker thread only
    uint32_t generation_ = 0;    // the task's, as the running request went out; worker thread only
    std::atomic<int32_t> requests_{0};
    std::atomic<int> refusedStatus_{0};
    std::atomic<int64_t> answerGeneration_{-1};
    std::atomic<bool> stopped_{false};

    std::mutex waitLock_;
    std::condition_variable wake_;
    mutable std::mutex reasonLock_;
    std::string stopReason_;
};

// A range worker for a task's server source, wired to the task's NextRange and TakeServerData; proxy
// and extra CA file as the host gives them.
std::unique_ptr<TServerWorker> NewRangeWorker(TDownTask& task, const TP2SDownSource& source,
                                              TGetProxyEvent getProxy, const std::string& caFile);

}  // namespace sorrel
