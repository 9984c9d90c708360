// The ids of the main window's messages, as other programs and the client's own parts send them.
#pragma once

#include <cstdint>

namespace sorrel {

enum : uint32_t {
    WM_CLOSE = 0x0010,
    WM_QUERYENDSESSION = 0x0011,
    WM_COPYDATA = 0x004A,
    WM_SHOW_MAIN_WINDOW = 0x0409,
    // Posted by the command module: the service's login and session notices, the online watcher.
    WM_LOGIN_STATE = 0x0410,
    WM_SESSION_STATE = 0x0411,
    WM_LOGIN_DONE = 0x0412,
    WM_SHOW_PAGE = 0x0413,
    WM_NET_STATE_CHANGED = 0x0414,
    WM_APPLY_SETTINGS = 0x0415,
    WM_RESTORE_INSTANCE = 0x0416,
    WM_SHARED_TASK = 0x04FC,
};

}  // namespace sorrel
