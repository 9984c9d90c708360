// What one poll tick of the task views asks of the service, and the snapshot of the answers that the
// command module's request thread hands back to the views. The views build a query on the window
// thread, the request thread asks (TDM::Poll), and the views show the snapshot: nothing in between
// waits on the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorrel {

struct TPollQuery {
    // The downloading page: its rows from FirstRow on, RowsOnScreen of them at most.
    bool Downloading = false;
    // Ask the task count first (a tick); without it only the rows are asked (rows scrolled into view).
    bool AskCount = true;
    int32_t FirstRow = 0;
    int32_t RowsOnScreen = 0;
    // The selected task (0: none) and which of its details the shown tab needs.
    uint32_t Task = 0;
    bool TaskInfo = false;
    bool Sources = false;
    bool Blocks = false;
    // The uploads tab is shown.
    bool Uploads = false;
    // The floating window: the running count and, while tasks run, the first downloading row from
    // FlowCursor on (the rows walked 2 ms apart, wrapping, at most the task count of them).
    bool Flow = false;
    int32_t FlowCursor = 0;
};

struct TPollSnapshot {
    TPollQuery Query;
    // The service's task count; -1 when it did not answer (or it was not asked).
    int32_t Count = -1;
    // The task texts of the rows FirstRow, FirstRow + 1, ...; an empty text got no reply.
    int32_t FirstRow = 0;
    std::vector<std::string> Rows;
    std::string TaskInfo;
    std::vector<std::string> Sources;  // by source index
    std::vector<uint8_t> BlockStates;  // one state byte per segment
    std::vector<std::string> Uploads;  // by upload index
    // The floating window's part: the running count (0 without a reply), the cursor at the row in hand
    // and that row's text (the downloading row, else the last row tried; empty when none was read).
    int32_t FlowRunning = 0;
    int32_t FlowCursor = 0;
    std::string FlowRow;
    // The service did not answer the last request and nothing came since.
    bool ServiceSilent = false;
};

}  // namespace sorrel
