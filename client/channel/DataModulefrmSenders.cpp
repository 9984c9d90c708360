// TDM's senders: one member a command, each building its command and reading its reply through the
// module's transport (DataModulefrm.cpp).
#include <memory>
#include <string>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "client/channel/DataModulefrmCommand.h"
#include "client/legacy/RecordedFiles.h"
#include "common/UrlCrack.h"
#include "common/UrlLinkClass.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// Both separator styles count; an empty path has no separator, so a separator is appended after
// it.
bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The last component of a name, with "/" and "\" both taken as separators; empty for a name that
// cannot be a file's (".", "..", a NUL byte).
std::string LastPathComponent(const std::string& name) {
    // Both separators are searched for, so "a/b\c.txt" gives "c.txt"; a name ending in a
    // separator, such as "dir/", leaves an empty component and is rejected.
    const size_t cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (last == "." || last == ".." || last.find('\0') != std::string::npos) return {};
    return last;
}

// The text handed to OnShowAlreadyDownloading, built around the destination path.
std::string FormatBusyMessage(const std::string& destFileName) {
    return "文件【" + destFileName + "】正在下载中";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Senders

bool TDM::AddDownTask(TDownTaskParam& param, bool showDialog, bool checkHistoryFlag, int32_t* taskHandle,
                      bool* replied) {
    // The outputs are cleared first, so every early return leaves a handle of 0 and no reply.
    if (taskHandle) *taskHandle = 0;
    if (replied) *replied = false;
    if (!PrepareAddTask(param, showDialog, checkHistoryFlag)) return false;
    // Set by SendAddTask to the number of the try that drew the reply, 1 for the first and 0 when
    // none did.
    int answered = 0;
    const int32_t result = SendAddTask(param, &answered, replied);
    if (taskHandle) *taskHandle = result;
    // A -1 that answers a repeated attempt may be the echo of our own first attempt, whose reply was
    // lost: only the first attempt's -1 surely means someone else's download.
    if (result == -1 && answered == 1) TellAlreadyDownloading(param.DestFileName);
    // Only a positive handle is an added task; 0 is a refusal and -1 is no answer or a busy file.
    return result > 0;
}

// Order matters: the name is filled in before the dialog so the dialog can show and edit it, and
// it is cleaned after the dialog so an edited name is cleaned too. Returns false on a cancelled
// dialog, an empty name or a declined history question.
bool TDM::PrepareAddTask(TDownTaskParam& param, bool showDialog, bool checkHistoryFlag) {
    // The prefix is compared case-insensitively; a link that fails to parse keeps the given
    // fields, and the address is not used as a name here.
    if (AsciiLower(param.MainUrl).starts_with(kFileLinkPrefix)) {
        if (auto link = TBrenmoorLinkManager::ParseLink(param.MainUrl)) {
            param.FileName = link->Name;
            param.FileSize = link->Size;
            HexToSHA1Digest(link->HashText, param.BrenmoorHash);
        }
    } else if (param.FileName.empty()) {
        // Only an empty name is taken from the address, so a name the caller gave is kept.
        param.FileName = TUrlCrack(TrimBlanks(param.MainUrl), true).FileName;
    }

    // Without a dialog handler the dialog step is skipped and the task goes on.
    if (showDialog && OnShowNewTaskDialog && !OnShowNewTaskDialog(param)) return false;

    // Reduced to its last component, so a name with folders in it, such as "x/y.zip", becomes
    // "y.zip" in the destination folder.
    param.FileName = LastPathComponent(TrimBlanks(param.FileName));
    if (param.FileName.empty()) return false;
    // Type 1 always goes under the data folder's Update folder, whatever destination was given.
    if (param.DownType == 1) {
        param.DestFileName = dataDir_ + "/Update/" + param.FileName;
    } else if (param.DestFileName.find_first_of("/\\") == std::string::npos) {
        std::string folder = sysParam_->DownDir.Get();
        if (!EndsWithSeparator(folder)) folder += '/';
        param.DestFileName = folder + param.FileName;
    }

    if (checkHistoryFlag) {
        bool proceed = true;
        checkHistory(param, proceed);
        if (!proceed) return false;
    }
    // Read from the settings at preparation time, as 1 or 0.
    param.CheckFile = sysParam_->CheckFile.load() ? 1 : 0;
    return true;
}

namespace {

// The command's stream points into its own bytes: it is built in place, never copied.
std::unique_ptr<TDMCommand> addCommand(const TDownTaskParam& param) {
    // The chained calls set the wire layout, so their order must match the service's; any field
    // that does not fit leaves Ok() false. Each text is converted to ANSI and needs its length
    // plus 2 bytes of room.
    auto command = std::make_unique<TDMCommand>(CMD_ADD_TASK);
    command->Int64(param.FileSize)
        .Bytes(param.SHA1Hash.data(), static_cast<int32_t>(param.SHA1Hash.size()))
        .Bytes(param.BrenmoorHash.data(), static_cast<int32_t>(param.BrenmoorHash.size()))
        .Byte(param.DownType)
        .Byte(static_cast<uint8_t>(param.ResType))
        .Byte(param.DownFinishExec)
        .Text(param.MainUrl)
        .Text(param.RefererUrl)
        .Text(param.DestFileName)
        .Text(param.ExtraInfo);
    return command;
}

}  // namespace

// Builds the command only to test that it fits; nothing is sent.
bool TDM::AddTaskFits(const TDownTaskParam& param) {
    return addCommand(param)->Ok();
}

int32_t TDM::SendAddTask(const TDownTaskParam& param, int* answeredAttempt, bool* replied, uint32_t* sequence,
                         int attempts) {
    const std::unique_ptr<TDMCommand> command = addCommand(param);
    TDMReply reply;
    int answered = 0;
    request(*command, attempts, reply, &answered, sequence);
    if (answeredAttempt) *answeredAttempt = answered;
    // Eight bytes hold the 4-byte head and the integer result; a shorter reply counts as no reply.
    if (replied) *replied = reply.Length >= 8;
    // Without an answer the add failed: -1, never the 0 of a refusal.
    return reply.IntegerAt4(-1);
}

// Every command is built before any request points at it, and the replies vector is sized once
// before its buffers are taken. The requests hold raw pointers into both, so neither vector may
// grow afterwards.
std::vector<int32_t> TDM::SendAddTasks(const std::vector<TDownTaskParam>& params,
                                       std::vector<int>* answeredAttempts) {
    std::vector<std::unique_ptr<TDMCommand>> commands;
    commands.reserve(params.size());
    for (const TDownTaskParam& param : params)
        commands.push_back(addCommand(param));
    std::vector<TDMReply> replies(params.size());
    // A request left with no Data is never sent.
    std::vector<TUDPClient::TRequest> requests(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        // A record too long for one message is not sent: it stays unanswered (-1), as SendAddTask's.
        if (!commands[i]->Ok()) continue;
        requests[i].Data = commands[i]->Data();
        requests[i].Length = commands[i]->Length();
        requests[i].ReplyBuffer = replies[i].Buffer.data();
        requests[i].ReplyCapacity = static_cast<int32_t>(replies[i].Buffer.size());
    }
    std::vector<int> answered(params.size(), 0);
    // A request is still open while it was built and has no reply.
    const auto unanswered = [&] {
        return std::any_of(requests.begin(), requests.end(),
                           [](const TUDPClient::TRequest& r) { return r.Data && r.ReplyLength == 0; });
    };
    bool anyReply = false;
    // Each try resends only the open requests, all together; the loop ends early once all are
    // answered or the module is stopping.
    for (int attempt = 1; attempt <= kAddAttempts && !stopFlag_.load() && unanswered(); ++attempt) {
        std::vector<TUDPClient::TRequest> open;
        std::vector<size_t> at;
        // at maps each open request back to its place in requests.
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].Data && requests[i].ReplyLength == 0) {
                open.push_back(requests[i]);
                at.push_back(i);
            }
        udpClient_.SendAndWaitAll(kServiceAddress, servicePort_.load(), open, 0, kRequestTimeoutMs);
        for (size_t k = 0; k < open.size(); ++k) {
            // The number given at the first try is the request's for every try after it.
            requests[at[k]].Sequence = open[k].Sequence;
            // Without a reply the request stays open for the next try.
            if (open[k].ReplyLength <= 0) continue;
            requests[at[k]].ReplyLength = open[k].ReplyLength;
            replies[at[k]].Length = open[k].ReplyLength;
            // Recording the try lets callers treat only a first-try -1 as a busy file.
            answered[at[k]] = attempt;
            anyReply = true;
        }
    }
    if (anyReply) {
        serviceSilent_.store(false);
        // exchange returns the old value, so registration is sent only when the service turns from
        // silent to answering.
        if (!serviceAnswering_.exchange(true)) sendRegistration();
    } else if (!params.empty() && !stopFlag_.load()) {
        serviceAnswering_.store(false);
        serviceSilent_.store(true);
    }
    std::vector<int32_t> results;
    results.reserve(params.size());
    // Results follow params' order; unsent and unanswered records give -1.
    for (const TDMReply& reply : replies)
        results.push_back(reply.IntegerAt4(-1));
    if (answeredAttempts) *answeredAttempts = std::move(answered);
    return results;
}

