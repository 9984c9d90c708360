// TClientCommands: the service's end of the loopback command channel with the desktop client. It sorts
// every framed message that arrives on the service's UDP socket (server session, peers, client), decodes
// the client's commands 200 to 302, acts on them through two narrow hosts (the core object and the task
// list) and writes the replies; it also builds the notices (223) that the core sends to the client.
// Its files:
//   ClientCommands.cpp        sorting the messages, decoding and carrying out the commands, the replies
//   ClientCommandsTexts.cpp   the Name=Value texts of the replies and the notices
//   ClientCommandsSender.cpp  the own-user check of command senders
//
// Wire format: every body is a command stream (little-endian numbers, strings as a u16 byte length and
// that many ANSI code-page bytes) that begins with {u16 code, u16 0}. Every reply begins with the head of
// its own command and fits the transport's 8192-byte reply buffer; a text or entry that would not fit is
// left out whole. Text replies are one string (length word after the head): Name=Value lines joined by
// CR LF; CR and LF inside a value become blanks so that no value can forge a key.
//
// Failure contract: nothing raises and nothing reads past a body. A body shorter than its command's
// fixed part, an unknown code, or a client command from anywhere but 127.0.0.1 on the loopback
// interface (or from a socket of another user) gets no action and no reply. An unknown task or upload handle,
// or one of 0 or below, is answered as handle 0: an empty text, a count of 0, the bare head for 212 and 213,
// index 0 for 222, no action for 202 to 204.
//
// Repeats: a request (request flag set) that comes again from the same sender, user id and sequence
// number within a few seconds is not carried out again; it gets the answer the first one got
// (service/commands/RecentReplies.h).
//
// Order: the service's transport hands the messages of each 127.0.0.1 sender (InOrderFrom) to one work
// thread at a time, in the order they came, so one client's commands are carried out in the order it
// sent them while other clients' run beside them.
//
// Threads: UDPClientUDPClientRead runs on the transport's work threads, several at once; the object
// keeps no state of its own between calls besides the sender check's cache, so the hosts must be
// thread-safe. No handler waits for the disk on the transport's thread: an add whose task must first be
// listed on disk is answered from the list writer's completion, on that writer's thread. The transport
// must outlive this object (the destructor detaches such late answers). Task and upload data reach the text
// builders only as copies that the task host takes under the task's (or the upload list's) lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ClientCommandCodes.h"
#include "common/FTPTypes.h"
#include "common/SHA1.h"
#include "common/UDPClientClass.h"
#include "service/commands/RecentReplies.h"

namespace sorrel {

// A download task as the task texts show it, copied under the task list's lock.
struct TTaskTextInfo {
    std::string DestFileName;
    std::string TempFileName;
    std::string MainUrl;
    int64_t FileSize = 0;
    int64_t DoneBytes = 0;
    bool Complete = false;
    uint8_t State = 0;
    int64_t CurrentSpeed = 0;  // bytes a second
    int32_t SourceCount = 0;
    bool HasStartTime = false;
    int64_t RemainingSeconds = 0;
    std::string ErrorText;     // empty when the task has none
    int32_t CheckPercent = 0;  // the segment check's progress while verifying
    std::string FailReason;    // why the task cannot go on; empty while it runs or has none
    // The finished-task record (224) adds these.
    TSHA1Digest BrenmoorHash{};
    std::string RefererUrl;
    uint8_t DownType = 0;
    double CreateTime = 0;  // days since 1899-12-30, local time
    int64_t AverageSpeed = 0;
    std::string IndexFileName;
    int32_t ResType = 0;
};

// One source of a task (212).
struct TSourceTextInfo {
    bool Server = false;
    std::string Url;  // a server source's address
    // A peer: the relay's address and port when it is reached through one, else its own.
    uint32_t PeerIP = 0;  // network byte order
    uint16_t PeerPort = 0;
    uint32_t UserID = 0;
    uint8_t NatType = 0;
    std::string Mark;  // "[*]" or "[√]" as the task records it
    uint8_t State = 0;
    int64_t CurrentSpeed = 0;
    int64_t BytesReceived = 0;
};

// One upload to a peer (214, 215).
struct TUploadTextInfo {
    std::string FileName;
    int64_t FileSize = 0;
    uint32_t UserID = 0;
    bool ServesRunningDownload = false;  // "[*]"; a complete shared file gives "[√]"
    int64_t AverageSpeed = 0;
    int64_t UpBytes = 0;
    uint8_t NatType = 0;
};

// What the handlers need of the task manager. Every call that takes a handle looks it up under the
// list's lock and answers false (or 0) when the handle is not in the list; handles are 1..2^31-1.
class TClientCommandTasks {
public:
    virtual ~TClientCommandTasks() = default;

