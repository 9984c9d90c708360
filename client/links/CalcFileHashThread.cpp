/*
 * Runs one file hash on a TThreadEvent. The constructor wires the thread's execute event to run
 * and its terminate event to the owner's OnTerminate. Start launches the thread, and the
 * destructor cancels and joins it. run writes every result field before it returns, which is why
 * results are read from OnTerminate onward.
 */
#include "client/links/CalcFileHashThread.h"

#include <algorithm>

#include "common/FileUnit.h"
#include "platform/Tick.h"

namespace sorrel {

TCalcBrenmoorHashThread::TCalcBrenmoorHashThread(std::string fileName, bool noPause, int32_t mode)
    : fileName_(std::move(fileName)), noPause_(noPause), mode_(mode) {
    thread_.OnExecute = [this](TThreadEvent&) { run(); };
    thread_.OnTerminate = [this](TThreadEvent&) {
        if (OnTerminate) OnTerminate(*this);
    };
}

TCalcBrenmoorHashThread::~TCalcBrenmoorHashThread() {
    Cancel();
    thread_.WaitFor();
}

bool TCalcBrenmoorHashThread::Start() {
    return thread_.Start();
}

void TCalcBrenmoorHashThread::run() {
    // A negative size is clamped to 0, which makes segmentCount_ 0 rather than negative.
    fileSize_ = std::max<int64_t>(GetFileSize64(fileName_), 0);
    if (!CalcFastFileHash(fileName_, fastHash_)) fastHash_ = {};
    const int64_t segmentSize = ContentHashSegmentSize(fileSize_);
    // The division rounds up: a file of 2S+1 bytes with segment size S gives (2S+1+S-1)/S = 3
    // segments, the last one holding a single byte.
    segmentCount_ = static_cast<int32_t>((fileSize_ + segmentSize - 1) / segmentSize);
    const uint32_t start = GetTickCount();
    if (mode_ == kModeSegmented) {
        segmentDigests_.reserve(static_cast<size_t>(segmentCount_));
        result_ = CalcFileSegmentedHash(fileName_, digest_, &segmentDigests_, &progress_, noPause_, &cancel_);
    } else {
        result_ = CalcFileSHA1(fileName_, digest_, &cancel_, &progress_, noPause_);
    }
    // A failed or cancelled hash names nothing: a partial digest would read as a real one.
    if (!result_) {
        digest_ = {};
        segmentDigests_.clear();
    }
    // Unsigned subtraction of the tick counts stays correct across one wrap of the counter.
    elapsedMs_ = GetTickCount() - start;
}

}  // namespace sorrel