void TDM::TellAlreadyDownloading(const std::string& destFileName) {
    if (OnShowAlreadyDownloading) OnShowAlreadyDownloading(FormatBusyMessage(destFileName));
}

// A finished download of the same address: asked whether to download again; yes removes the row and
// the file it left.
void TDM::checkHistory(TDownTaskParam& param, bool& proceed) {
    proceed = true;
    // Without a history database, nothing is asked and the task goes on.
    if (!historyDB_) return;
    const int32_t id = historyDB_->FindDownHistoryBySourceUrl(param.MainUrl);
    if (id < 0) return;
    // Set before the question, so it stays 3 even when the person declines.
    param.AddResult = 3;
    // Without a confirm handler the answer counts as no.
    if (!OnConfirmRedownload || !OnConfirmRedownload(kRedownloadQuestion)) {
        proceed = false;
        return;
    }
    // Read before the row is deleted, while it can still be found by id.
    const std::string fileName = historyDB_->GetDownHistoryFileName(id);
    historyDB_->DeleteDownHistory(id);
    // An empty name removes no file; the row is deleted either way.
    if (!fileName.empty()) RemoveRecordedFile(fileName);
}

void TDM::DeleteTask(uint32_t handle, bool deleteFiles) {
    TDMCommand command(CMD_DELETE_TASK);
    // The flag goes out as a byte, 1 or 0, after the handle.
    command.DWord(handle).Byte(deleteFiles ? 1 : 0);
    sendOnce(command);
}