    virtual int32_t TaskCount() = 0;
    // Tasks in states 0, 2, 3 and 4.
    virtual int32_t RunningCount() = 0;
    // Adds or finds the task; the handle, or 0 when refused. AddResult says 0 new, 1 already known.
    virtual uint32_t AddDownTask(TDownTaskParam& param) = 0;
    // The same, answered without waiting for the disk: the handle and AddResult come back at once, and
    // `listed` runs once the answer may go out, perhaps on another thread, perhaps before this returns:
    // true when the new task's line is on disk, false when it could not be written and the add is
    // refused after all (the task is gone again).
    virtual uint32_t AddDownTaskThen(TDownTaskParam& param, std::function<void(bool kept)> listed) {
        const uint32_t handle = AddDownTask(param);
        listed(true);
        return handle;
    }
    virtual void DeleteDownTask(uint32_t handle, bool deleteFiles) = 0;
    virtual void StartDownTask(uint32_t handle) = 0;
    virtual void StopDownTask(uint32_t handle) = 0;
    virtual void StartAllTasks() = 0;
    virtual void StopAllTasks() = 0;
    virtual void ClearFinishedTasks() = 0;
    // A list index (0 or above) or -1.
    virtual int32_t ImportTask(const std::string& indexFile) = 0;
    // The same, answered without waiting for the disk, as AddDownTaskThen.
    virtual int32_t ImportTaskThen(const std::string& indexFile, std::function<void()> listed) {
        const int32_t at = ImportTask(indexFile);
        listed();
        return at;
    }
    // False when the task is not in the list; else its new index.
    virtual bool MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) = 0;

    virtual bool TaskInfo(uint32_t handle, TTaskTextInfo& info) = 0;
    // The task at a list index (0..count-1) and its handle.
    virtual bool TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) = 0;
    virtual int32_t SourceCount(uint32_t handle) = 0;
    // The task's file name and its sources in source order.
    virtual bool SourceInfos(uint32_t handle, std::string& fileName,
                             std::vector<TSourceTextInfo>& sources) = 0;
    // One byte a segment: 0 free, 1 assigned, 255 complete; false (or empty) before the task has an index.
    virtual bool BlockStates(uint32_t handle, std::vector<uint8_t>& states) = 0;

    virtual int32_t UploadCount() = 0;
    virtual bool UploadInfo(uint32_t handle, TUploadTextInfo& info) = 0;
    virtual bool UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) = 0;
};

// What the handlers need of the core object. Called on the transport's work threads.
class TClientCommandHost {
public:
    virtual ~TClientCommandHost() = default;

    // 200: keeps the client's window handle and port for the notices.
    virtual void RegisterUI(uint32_t windowHandle, uint16_t port) = 0;
    // The session state that notice 1041 carries: NAT type 0 to 4 and the online flag.
    virtual uint8_t NatType() = 0;
    virtual bool Online() = 0;
    // Sends a notice to the client's announced port on 127.0.0.1 (see SendClientNotice).
    virtual void NotifyUI(uint32_t code, uint32_t wParam, const std::string& text, uint32_t lParam) = 0;

    // 201: the DownDir and CheckFile settings and the data folder (without a trailing slash).
    virtual std::string DownDir() = 0;
    virtual bool CheckFile() = 0;
    virtual std::string DataDir() = 0;

    virtual void ApplySettings() = 0;  // 217
    virtual void AddShareFile(const std::string& path, const std::string& hashText, int64_t size) = 0;
    virtual void RemoveShareFile(const std::string& path) = 0;
    // 300 keeps the web session cookie, 301 clears it (an empty text).
    virtual void SetWebCookie(const std::string& cookie) = 0;
    // 302: sets the stop flag only; the service loop does the stopping.
    virtual void StopService() = 0;
    // True once the service is stopping: client commands are dropped from then on, so a flood that is
    // still in the socket starts and stops nothing while the tasks are put away.
    virtual bool Stopping() { return false; }

    // The other traffic of the socket, handed over as it came: the server session's codes 8, 12 and 14,
    // and the peer commands (16 only when it is at least 307 bytes with a 0 at +21; 17, 18, 19, 21, 23,
    // 25, 27, 31, 32, 36, 39).
    virtual void ServerMessage(uint16_t code, TUDPWorkThread& sender, TRecvData& data) {
        (void)code;
        (void)sender;
        (void)data;
    }
    virtual void PeerCommand(uint16_t code, TUDPWorkThread& sender, TRecvData& data) {
        (void)code;
        (void)sender;
        (void)data;
    }
};

// Decides whether a client command's sender may command the service: the source must be 127.0.0.1,
// and the sending socket must belong to the service's own user (loopback is shared by every user of
// the machine). The default looks the socket up through the kernel's socket diagnostics.
class TCommandSenderCheck {
public:
    virtual ~TCommandSenderCheck() = default;
    virtual bool Allowed(uint32_t ip, uint16_t port) = 0;
};
std::unique_ptr<TCommandSenderCheck> MakeOwnUserSenderCheck();

class TClientCommands {
public:
    static constexpr int32_t kMaxTasksBeforeRefusal = 100;
    static constexpr int32_t kMaxBlockStates = TUDPClient::kReplyCapacity - 4;  // 8188

