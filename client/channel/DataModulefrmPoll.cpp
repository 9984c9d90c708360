// The poll of the task views on the command module's request thread: one tick's requests, one snapshot.
#include <algorithm>
#include <chrono>
#include <thread>

#include "client/channel/DataModulefrm.h"

namespace sorrel {
namespace {

// A task text of a row in state 3 (its state line reads "下载").
bool rowDownloading(const std::string& text) {
    return ("\r\n" + text + "\r\n").find("\r\nDownStatus=下载\r\n") != std::string::npos;
}

}  // namespace

void TDM::Poll(TPollQuery query, std::function<void(TPollSnapshot snapshot)> deliver) {
    PostRequest([this, query, deliver = std::move(deliver)] {
        TPollSnapshot snapshot = pollNow(query);
        if (deliver) deliver(std::move(snapshot));
    });
}

TPollSnapshot TDM::pollNow(const TPollQuery& query) {
    TPollSnapshot snapshot;
    snapshot.Query = query;
    // Once a request goes unanswered, the tick asks nothing more: a stopped service costs one wait.
    const bool scoped = requests_.OnThread();
    if (scoped) {
        pollScope_ = true;
        pollGaveUp_ = false;
    }
    if (query.Downloading) {
        int32_t first = std::max(query.FirstRow, 0);
        int32_t last = first + query.RowsOnScreen - 1;
        if (query.AskCount) {
            snapshot.Count = GetTaskCount();
            // Only the rows on screen are asked for; rows scrolled into view later ask on their own.
            last = std::min(last, snapshot.Count - 1);
            if (snapshot.Count < 0) last = first - 1;
        }
        snapshot.FirstRow = first;
        for (int32_t row = first; row <= last; ++row)
            snapshot.Rows.push_back(GetTaskInfoByIndex(row));
    }
    if (query.Task != 0) {
        if (query.TaskInfo) snapshot.TaskInfo = GetTaskInfo(query.Task);
        if (query.Sources) {
            const int32_t count = std::max(GetSourceCount(query.Task), 0);
            snapshot.Sources.resize(static_cast<size_t>(count));
            for (int32_t i = count - 1; i >= 0; --i)
                snapshot.Sources[static_cast<size_t>(i)] = GetSourceInfo(query.Task, i);
        }
        if (query.Blocks) snapshot.BlockStates = GetBlockStates(query.Task);
    }
    if (query.Uploads) {
        const int32_t count = std::max(GetUploadCount(), 0);
        snapshot.Uploads.resize(static_cast<size_t>(count));
        for (int32_t i = count - 1; i >= 0; --i)
            snapshot.Uploads[static_cast<size_t>(i)] = GetUploadInfoByIndex(i);
    }
    if (query.Flow) pollFlow(query, snapshot);
    if (scoped) pollScope_ = false;
    snapshot.ServiceSilent = ServiceSilent();
    return snapshot;
}

void TDM::pollFlow(const TPollQuery& query, TPollSnapshot& snapshot) {
    snapshot.FlowCursor = query.FlowCursor;
    snapshot.FlowRunning = GetRunningCount();
    if (snapshot.FlowRunning <= 0) return;
    const int32_t count = GetTaskCount();
    int32_t cursor = query.FlowCursor >= 0 && query.FlowCursor < count ? query.FlowCursor : 0;
    for (int32_t tried = 0; tried < count; ++tried) {
        if (tried > 0) {
            cursor = (cursor + 1) % count;
            // Not a wait for an event: the rows are asked 2 ms apart, so a long list's walk spreads
            // its requests among the service's command threads instead of taking them in one burst.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        snapshot.FlowRow = GetTaskInfoByIndex(cursor);
        if (rowDownloading(snapshot.FlowRow)) break;
    }
    snapshot.FlowCursor = cursor;
}

}  // namespace sorrel
