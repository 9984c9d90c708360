#include "service/commands/ClientCommands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/DebugLog.h"
#include "platform/Tick.h"

namespace sorrel {

namespace {

// Kept in host order and passed through htonl before each comparison, since PeerIP arrives in
// network order.
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// Fixed parts of the client commands (head included); 0 marks a code outside the table.
int32_t FixedPart(uint16_t code) {
    switch (code) {
        case CMD_UI_REGISTER:
            // 10: the head, the u32 window handle and the u16 port that DoRegisterUI reads.
            return 10;
        case CMD_ADD_TASK:
            // 55: the head, the 8-byte file size, the two hash buffers and the three type bytes
            // that DoAddTask reads before its strings.
            return 55;
        case CMD_DELETE_TASK:
            // 9: the head, the u32 handle and the delete-files byte.
            return 9;
        case CMD_START_TASK:
        case CMD_STOP_TASK:
        case CMD_GET_TASK_INFO:
        case CMD_GET_TASK_INFO_BY_INDEX:
        case CMD_GET_SOURCE_COUNT:
        case CMD_GET_BLOCK_STATES:
        case CMD_GET_UPLOAD_INFO:
        case CMD_GET_UPLOAD_INFO_BY_INDEX:
        case CMD_GET_FINISHED_TASK_RECORD:
            return 8;
        case CMD_GET_SOURCE_INFO:
        case CMD_MOVE_TASK:
            return 12;
        case CMD_ADD_SHARE_FILE:
            return 12;
        case CMD_GET_TASK_COUNT:
        case CMD_START_ALL_TASKS:
        case CMD_STOP_ALL_TASKS:
        case CMD_CLEAR_FINISHED_TASKS:
        case CMD_GET_UPLOAD_COUNT:
        case CMD_RELOAD_SETTINGS:
        case CMD_REMOVE_SHARE_FILE:
        case CMD_GET_RUNNING_COUNT:
        case CMD_IMPORT_TASK:
        case CMD_SET_WEB_COOKIE:
        case CMD_CLEAR_WEB_COOKIE:
        case CMD_STOP_SERVICE:
            return 4;
        default:
            return 0;
    }
}

// These codes are handed to the core host unchanged as peer commands. 16 is not in the list
// because UDPClientUDPClientRead passes it on only after a length and byte test.
bool IsPeerCommand(uint16_t code) {
    switch (code) {
        case 17:
        case 18:
        case 19:
        case 21:
        case 23:
        case 25:
        case 27:
        case 31:
        case 32:
        case 36:
        case 39:
            return true;
        default:
            return false;
    }
}

// Reads a string whose length word, when present, must be followed by all its bytes.
bool ReadCheckedString(TCmdStream& stream, std::string& text) {
    text.clear();
    if (stream.Remaining() < 2) return true;  // absent: empty, as the stream reads it
    const int32_t at = stream.Position();
    const uint16_t n = stream.ReadWord();
    // Remaining() is taken after the word. With 5 bytes left and a length of 10, only 3 bytes
    // follow, so the read fails instead of being cut short.
    if (n > stream.Remaining()) return false;
    // Back to the saved position of the length word, so ReadString reads the word and its bytes
    // together.
    stream.Seek(at, 0);
    text = stream.ReadString();
    return true;
}

// The last path component, with either separator.
std::string LastComponent(const std::string& path) {
    // Either separator counts: "C:\in\a.iso" and "/in/a.iso" both give "a.iso". A path ending in a
    // separator gives an empty name, and one with no separator is returned whole.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// A reply in the work thread's reply buffer, opened with the command's own head.
struct TClientCommands::TReply {
    TReply(TRecvData& data, uint16_t code) : data(data) {
        stream.SetWriteBuffer(data.ReplyBuffer, TUDPClient::kReplyCapacity);
        stream.WriteWord(code);
        stream.WriteWord(0);
    }
    // The ANSI bytes of a text as one string, or an empty string when they would not fit whole.
    bool Text(const std::string& utf8) {
        const std::string bytes = Utf8ToAnsi(utf8);
        // The check counts the 2-byte length word as well as the bytes. With 100 bytes of room
        // left, a 99-byte text does not fit, and a length of 0 is written in its place so the
        // reply still carries its one string.
        if (bytes.size() > 0xFFFF ||
            static_cast<int64_t>(bytes.size()) + 2 > stream.Capacity() - stream.Size()) {
            stream.WriteWord(0);
            return false;
        }
        stream.WriteAnsiString(bytes);
        return true;
    }
    // An entry of a list: written whole or not at all.
    bool Entry(const std::string& utf8) {
        const std::string bytes = Utf8ToAnsi(utf8);
        // Unlike Text, nothing is written when the entry does not fit, so a list's patched count
        // stays equal to the entries actually present.
        if (bytes.size() > 0xFFFF ||
            static_cast<int64_t>(bytes.size()) + 2 > stream.Capacity() - stream.Size())
            return false;
        stream.WriteAnsiString(bytes);
        return true;
    }
    // The reply counts for the transport only once ReplyLength is set; a handler that never calls
    // Send leaves the length as it was.
    void Send() { data.ReplyLength = stream.Size(); }

    TRecvData& data;
    TCmdStream stream;
};

// An add's (or import's) answer and where it goes: sent by whichever comes second, the handler with the
// answer or the task list's completion.
struct TClientCommands::TLaterReply {
    // Shared with the owning object, whose destructor clears the owner pointer, so send then does
    // nothing.
    std::shared_ptr<TOutlet> outlet;
    TUDPClient* transport = nullptr;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t flag = 0;
    uint32_t sequence = 0, userId = 0;
    // Empty for a request without the flag; then no repeat-cache entry is ended when the answer
    // goes out.
    std::optional<TRecentReplies::TKey> key;

    std::mutex lock;
    // listed: the completion has run. answered: the handler has left its answer. refused: the
    // completion said the task's line could not be kept.
    bool listed = false, answered = false, refused = false;
    std::vector<uint8_t> answer;

    // The completion: sends the answer when the handler has left it. A line that could not be kept
    // turns the answer (its last 32-bit value) into a refusal.
    void Listed(bool kept = true) {
        {
            std::lock_guard guard(lock);
            listed = true;
            refused = !kept;
            // The handler has not answered yet; it will find listed set and send the answer
            // itself.
            if (!answered) return;
            // An add's answer is the 4-byte head plus an int32 result, so zeroing its last four
            // bytes turns a handle such as 7 into the refusal value 0.
            if (refused) refuse(answer.data(), answer.size());
        }
        // Sent outside the lock. Because both flags are set under the lock, exactly one of Listed
        // and the handler sends.
        send();
    }
    // The handler's answer: true when the task is listed already and the handler sends it itself
    // (refused by then when its line could not be kept).
    bool Answer(uint8_t* bytes, int32_t length) {
        std::lock_guard guard(lock);
        // The completion came first, possibly inside AddDownTaskThen. The reply buffer is patched
        // in place when refused, and the handler sends it.
        if (listed) {
            if (refused) refuse(bytes, size_t(length));
            return true;
        }
        answered = true;
        // Copied because the reply buffer belongs to the work thread, while the completion sends
        // later from its own thread.
        answer.assign(bytes, bytes + length);
        return false;
    }
    static void refuse(uint8_t* bytes, size_t length) {
        if (length >= 4) std::fill(bytes + length - 4, bytes + length, uint8_t(0));
    }
    void send() {
        std::lock_guard guard(outlet->lock);
        // The owning object has been destroyed, so nothing is ended or sent.
        if (outlet->owner == nullptr) return;
        // Ends the repeat-cache entry before sending, so a repeat that arrives afterwards gets
        // this answer instead of being dropped as still running.
        if (key) outlet->owner->recent_.End(*key, answer.data(), static_cast<int32_t>(answer.size()));
        if (transport)
            transport->SendMessage(ip, port, answer.data(), static_cast<int32_t>(answer.size()), flag,
                                   sequence, userId);
    }
};

std::shared_ptr<TClientCommands::TLaterReply> TClientCommands::laterReply(const TRecvData& data,
                                                                          const TRecentReplies::TKey* key) {
    // Everything the later send needs is copied out of data, since the completion may run on
    // another thread after the handler has returned.
    auto later = std::make_shared<TLaterReply>();
    later->outlet = outlet_;
    later->transport = data.Transport;
    later->ip = data.PeerIP;
    later->port = data.PeerPort;
    later->flag = data.Flag;
    later->sequence = data.Sequence;
    later->userId = data.UserID;
    if (key) later->key = *key;
    return later;
}

TClientCommands::TClientCommands(TClientCommandHost& core, TClientCommandTasks& tasks,
                                 std::unique_ptr<TCommandSenderCheck> check)
    : core_(core),
      tasks_(tasks),
      check_(check ? std::move(check) : MakeOwnUserSenderCheck()),
      outlet_(std::make_shared<TOutlet>()) {
    // The destructor clears owner under the same lock that send holds, so a late send either
    // finishes before destruction goes on or finds no owner.
    outlet_->owner = this;
}

TClientCommands::~TClientCommands() {
    std::lock_guard guard(outlet_->lock);
    outlet_->owner = nullptr;
}

void TClientCommands::UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data) {
    // A body too short for its 4-byte head is dropped before any code is read.
    if (data.Body == nullptr || data.BodyLength < 4) return;
    const auto code = static_cast<uint16_t>(GetLE(data.Body, 2));
    if (code == 8 || code == 12 || code == 14) {
        core_.ServerMessage(code, sender, data);
    } else if (code == 16) {
        // Code 16 goes on only when it is at least 307 bytes long with a 0 at byte 21; otherwise
        // it is dropped, not tried as a client command.
        if (data.BodyLength >= 307 && data.Body[21] == 0) core_.PeerCommand(code, sender, data);
    } else if (IsPeerCommand(code)) {
        core_.PeerCommand(code, sender, data);
    } else {
        // Everything else, unknown codes included, is tried as a client command, where FixedPart
        // rejects codes outside its table.
        HandleUICommand(sender, code, data);
    }
}

bool TClientCommands::InOrderFrom(uint32_t ip) {
    return ip == htonl(kLoopback);
}

void TClientCommands::HandleUICommand(TUDPWorkThread& sender, uint16_t code, TRecvData& data) {
    (void)sender;
    const int32_t fixed = FixedPart(code);
    // Unknown codes, short bodies and anything arriving once the service is stopping are dropped
    // with no reply.
    if (fixed == 0 || data.Body == nullptr || data.BodyLength < fixed || core_.Stopping()) return;
    if (data.PeerIP != htonl(kLoopback) || !data.OnLoopback) return;
    if (!check_->Allowed(data.PeerIP, data.PeerPort)) {
        OutputDebugString("[Sorrel] Command " + std::to_string(code) +
                          " from a socket of another user ignored (port " + std::to_string(data.PeerPort) +
                          ")");
        return;
    }
    // Without the request flag, or with sequence 0, the message is not tracked as a request and
    // runs through dispatch without the repeat cache.
    if ((data.Flag & 1) == 0 || data.Sequence == 0) {
        dispatch(code, data, nullptr);
        return;
    }
    const TRecentReplies::TKey key{data.PeerIP, data.PeerPort, data.UserID, data.Sequence, code};
    std::vector<uint8_t> kept;
    // Begin keys on sender address, port, user id, sequence and code. A repeat of a request still
    // being carried out is dropped, and one already answered gets the stored reply copied back
    // without the command running again.
    switch (recent_.Begin(key, GetTickCount(), kept)) {
        case TRecentReplies::TSeen::Running:
            return;
        case TRecentReplies::TSeen::Answered:
            std::copy(kept.begin(), kept.end(), data.ReplyBuffer);
            data.ReplyLength = static_cast<int32_t>(kept.size());
            return;
        case TRecentReplies::TSeen::New:
            break;
    }
    // Ended on every way out, so a repeat is never held back for good; an answer sent later ends it then.
    struct TEnd {
        TRecentReplies& recent;
        const TRecentReplies::TKey& key;
        TRecvData& data;
        bool later = false;
        ~TEnd() {
            if (!later) recent.End(key, data.ReplyBuffer, data.ReplyLength);
        }
    } end{recent_, key, data};
    // When dispatch reports a later answer, the destructor leaves the entry open, and
    // TLaterReply::send ends it with the real answer.
    end.later = dispatch(code, data, &key);
}

bool TClientCommands::dispatch(uint16_t code, TRecvData& data, const TRecentReplies::TKey* key) {
    // Only add and import may return true. For every other command, any answer is already in the
    // reply buffer when dispatch returns.
    switch (code) {
        case CMD_UI_REGISTER:
            DoRegisterUI(data);
            break;
        case CMD_ADD_TASK:
            return DoAddTask(data, key);
        case CMD_DELETE_TASK:
            DoDeleteTask(data);
            break;
        case CMD_START_TASK:
            DoStartTask(data);
            break;
        case CMD_STOP_TASK:
            DoStopTask(data);
            break;
        case CMD_GET_TASK_INFO:
            DoGetTaskInfo(data);
            break;
        case CMD_GET_TASK_INFO_BY_INDEX:
            DoGetTaskInfoByIndex(data);
            break;
        case CMD_GET_TASK_COUNT:
            DoGetTaskCount(data);
            break;
        case CMD_START_ALL_TASKS:
            DoStartAllTasks(data);
            break;
        case CMD_STOP_ALL_TASKS:
            DoStopAllTasks(data);
            break;
        case CMD_CLEAR_FINISHED_TASKS:
            DoClearFinishedTasks(data);
            break;
        case CMD_GET_SOURCE_COUNT:
            DoGetSourceCount(data);
            break;
        case CMD_GET_SOURCE_INFO:
            DoGetSourceInfo(data);
            break;
        case CMD_GET_BLOCK_STATES:
            DoGetBlockStates(data);
            break;
        case CMD_GET_UPLOAD_INFO:
            DoGetUploadInfo(data);
            break;
        case CMD_GET_UPLOAD_INFO_BY_INDEX:
            DoGetUploadInfoByIndex(data);
            break;
        case CMD_GET_UPLOAD_COUNT:
            DoGetUploadCount(data);
            break;
        case CMD_RELOAD_SETTINGS:
            DoReloadSettings(data);
            break;
        case CMD_ADD_SHARE_FILE:
            DoAddShareFile(data);
            break;
        case CMD_REMOVE_SHARE_FILE:
            DoRemoveShareFile(data);
            break;
        case CMD_GET_RUNNING_COUNT:
            DoGetRunningCount(data);
            break;
        case CMD_IMPORT_TASK:
            return DoImportTask(data, key);
        case CMD_MOVE_TASK:
            DoMoveTask(data);
            break;
        case CMD_GET_FINISHED_TASK_RECORD:
            DoGetFinishedTaskRecord(data);
            break;
        case CMD_SET_WEB_COOKIE:
            DoSetWebCookie(data);
            break;
        case CMD_CLEAR_WEB_COOKIE:
            DoClearWebCookie(data);
            break;
        case CMD_STOP_SERVICE:
            DoStopService(data);
            break;
        default:
            break;
    }
    return false;
}

namespace {

// The body after the head, for the handlers' reads.
TCmdStream BodyStream(const TRecvData& data) {
    TCmdStream s;
    s.SetReadBuffer(data.Body, data.BodyLength);
    // Skips the 4-byte head, so each handler's first read is its first argument.
    s.Seek(4, 0);
    return s;
}

// Handles travel as u32; those of 0 or below (read signed) name no task.
bool ValidHandle(uint32_t handle) {
    // Read signed, 0x80000000 and above are negative: 0xFFFFFFFF reads as -1 and names no task,
    // like 0.
    return static_cast<int32_t>(handle) > 0;
}

}  // namespace

void TClientCommands::DoRegisterUI(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    const uint32_t window = s.ReadDWord();
    const uint16_t port = s.ReadWord();
    core_.RegisterUI(window, port);
    // Registration is followed at once by a notice of the current NAT type and online flag, so the
    // newly registered client learns the session state right away.
    core_.NotifyUI(NOTIFY_SESSION_STATE, core_.NatType(), std::string(), core_.Online() ? 1 : 0);
}

bool TClientCommands::DoAddTask(TRecvData& data, const TRecentReplies::TKey* key) {
    TCmdStream s = BodyStream(data);
    TDownTaskParam param;
    param.FileSize = s.ReadInt64();
    s.ReadBuffer(param.SHA1Hash.data(), static_cast<int32_t>(param.SHA1Hash.size()));
    s.ReadBuffer(param.BrenmoorHash.data(), static_cast<int32_t>(param.BrenmoorHash.size()));
    param.DownType = s.ReadByte();
    param.ResType = s.ReadByte();
    param.DownFinishExec = s.ReadByte();
    // Created before the strings are checked, so every path below reaches Listed, and Answer then
    // decides whether the handler or the completion sends.
    auto later = laterReply(data, key);
    int32_t result = 0;
    if (ReadCheckedString(s, param.MainUrl) && ReadCheckedString(s, param.RefererUrl) &&
        ReadCheckedString(s, param.DestFileName) && ReadCheckedString(s, param.ExtraInfo)) {
        param.CreateTime = Now();
        param.FileName = LastComponent(param.DestFileName);
        result = AddTaskFromParam(param, [later](bool kept) { later->Listed(kept); });
    } else {
        // A malformed string is answered with result 0 at once: Listed runs before Answer, so the
        // handler sends.
        later->Listed();
    }
    TReply reply(data, CMD_ADD_TASK);
    reply.stream.WriteInteger(result);
    // Answer returns false when the completion is still to come and will send. The handler then
    // reports a later answer and leaves the reply length unset.
    if (!later->Answer(data.ReplyBuffer, reply.stream.Size())) return true;
    reply.Send();
    return false;
}

int32_t TClientCommands::AddTaskFromParam(TDownTaskParam& param, std::function<void(bool kept)> listed) {
    // Every refusal is answered at once.
    struct TListedOnRefusal {
        std::function<void(bool)>& listed;
        ~TListedOnRefusal() {
            if (listed) listed(true);
        }
    } refusal{listed};
    if (!CompleteDownTaskParam(param, TTaskSide::Service, core_.DownDir(), core_.CheckFile(),
                               core_.DataDir()))
        return 0;
    // A relative destination would be written relative to the service's working folder ("/" when
    // detached): refused.
    if (param.DestFileName.empty() || param.DestFileName.front() != '/') return 0;
    // The add is refused when the list already holds more than 100 tasks: at 100 it still goes
    // ahead, at 101 it is refused.
    if (tasks_.TaskCount() > kMaxTasksBeforeRefusal) return 0;
    const uint32_t handle = tasks_.AddDownTaskThen(param, std::exchange(listed, nullptr));
    // A handle of 0, or one that reads negative, is answered as a refusal.
    if (!ValidHandle(handle)) return 0;
    // A task that is already known (AddResult 1) is answered -1, except for download type 1, which
    // gets the existing task's handle back.
    if (param.DownType != 1 && param.AddResult == 1) return -1;
    return static_cast<int32_t>(handle);
}

void TClientCommands::DoDeleteTask(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    const uint32_t handle = s.ReadDWord();
    // Any nonzero byte asks for the files to be deleted as well.
    const bool deleteFiles = s.ReadByte() != 0;
    if (ValidHandle(handle)) tasks_.DeleteDownTask(handle, deleteFiles);
}

void TClientCommands::DoStartTask(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    if (ValidHandle(handle)) tasks_.StartDownTask(handle);
}

void TClientCommands::DoStopTask(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    if (ValidHandle(handle)) tasks_.StopDownTask(handle);
}

void TClientCommands::DoGetTaskInfo(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    TTaskTextInfo info;
    TReply reply(data, CMD_GET_TASK_INFO);
    // An unknown or invalid handle, like a text too long for the buffer, gives an empty string
    // rather than no reply.
    reply.Text(ValidHandle(handle) && tasks_.TaskInfo(handle, info) ? BuildTaskInfoText(info)
                                                                    : std::string());
    reply.Send();
}

void TClientCommands::DoGetTaskInfoByIndex(TRecvData& data) {
    const int32_t index = BodyStream(data).ReadInteger();
    TTaskTextInfo info;
    uint32_t handle = 0;
    std::string text;
    // Negative indexes are refused before the lookup. The text starts with a TaskID line, so the
    // client learns which handle the index maps to.
    if (index >= 0 && tasks_.TaskInfoByIndex(index, handle, info))
        text = "TaskID=" + std::to_string(handle) + "\r\n" + BuildTaskInfoText(info);
    TReply reply(data, CMD_GET_TASK_INFO_BY_INDEX);
    reply.Text(text);
    reply.Send();
}

void TClientCommands::DoGetTaskCount(TRecvData& data) {
    TReply reply(data, CMD_GET_TASK_COUNT);
    reply.stream.WriteDWord(static_cast<uint32_t>(tasks_.TaskCount()));
    reply.Send();
}

void TClientCommands::DoStartAllTasks(TRecvData&) {
    tasks_.StartAllTasks();
}

void TClientCommands::DoStopAllTasks(TRecvData&) {
    tasks_.StopAllTasks();
}

void TClientCommands::DoClearFinishedTasks(TRecvData&) {
    tasks_.ClearFinishedTasks();
}

void TClientCommands::DoGetSourceCount(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    // A negative count from the task host is sent as 0, since the reply field is unsigned.
    const int32_t count = ValidHandle(handle) ? tasks_.SourceCount(handle) : 0;
    TReply reply(data, CMD_GET_SOURCE_COUNT);
    reply.stream.WriteDWord(static_cast<uint32_t>(count > 0 ? count : 0));
    reply.Send();
}

void TClientCommands::DoGetSourceInfo(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    const uint32_t handle = s.ReadDWord();
    const int32_t index = s.ReadInteger();
    TReply reply(data, CMD_GET_SOURCE_INFO);
    std::string fileName;
    std::vector<TSourceTextInfo> sources;
    if (ValidHandle(handle) && tasks_.SourceInfos(handle, fileName, sources)) {
        const auto count = static_cast<int32_t>(sources.size());
        // Index -1 asks for all sources. Any other index out of range leaves the reply as the bare
        // head, with no count.
        if (index == -1 || (index >= 0 && index < count)) {
            // The count is patched afterwards: it names exactly the entries that fitted.
            const int32_t countAt = reply.stream.Position();
            reply.stream.WriteDWord(0);
            uint32_t written = 0;
            if (index == -1) {
                // All sources go out last first. An entry too long for the remaining room is
                // skipped while later, shorter ones may still fit, so the count can be below the
                // number of sources.
                for (int32_t i = count - 1; i >= 0; --i)
                    if (reply.Entry(BuildSourceInfoText(fileName, sources[static_cast<size_t>(i)])))
                        ++written;
            } else if (reply.Entry(BuildSourceInfoText(fileName, sources[static_cast<size_t>(index)]))) {
                written = 1;
            }
            const int32_t end = reply.stream.Position();
            // Seeks back to the placeholder, overwrites it with the number of entries written,
            // then returns to the end so Send takes the full length.
            reply.stream.Seek(countAt, 0);
            reply.stream.WriteDWord(written, true);
            reply.stream.Seek(end, 0);
        }
    }
    reply.Send();
}

void TClientCommands::DoGetBlockStates(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    TReply reply(data, CMD_GET_BLOCK_STATES);
    std::vector<uint8_t> states;
    if (ValidHandle(handle) && tasks_.BlockStates(handle, states)) {
        // Capped at 8188 bytes, so the 4-byte head and the states fill at most the 8192-byte
        // buffer. The states follow the head raw, with no length word.
        const auto n = static_cast<int32_t>(std::min<size_t>(states.size(), kMaxBlockStates));
        reply.stream.WriteBuffer(states.data(), n);
    }
    reply.Send();
}

void TClientCommands::DoGetUploadInfo(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    TUploadTextInfo info;
    TReply reply(data, CMD_GET_UPLOAD_INFO);
    reply.Text(ValidHandle(handle) && tasks_.UploadInfo(handle, info) ? BuildUploadInfoText(info)
                                                                      : std::string());
    reply.Send();
}

void TClientCommands::DoGetUploadInfoByIndex(TRecvData& data) {
    const int32_t index = BodyStream(data).ReadInteger();
    TUploadTextInfo info;
    uint32_t handle = 0;
    std::string text;
    if (index >= 0 && tasks_.UploadInfoByIndex(index, handle, info))
        text = "TaskID=" + std::to_string(handle) + "\r\n" + BuildUploadInfoText(info);
    TReply reply(data, CMD_GET_UPLOAD_INFO_BY_INDEX);
    reply.Text(text);
    reply.Send();
}

void TClientCommands::DoGetUploadCount(TRecvData& data) {
    TReply reply(data, CMD_GET_UPLOAD_COUNT);
    reply.stream.WriteDWord(static_cast<uint32_t>(tasks_.UploadCount()));
    reply.Send();
}

void TClientCommands::DoReloadSettings(TRecvData&) {
    core_.ApplySettings();
}

void TClientCommands::DoAddShareFile(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    const int64_t size = s.ReadInt64();
    std::string path, hashText;
    // A share file needs both strings readable and a nonempty path; otherwise nothing is done and
    // nothing is answered.
    if (!ReadCheckedString(s, path) || !ReadCheckedString(s, hashText) || path.empty()) return;
    core_.AddShareFile(path, hashText, size);
}

void TClientCommands::DoRemoveShareFile(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    std::string path;
    if (!ReadCheckedString(s, path) || path.empty()) return;
    core_.RemoveShareFile(path);
}

void TClientCommands::DoGetRunningCount(TRecvData& data) {
    TReply reply(data, CMD_GET_RUNNING_COUNT);
    reply.stream.WriteDWord(static_cast<uint32_t>(tasks_.RunningCount()));
    reply.Send();
}

bool TClientCommands::DoImportTask(TRecvData& data, const TRecentReplies::TKey* key) {
    TCmdStream s = BodyStream(data);
    std::string path;
    // -1 is the import's failure value, sent when the path is missing, empty or has a length word
    // that overruns the body.
    int32_t result = -1;
    auto later = laterReply(data, key);
    // As in DoAddTask, the completion and the handler meet in the shared TLaterReply. An import's
    // completion always reports the line as kept, so it never turns the answer into a refusal.
    if (ReadCheckedString(s, path) && !path.empty())
        result = tasks_.ImportTaskThen(path, [later] { later->Listed(); });
    else
        later->Listed();
    TReply reply(data, CMD_IMPORT_TASK);
    reply.stream.WriteInteger(result);
    if (!later->Answer(data.ReplyBuffer, reply.stream.Size())) return true;
    reply.Send();
    return false;
}

void TClientCommands::DoMoveTask(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    const uint32_t handle = s.ReadDWord();
    const uint32_t direction = s.ReadDWord();
    int32_t index = 0;
    // An invalid handle or a failed move answers index 0.
    if (!ValidHandle(handle) || !tasks_.MoveTask(handle, direction, index)) index = 0;
    TReply reply(data, CMD_MOVE_TASK);
    reply.stream.WriteInteger(index);
    reply.Send();
}

void TClientCommands::DoGetFinishedTaskRecord(TRecvData& data) {
    const uint32_t handle = BodyStream(data).ReadDWord();
    TTaskTextInfo info;
    TReply reply(data, CMD_GET_FINISHED_TASK_RECORD);
    reply.Text(ValidHandle(handle) && tasks_.TaskInfo(handle, info) ? BuildTaskRecordText(info)
                                                                    : std::string());
    reply.Send();
}

void TClientCommands::DoSetWebCookie(TRecvData& data) {
    TCmdStream s = BodyStream(data);
    std::string cookie;
    // An absent string reads as empty and so clears the cookie, like 301. A length word that
    // overruns the body leaves the cookie unchanged.
    if (ReadCheckedString(s, cookie)) core_.SetWebCookie(cookie);
}

void TClientCommands::DoClearWebCookie(TRecvData&) {
    core_.SetWebCookie(std::string());
}

void TClientCommands::DoStopService(TRecvData&) {
    // The host only flags the stop. Once its Stopping() answers true, HandleUICommand drops every
    // further client command.
    core_.StopService();
}

}  // namespace sorrel