    // The hosts outlive the object. A null check means the own-user check.
    TClientCommands(TClientCommandHost& core, TClientCommandTasks& tasks,
                    std::unique_ptr<TCommandSenderCheck> check = nullptr);
    ~TClientCommands();
    TClientCommands(const TClientCommands&) = delete;
    TClientCommands& operator=(const TClientCommands&) = delete;

    // The transport's read handler: sorts one message by its code.
    void UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data);
    // Codes 200 to 222, 224, 300 to 302 from an allowed sender; anything else is ignored.
    void HandleUICommand(TUDPWorkThread& sender, uint16_t code, TRecvData& data);
    // For the transport's InOrderFrom: the senders whose messages may be client commands (127.0.0.1).
    // Their messages are handled one at a time in the order they came, so a client's commands never
    // change places (a delete and the re-add sent right after it).
    static bool InOrderFrom(uint32_t ip);

    // Completes the record (name, destination, link fields, CheckFile) and adds the task; the reply
    // value of 201: a handle, -1 for a file already being downloaded, 0 for a refusal. `listed` runs
    // once the answer may go out (TClientCommandTasks::AddDownTaskThen), at once for a refusal; when it
    // is told the line could not be kept, the answer becomes a refusal.
    int32_t AddTaskFromParam(TDownTaskParam& param, std::function<void(bool kept)> listed);

    // The texts, as the replies carry them (UTF-8 here; the stream converts them).
    static std::string BuildTaskInfoText(const TTaskTextInfo& info);
    static std::string BuildTaskRecordText(const TTaskTextInfo& info);
    static std::string BuildSourceInfoText(const std::string& fileName, const TSourceTextInfo& source);
    static std::string BuildUploadInfoText(const TUploadTextInfo& info);

private:
    struct TReply;
    void DoRegisterUI(TRecvData& data);
    // True when the answer goes out later, from the add's (or import's) completion (the key: the
    // request's entry in the repeat cache, ended then; null for a message without the request flag).
    bool DoAddTask(TRecvData& data, const TRecentReplies::TKey* key);
    void DoDeleteTask(TRecvData& data);
    void DoStartTask(TRecvData& data);
    void DoStopTask(TRecvData& data);
    void DoGetTaskInfo(TRecvData& data);
    void DoGetTaskInfoByIndex(TRecvData& data);
    void DoGetTaskCount(TRecvData& data);
    void DoStartAllTasks(TRecvData& data);
    void DoStopAllTasks(TRecvData& data);
    void DoClearFinishedTasks(TRecvData& data);
    void DoGetSourceCount(TRecvData& data);
    void DoGetSourceInfo(TRecvData& data);
    void DoGetBlockStates(TRecvData& data);
    void DoGetUploadInfo(TRecvData& data);
    void DoGetUploadInfoByIndex(TRecvData& data);
    void DoGetUploadCount(TRecvData& data);
    void DoReloadSettings(TRecvData& data);
    void DoAddShareFile(TRecvData& data);
    void DoRemoveShareFile(TRecvData& data);
    void DoGetRunningCount(TRecvData& data);
    bool DoImportTask(TRecvData& data, const TRecentReplies::TKey* key);
    void DoMoveTask(TRecvData& data);
    void DoGetFinishedTaskRecord(TRecvData& data);
    void DoSetWebCookie(TRecvData& data);
    void DoClearWebCookie(TRecvData& data);
    void DoStopService(TRecvData& data);

    // The command carried out; true when its answer goes out later (an add waiting for the disk).
    bool dispatch(uint16_t code, TRecvData& data, const TRecentReplies::TKey* key);

    struct TLaterReply;
    // The answer to this request, to be sent by whichever comes second: the handler or the completion.
    std::shared_ptr<TLaterReply> laterReply(const TRecvData& data, const TRecentReplies::TKey* key);
    // What an answer sent later goes through: this object while it lives (its repeat cache) and the
    // transport the request came through. Detached by the destructor, so a completion that comes after
    // sends nothing.
    struct TOutlet {
        std::mutex lock;
        TClientCommands* owner = nullptr;  // guarded by lock
    };

    TClientCommandHost& core_;
    TClientCommandTasks& tasks_;
    std::unique_ptr<TCommandSenderCheck> check_;
    TRecentReplies recent_;
    std::shared_ptr<TOutlet> outlet_;
};

// Notices (223): {u16 223, u16 0, u32 code, u32 wParam, u32 lParam, string text}. The body's length,
// or 0 when it does not fit the buffer.
int32_t BuildClientNotice(uint8_t* buffer, int32_t capacity, uint32_t code, uint32_t wParam, uint32_t lParam,
                          const std::string& text);
// Builds a notice and sends it, fire-and-forget and without the request flag, to 127.0.0.1:port.
bool SendClientNotice(TUDPClient& transport, uint16_t port, uint32_t code, uint32_t wParam, uint32_t lParam,
                      const std::string& text);
// The text of notice 1031.
std::string NewVersionNoticeText(const std::string& updateUrl, const std::string& versionText);

}  // namespace sorrel
