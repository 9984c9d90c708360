// The records that travel between client and service and inside the task engine, the resource types
// of downloads, and the completion of a new task's record from its address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/SHA1.h"

namespace sorrel {

class TSystemParam;

// The parameters of one new task.
struct TDownTaskParam {
    int64_t FileSize = 0;        // 0 when unknown
    TSHA1Digest SHA1Hash{};      // SHA-1 of the whole file when the source names it
    TSHA1Digest BrenmoorHash{};  // content hash when known
    uint8_t TaskType = 0;        // set by the service: 1 from a source address, 0 from a file link
    uint8_t DownType = 0;        // 0 ordinary, 1 update package; other values are the task manager's
    uint8_t CheckFile = 0;       // verify finished segments (the setting)
    uint8_t DownFinishExec = 0;  // 1 only for update packages
    std::string FileName;        // without folder
    double CreateTime = 0;       // days since 1899-12-30, local time; set by the service
    std::string DestFileName;    // full destination path
    std::string TempFileName;    // data file while downloading; set by the service
    std::string IndexFileName;   // the task's index file; set by the service
    std::string ReservedText;
    std::string MainUrl;  // the source address as the user gave it
    std::string RefererUrl;
    std::string LinkTitle;
    std::string ExtraInfo;     // from the browser hand-off only; kept in memory
    int32_t AddResult = 0;     // 0 created, 1 known content hash, 2 refused or failed, 3 confirmed again
    int32_t TaskMaxSpeed = 0;  // 1 KB blocks a second; 0 or less for none
    int32_t ResType = 0;       // 0 to 4
    int32_t ReservedValue = 0;
    uint8_t RangeSupported = 0;
};

// Segment states.
enum : uint8_t { ssFree = 0, ssAssigned = 1, ssComplete = 255 };
// Block state of a block that is present.
inline constexpr uint8_t kBlockPresent = 255;

// One segment of a task's file as the file manager keeps it.
struct TSegment {
    int32_t Index = 0;
    int32_t BlockCount = 0;
    int32_t ReceivedBlocks = 0;
    int32_t LeadingRun = 0;  // where the segment's leading run of received blocks ends
    uint8_t State = ssFree;
    uint8_t ServerStarted = 0;  // started by a server worker
    uint8_t WasReset = 0;
    uint8_t ServerWorkers = 0;  // server workers sharing the segment
    uint8_t PeerShared = 0;
    uint8_t HashStarted = 0;
    uint8_t HashRunning = 0;
    int32_t ResetCounter = 0;
    TSHA1Digest ComputedHash{};
    uint8_t Verified = 0;
    int32_t MismatchCount = 0;
    int32_t PeerMismatchCount = 0;     // mismatches of data peers wrote into (forged blocks among them)
    TSHA1Digest ExpectedHash{};        // zeros when unknown
    std::vector<uint8_t> BlockStates;  // one byte a block; kBlockPresent when present
};

// One server source of a download task.
struct TP2SSourceInfo {
    std::string Referer;
    std::string Url;           // as given
    std::string EffectiveUrl;  // after redirects
    int32_t Counter = 0;
    uint8_t Resume = 0;  // the source accepts range or REST requests
    uint8_t Origin = 0;  // 1 the task's own probed address, 0 a mirror named by the web API
};

// A task keeps at most this many server sources.
inline constexpr size_t kMaxServerSources = 31;
// Puts a source first unless one with the same effective address (any case) is there already or the
// list is full. False when it was not added.
bool AddServerSource(std::vector<TP2SSourceInfo>& sources, TP2SSourceInfo source);

// Resource types.
enum : int32_t { rtOther = 0, rtVideo = 1, rtMusic = 2, rtDocument = 3, rtSoftware = 4 };
// Display names by resource type.
extern const std::array<std::string_view, 5> kResTypeNames;

struct TResTypeNames {
    std::string_view Extension;  // with its leading dot
    int32_t ResType;
};
// Extensions in lookup order; the first match wins.
extern const std::array<TResTypeNames, 85> kResTypeTable;

// The resource type of a file name by its extension (from the last "." on), any case; 0 when unknown.
int32_t GetResTypeByFileName(std::string_view fileName);

enum class TTaskSide { Client, Service };

// Fills in a new task's record before it is sent (client) or when it arrives (service): name, size and
// content hash from a file link, the name from the address, the destination from the download folder
// (update packages under the data folder's Update folder) and the CheckFile setting. False when the
// record has no usable file name, and then it is not sent or not added.
bool CompleteDownTaskParam(TDownTaskParam& param, TTaskSide side, const std::string& downDir, bool checkFile,
                           const std::string& dataDir);
// The same with a program's settings and data folder.
bool CompleteDownTaskParam(TDownTaskParam& param, TTaskSide side, const TSystemParam& settings);

}  // namespace sorrel