void TDM::StartTask(uint32_t handle) {
    TDMCommand command(CMD_START_TASK);
    sendOnce(command.DWord(handle));
}

void TDM::StopTask(uint32_t handle) {
    TDMCommand command(CMD_STOP_TASK);
    sendOnce(command.DWord(handle));
}

std::string TDM::GetTaskInfo(uint32_t handle) {
    TDMCommand command(CMD_GET_TASK_INFO);
    return requestText(command.DWord(handle));
}

std::string TDM::GetTaskInfoByIndex(int32_t index) {
    TDMCommand command(CMD_GET_TASK_INFO_BY_INDEX);
    return requestText(command.Integer(index));
}

int32_t TDM::GetTaskCount() {
    int32_t length = 0;
    // requestCount reports the reply length through length; a failure yields -1.
    const int32_t count = requestCount(TDMCommand(CMD_GET_TASK_COUNT), -1, &length);
    // Under 8 bytes there is no count in the reply; the -1 is logged and returned.
    if (length < 8)
        OutputDebugString("[Sorrel] Get Down Task Count UDP ReplySize has Error:" + std::to_string(length));
    return count;
}

void TDM::StartAllTasks() {
    sendOnce(TDMCommand(CMD_START_ALL_TASKS));
}

void TDM::StopAllTasks() {
    sendOnce(TDMCommand(CMD_STOP_ALL_TASKS));
}

int32_t TDM::GetSourceCount(uint32_t handle) {
    TDMCommand command(CMD_GET_SOURCE_COUNT);
    return requestCount(command.DWord(handle), 0);
}

