// The codes of the command channel between the client and the service on loopback: the client's
// commands 200 to 302, the service's notice 223 and the notice codes it carries. Every body starts with
// {u16 code, u16 0}; the layouts are written by the client's command module and read by the service's
// command handler.
#pragma once

#include <cstdint>

namespace sorrel {

enum : uint16_t {
    CMD_UI_REGISTER = 200,
    CMD_ADD_TASK = 201,
    CMD_DELETE_TASK = 202,
    CMD_START_TASK = 203,
    CMD_STOP_TASK = 204,
    CMD_GET_TASK_INFO = 205,
    CMD_GET_TASK_INFO_BY_INDEX = 206,
    CMD_GET_TASK_COUNT = 207,
    CMD_START_ALL_TASKS = 208,
    CMD_STOP_ALL_TASKS = 209,
    CMD_CLEAR_FINISHED_TASKS = 210,
    CMD_GET_SOURCE_COUNT = 211,
    CMD_GET_SOURCE_INFO = 212,
    CMD_GET_BLOCK_STATES = 213,
    CMD_GET_UPLOAD_INFO = 214,
    CMD_GET_UPLOAD_INFO_BY_INDEX = 215,
    CMD_GET_UPLOAD_COUNT = 216,
    CMD_RELOAD_SETTINGS = 217,
    CMD_ADD_SHARE_FILE = 218,
    CMD_REMOVE_SHARE_FILE = 219,
    CMD_GET_RUNNING_COUNT = 220,
    CMD_IMPORT_TASK = 221,
    CMD_MOVE_TASK = 222,
    CMD_NOTIFY = 223,
    CMD_GET_FINISHED_TASK_RECORD = 224,
    CMD_SET_WEB_COOKIE = 300,
    CMD_CLEAR_WEB_COOKIE = 301,
    CMD_STOP_SERVICE = 302,
};

// Notice codes carried by CMD_NOTIFY at +4.
enum : uint32_t {
    NOTIFY_TASK_FINISHED = 1030,
    NOTIFY_NEW_VERSION = 1031,
    NOTIFY_LOGIN_REQUIRED = 1040,
    NOTIFY_SESSION_STATE = 1041,
};

// Size of the fixed part of CMD_ADD_TASK, head included; the four strings follow.
inline constexpr int32_t kAddTaskFixedSize = 55;
// Size of the fixed part of CMD_NOTIFY, head included; one string follows.
inline constexpr int32_t kNotifyFixedSize = 16;

// The client's user id in every frame it starts. Requests and replies carry the same flag, so a party
// takes a request whose user id equals its own for a reply and drops it: the service must never take
// this value as its own user id.
inline constexpr uint32_t kClientUserID = 0xFFFFFFFE;

}  // namespace sorrel