std::string TDM::GetSourceInfo(uint32_t handle, int32_t index) {
    TDMCommand command(CMD_GET_SOURCE_INFO);
    command.DWord(handle).Integer(index);
    TDMReply reply;
    // Read by hand: after the head, an integer flag of 1 must come before the text, and any other
    // flag gives an empty text.
    request(command, kRequestAttempts, reply);
    if (reply.Length < 4) return {};
    TCmdStream stream;
    stream.SetReadBuffer(reply.Buffer.data(), reply.Length);
    stream.Seek(4, 0);
    if (stream.ReadInteger(0) != 1) return {};
    return stream.ReadString();
}

std::vector<uint8_t> TDM::GetBlockStates(uint32_t handle) {
    TDMCommand command(CMD_GET_BLOCK_STATES);
    command.DWord(handle);
    TDMReply reply;
    request(command, kRequestAttempts, reply);
    if (reply.Length < 4) return {};
    // Every byte after the 4-byte head is one state; a reply of 4 bytes or fewer gives an empty
    // list.
    return {reply.Buffer.begin() + 4, reply.Buffer.begin() + reply.Length};
}

std::string TDM::GetUploadInfoByIndex(int32_t index) {
    TDMCommand command(CMD_GET_UPLOAD_INFO_BY_INDEX);
    return requestText(command.Integer(index));
}

int32_t TDM::GetUploadCount() {
    return requestCount(TDMCommand(CMD_GET_UPLOAD_COUNT), 0);
}

void TDM::NotifySettingsChanged() {
    refreshProxySecrets();
    sendOnce(TDMCommand(CMD_RELOAD_SETTINGS));
}

void TDM::refreshProxySecrets() {
    std::vector<std::string> profiles = proxyManager_->ProfileNames();
    // An empty profile list leaves the stored secrets as they were.
    if (!profiles.empty()) proxySecrets_->Refresh(std::move(profiles));
}

void TDM::AddShareFile(const std::string& path, const std::string& hashText, int64_t size) {
    TDMCommand command(CMD_ADD_SHARE_FILE);
    // Size first, then path and hash as ANSI texts; a text that does not fit leaves the command
    // unusable.
    command.Int64(size).Text(path).Text(hashText);
    sendOnce(command);
}

void TDM::RemoveShareFile(const std::string& path) {
    TDMCommand command(CMD_REMOVE_SHARE_FILE);
    sendOnce(command.Text(path));
}

int32_t TDM::GetRunningCount() {
    return requestCount(TDMCommand(CMD_GET_RUNNING_COUNT), 0);
}

int32_t TDM::ImportTask(const std::string& indexFile) {
    TDMCommand command(CMD_IMPORT_TASK);
    // -1 is the result when no answer came.
    return requestCount(command.Text(indexFile), -1);
}

int32_t TDM::MoveTask(uint32_t handle, int32_t direction) {
    TDMCommand command(CMD_MOVE_TASK);
    // The direction goes out as a signed integer after the handle; -1 when no answer came.
    return requestCount(command.DWord(handle).Integer(direction), -1);
}

std::string TDM::GetFinishedTaskRecord(uint32_t handle) {
    TDMCommand command(CMD_GET_FINISHED_TASK_RECORD);
    return requestText(command.DWord(handle));
}

void TDM::SendWebCookie(const std::string& cookie) {
    // Sent as a request although the service never answers it, so it waits its 250 ms once: on the
    // request thread, which the caller does not wait for.
    auto command = std::make_shared<TDMCommand>(CMD_SET_WEB_COOKIE);
    command->Text(cookie);
    // A cookie too long for one message is dropped before anything is posted.
    if (!command->Ok()) return;
    PostRequest([this, command] {
        TDMReply reply;
        // One try only, with no answered-try output.
        requestHere(command->Data(), command->Length(), 1, reply, nullptr);
    });
}

void TDM::ClearWebCookie() {
    sendOnce(TDMCommand(CMD_CLEAR_WEB_COOKIE));
}

void TDM::StopService() {
    sendOnce(TDMCommand(CMD_STOP_SERVICE));
}

}  // namespace sorrel
