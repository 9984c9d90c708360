#include "client/channel/DataModulefrm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/legacy/RecordedFiles.h"
#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"
#include "common/CommonFunc.h"
#include "common/UrlCrack.h"
#include "common/UrlLinkClass.h"
#include "common/WorkerGuard.h"
#include "platform/CodePage.h"
#include "platform/DebugLog.h"
#include "platform/SecretLookup.h"
#include "platform/SocketOwner.h"
#include "platform/Text.h"

namespace sorrel {

// One command as it goes out: the head, then fields in order. A field that does not fit one message
// marks the command unusable, so a cut string never reaches the service.
class TDMCommand {
public:
    explicit TDMCommand(uint16_t code) : bytes_(TUDPClient::kMaxMessage) {
        stream_.SetWriteBuffer(bytes_.data(), static_cast<int32_t>(bytes_.size()));
        Word(code).Word(0);
    }
    TDMCommand& Byte(uint8_t v) { return check(stream_.WriteByte(v)); }
    TDMCommand& Word(uint16_t v) { return check(stream_.WriteWord(v)); }
    TDMCommand& DWord(uint32_t v) { return check(stream_.WriteDWord(v)); }
    TDMCommand& Integer(int32_t v) { return check(stream_.WriteInteger(v)); }
    TDMCommand& Int64(int64_t v) { return check(stream_.WriteInt64(v)); }
    TDMCommand& Bytes(const void* data, int32_t n) { return check(stream_.WriteBuffer(data, n)); }
    TDMCommand& Text(std::string_view utf8) {
        const std::string ansi = Utf8ToAnsi(utf8);
        if (ansi.size() > 0xFFFF ||
            static_cast<int64_t>(ansi.size()) + 2 > stream_.Capacity() - stream_.Size())
            return check(false);
        stream_.WriteAnsiString(ansi);
        return *this;
    }
    bool Ok() const { return ok_; }
    const uint8_t* Data() const { return bytes_.data(); }
    int32_t Length() const { return stream_.Size(); }

private:
    TDMCommand& check(bool written) {
        ok_ = ok_ && written;
        return *this;
    }

    std::vector<uint8_t> bytes_;
    TCmdStream stream_;
    bool ok_ = true;
};

// The reply of one request as the senders read it.
struct TDMReply {
    std::vector<uint8_t> Buffer = std::vector<uint8_t>(TDM::kReplyBufferSize);
    int32_t Length = 0;

    int32_t IntegerAt4(int32_t failure) const {
        return Length >= 8 ? static_cast<int32_t>(GetLE(Buffer.data() + 4, 4)) : failure;
    }
    std::string TextAt4() const {
        if (Length < 4) return {};
        TCmdStream stream;
        stream.SetReadBuffer(Buffer.data(), Length);
        stream.Seek(4, 0);
        return stream.ReadString();
    }
};

namespace {

bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The last component of a name, with "/" and "\" both taken as separators; empty for a name that
// cannot be a file's (".", "..", a NUL byte).
std::string LastPathComponent(const std::string& name) {
    const size_t cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (last == "." || last == ".." || last.find('\0') != std::string::npos) return {};
    return last;
}

std::string Extension(const std::string& fileName) {
    const size_t slash = fileName.find_last_of("/\\");
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return fileName.substr(dot);
}

std::string FormatBusyMessage(const std::string& destFileName) {
    return "文件【" + destFileName + "】正在下载中";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Network watcher

TCheckNetWorkThread::TCheckNetWorkThread(std::function<bool()> check, std::atomic<bool>& online,
                                         const std::atomic<bool>& stopFlag, TChangeEvent onChange)
    : check_(std::move(check)), online_(online), stopFlag_(stopFlag), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { execute(); });
}

TCheckNetWorkThread::~TCheckNetWorkThread() {
    Terminate();
    if (thread_.joinable()) thread_.join();
}

void TCheckNetWorkThread::Terminate() {
    std::lock_guard lock(lock_);
    terminated_ = true;
    wake_.notify_all();
}

void TCheckNetWorkThread::execute() {
    auto ending = [this] { return terminated_ || stopFlag_.load(); };
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (ending()) return;
        }
        const bool online = check_ ? check_() : false;
        if (online != online_.load()) {
            online_.store(online);
            if (onChange_) onChange_(online);
        }
        std::unique_lock lock(lock_);
        for (int slice = 0; slice < 2 && !ending(); ++slice)
            wake_.wait_for(lock, std::chrono::milliseconds(500), ending);
    }
}

// ---------------------------------------------------------------------------------------------------
// Request thread

TRequestThread::TRequestThread() {
    thread_ = std::thread([this] { execute(); });
    id_ = thread_.get_id();
}

TRequestThread::~TRequestThread() {
    End();
}

bool TRequestThread::Post(std::function<void()> job) {
    std::lock_guard lock(lock_);
    if (ending_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

void TRequestThread::End() {
    {
        std::lock_guard lock(lock_);
        ending_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable() && !OnThread()) thread_.join();
}

void TRequestThread::execute() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A job that raises is that job's failure; the thread takes the next one.
        RunGuarded("TRequestThread", job);
    }
}

// ---------------------------------------------------------------------------------------------------
// Creation and destruction

TDM::TDM(TDMConfig config) : config_(std::move(config)) {
    dataDir_ = config_.DataDir.empty() ? DataPaths().DataDir : config_.DataDir;
    const std::string settingsFile = !config_.SettingsFile.empty() ? config_.SettingsFile
                                     : config_.DataDir.empty()     ? DataPaths().SysCfgFile
                                                                   : dataDir_ + "/Syscfg.ini";
    sysParam_ = std::make_unique<TSystemParam>(settingsFile, TSettingsOwner::Client);

    // The service reads the same file, so both find it in the data folder.
    const std::string proxyFile = config_.ProxyFile.empty() ? dataDir_ + "/Proxy.ini" : config_.ProxyFile;
    proxyManager_ = std::make_unique<TProxyServerManager>(proxyFile, proxyFile);
    // Profile passwords come from the desktop's secret store, read off the window thread.
    proxySecrets_ = std::make_unique<TProxySecretCache>([](const std::string& key) {
        return LookupStoredSecret(kSecretServiceName, key, kProxySecretTimeoutMs);
    });
    proxyManager_->StoredPassword = [this](const std::string& profile) {
        return proxySecrets_->Password(profile);
    };
    refreshProxySecrets();

    std::error_code ec;
    std::filesystem::create_directories(dataDir_ + "/Data", ec);
    try {
        historyDB_ = std::make_unique<TDBManager>(dataDir_ + "/Data/HisData.db");
    } catch (const std::exception& e) {
        OutputDebugString(std::string("[Sorrel] history database: ") + e.what());
    }
    shareTable_ = std::make_unique<TDBFileServer>(dataDir_ + "/Data/UserData.db", kShareTableCapacity);
    shareTable_->LoadFromFile();

    // The command channel is loopback only: one socket on 127.0.0.1, whatever MultiIPBind says.
    udpClient_.WorkThreadCount = 2;
    udpClient_.UserID = kClientUserID;
    udpClient_.BindAddress = kServiceAddress;
    udpClient_.UsedMulIPBind = false;
    udpClient_.StopFlag = &stopFlag_;
    udpClient_.SetDefaultPort(sysParam_->UIDefaultPort.load());
    udpClient_.OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
        UDPClientUDPClientRead(sender, data);
    };
    udpClient_.OnLateReply = [this](const TRecvData& data) {
        if (data.PeerIP == kServiceAddress && data.PeerPort == servicePort_.load()) serviceReplied();
    };
    servicePort_ = sysParam_->DefaultPort.load();
    try {
        udpClient_.SetActive(true);
    } catch (const std::exception& e) {
        bindError_ = e.what();
        OutputDebugString("[Sorrel] command channel not open: " + bindError_);
    }
    sysParam_->UIDefaultPort = static_cast<uint16_t>(udpClient_.DefaultPort());
    sysParam_->Save();

    if (config_.StartNetWatcher) {
        std::function<bool()> check =
            config_.OnlineCheck ? config_.OnlineCheck : [] { return IsNetworkConnected(); };
        netWatcher_ =
            std::make_unique<TCheckNetWorkThread>(std::move(check), networkOnline_, stopFlag_, [this](bool) {
                postEvent({TDMEvent::TKind::WindowMessage, WM_NET_STATE_CHANGED, 0, 0, {}});
            });
    }
}

TDM::~TDM() {
    stopFlag_ = true;
    // The stop flag ends the waits of the requests still queued; nothing asks after this.
    requests_.End();
    if (udpClient_.Active()) StopAllTasks();
    udpClient_.SetActive(false);
    proxyManager_->StoredPassword = nullptr;
    proxySecrets_.reset();
    proxyManager_.reset();
    historyDB_.reset();
    shareTable_.reset();
    ClearIconIndexCache();
    sysParam_.reset();
    netWatcher_.reset();
}

uint16_t TDM::ClientPort() const {
    return udpClient_.Active() ? static_cast<uint16_t>(udpClient_.DefaultPort()) : 0;
}

// ---------------------------------------------------------------------------------------------------
// Primitives

bool TDM::SendRequest(uint32_t ip, uint16_t port, uint32_t timeoutMs, int32_t& replyLength, uint8_t* buffer,
                      int32_t length, int32_t capacity) {
    replyLength = 0;
    if (buffer == nullptr || length < 0 || length > capacity) return false;
    // The reply lands in the caller's buffer, so the request goes out from a copy.
    const std::vector<uint8_t> message(buffer, buffer + length);
    return udpClient_.SendAndWait(ip, port, message.data(), length, buffer, capacity, replyLength, 0, 0,
                                  timeoutMs);
}

bool TDM::SendCommand(uint32_t ip, uint16_t port, bool framed, const void* buffer, int32_t length) {
    return framed ? udpClient_.SendData(ip, port, buffer, length)
                  : udpClient_.SendBuffer(ip, port, buffer, length);
}

bool TDM::sendOnce(const TDMCommand& command) {
    return command.Ok() &&
           SendCommand(kServiceAddress, servicePort_.load(), true, command.Data(), command.Length());
}

bool TDM::PostRequest(std::function<void()> job) {
    return requests_.Post(std::move(job));
}

bool TDM::request(const TDMCommand& command, int attempts, TDMReply& reply, int* answeredAttempt) {
    reply.Length = 0;
    if (!command.Ok()) return false;
    return requestHere(command.Data(), command.Length(), attempts, reply, answeredAttempt);
}

bool TDM::requestHere(const uint8_t* data, int32_t length, int attempts, TDMReply& reply,
                      int* answeredAttempt) {
    reply.Length = 0;
    const bool poll = pollScope();
    if (poll && pollGaveUp_) return false;
    // A poll asks a silent service once without waiting: its late reply, if any, ends the silence.
    // Other requests (a person's own commands) keep their full tries.
    const bool silent = poll && serviceSilent_.load();
    const uint32_t timeout = silent ? kSilentGlanceMs : kRequestTimeoutMs;
    if (silent) attempts = 1;
    // Every try carries the request's one number: a late answer to an earlier try answers it, and the
    // service knows a repeat from a new request.
    const uint32_t sequence = udpClient_.NextSequence();
    for (int attempt = 1; attempt <= attempts && !stopFlag_.load(); ++attempt) {
        int32_t got = 0;
        if (udpClient_.SendAndWait(kServiceAddress, servicePort_.load(), data, length, reply.Buffer.data(),
                                   static_cast<int32_t>(reply.Buffer.size()), got, sequence, 0, timeout) &&
            got > 0) {
            reply.Length = got;
            if (answeredAttempt) *answeredAttempt = attempt;
            serviceSilent_.store(false);
            if (!serviceAnswering_.exchange(true)) sendRegistration();
            return true;
        }
    }
    if (!stopFlag_.load()) {
        serviceAnswering_.store(false);
        serviceSilent_.store(true);
    }
    if (poll) pollGaveUp_ = true;
    return false;
}

void TDM::serviceReplied() {
    serviceSilent_.store(false);
    if (!serviceAnswering_.exchange(true)) sendRegistration();
}

int32_t TDM::requestCount(const TDMCommand& command, int32_t failure, int32_t* replyLength) {
    TDMReply reply;
    request(command, kRequestAttempts, reply);
    if (replyLength) *replyLength = reply.Length;
    return reply.IntegerAt4(failure);
}

std::string TDM::requestText(const TDMCommand& command) {
    TDMReply reply;
    request(command, kRequestAttempts, reply);
    return reply.TextAt4();
}

// ---------------------------------------------------------------------------------------------------
// Senders

void TDM::RegisterClient(uint32_t windowHandle) {
    // The service saves the port it actually bound in the same file.
    sysParam_->Load();
    servicePort_ = sysParam_->DefaultPort.load();
    registeredWindow_.store(windowHandle);
    sendRegistration();
}

void TDM::sendRegistration() {
    const int64_t window = registeredWindow_.load();
    if (window < 0) return;
    TDMCommand command(CMD_UI_REGISTER);
    command.DWord(static_cast<uint32_t>(window)).Word(ClientPort());
    sendOnce(command);
}

bool TDM::AddDownTask(TDownTaskParam& param, bool showDialog, bool checkHistoryFlag, int32_t* taskHandle,
                      bool* replied) {
    if (taskHandle) *taskHandle = 0;
    if (replied) *replied = false;
    if (!PrepareAddTask(param, showDialog, checkHistoryFlag)) return false;
    int answered = 0;
    const int32_t result = SendAddTask(param, &answered, replied);
    if (taskHandle) *taskHandle = result;
    // A -1 that answers a repeated attempt may be the echo of our own first attempt, whose reply was
    // lost: only the first attempt's -1 surely means someone else's download.
    if (result == -1 && answered == 1) TellAlreadyDownloading(param.DestFileName);
    return result > 0;
}

bool TDM::PrepareAddTask(TDownTaskParam& param, bool showDialog, bool checkHistoryFlag) {
    if (AsciiLower(param.MainUrl).starts_with(kFileLinkPrefix)) {
        if (auto link = TBrenmoorLinkManager::ParseLink(param.MainUrl)) {
            param.FileName = link->Name;
            param.FileSize = link->Size;
            HexToSHA1Digest(link->HashText, param.BrenmoorHash);
        }
    } else if (param.FileName.empty()) {
        param.FileName = TUrlCrack(TrimBlanks(param.MainUrl), true).FileName;
    }

    if (showDialog && OnShowNewTaskDialog && !OnShowNewTaskDialog(param)) return false;

    param.FileName = LastPathComponent(TrimBlanks(param.FileName));
    if (param.FileName.empty()) return false;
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
    param.CheckFile = sysParam_->CheckFile.load() ? 1 : 0;
    return true;
}

namespace {

// The command's stream points into its own bytes: it is built in place, never copied.
std::unique_ptr<TDMCommand> addCommand(const TDownTaskParam& param) {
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

int32_t TDM::SendAddTask(const TDownTaskParam& param, int* answeredAttempt, bool* replied) {
    const std::unique_ptr<TDMCommand> command = addCommand(param);
    TDMReply reply;
    int answered = 0;
    request(*command, kAddAttempts, reply, &answered);
    if (answeredAttempt) *answeredAttempt = answered;
    if (replied) *replied = reply.Length >= 8;
    // Without an answer the add failed: -1, never the 0 of a refusal.
    return reply.IntegerAt4(-1);
}

std::vector<int32_t> TDM::SendAddTasks(const std::vector<TDownTaskParam>& params,
                                       std::vector<int>* answeredAttempts) {
    std::vector<std::unique_ptr<TDMCommand>> commands;
    commands.reserve(params.size());
    for (const TDownTaskParam& param : params)
        commands.push_back(addCommand(param));
    std::vector<TDMReply> replies(params.size());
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
    const auto unanswered = [&] {
        return std::any_of(requests.begin(), requests.end(),
                           [](const TUDPClient::TRequest& r) { return r.Data && r.ReplyLength == 0; });
    };
    bool anyReply = false;
    for (int attempt = 1; attempt <= kAddAttempts && !stopFlag_.load() && unanswered(); ++attempt) {
        std::vector<TUDPClient::TRequest> open;
        std::vector<size_t> at;
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].Data && requests[i].ReplyLength == 0) {
                open.push_back(requests[i]);
                at.push_back(i);
            }
        udpClient_.SendAndWaitAll(kServiceAddress, servicePort_.load(), open, 0, kRequestTimeoutMs);
        for (size_t k = 0; k < open.size(); ++k) {
            // The number given at the first try is the request's for every try after it.
            requests[at[k]].Sequence = open[k].Sequence;
            if (open[k].ReplyLength <= 0) continue;
            requests[at[k]].ReplyLength = open[k].ReplyLength;
            replies[at[k]].Length = open[k].ReplyLength;
            answered[at[k]] = attempt;
            anyReply = true;
        }
    }
    if (anyReply) {
        serviceSilent_.store(false);
        if (!serviceAnswering_.exchange(true)) sendRegistration();
    } else if (!params.empty() && !stopFlag_.load()) {
        serviceAnswering_.store(false);
        serviceSilent_.store(true);
    }
    std::vector<int32_t> results;
    results.reserve(params.size());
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
    if (!historyDB_) return;
    const int32_t id = historyDB_->FindDownHistoryBySourceUrl(param.MainUrl);
    if (id < 0) return;
    param.AddResult = 3;
    if (!OnConfirmRedownload || !OnConfirmRedownload(kRedownloadQuestion)) {
        proceed = false;
        return;
    }
    const std::string fileName = historyDB_->GetDownHistoryFileName(id);
    historyDB_->DeleteDownHistory(id);
    if (!fileName.empty()) RemoveRecordedFile(fileName);
}

void TDM::DeleteTask(uint32_t handle, bool deleteFiles) {
    TDMCommand command(CMD_DELETE_TASK);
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
    const int32_t count = requestCount(TDMCommand(CMD_GET_TASK_COUNT), -1, &length);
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
    if (!profiles.empty()) proxySecrets_->Refresh(std::move(profiles));
}

void TDM::AddShareFile(const std::string& path, const std::string& hashText, int64_t size) {
    TDMCommand command(CMD_ADD_SHARE_FILE);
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
    return requestCount(command.Text(indexFile), -1);
}

int32_t TDM::MoveTask(uint32_t handle, int32_t direction) {
    TDMCommand command(CMD_MOVE_TASK);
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
    if (!command->Ok()) return;
    PostRequest([this, command] {
        TDMReply reply;
        requestHere(command->Data(), command->Length(), 1, reply, nullptr);
    });
}

void TDM::ClearWebCookie() {
    sendOnce(TDMCommand(CMD_CLEAR_WEB_COOKIE));
}

void TDM::StopService() {
    sendOnce(TDMCommand(CMD_STOP_SERVICE));
}

// ---------------------------------------------------------------------------------------------------
// Share table, proxy, icons

bool TDM::FindShareFile(const std::string& path, TSHA1Digest& hash, int64_t& size) {
    TShareFileInfo info;
    if (!shareTable_ || shareTable_->FindByPath(path, &info) < 0) return false;
    hash = info.Hash;
    size = info.FileSize;
    return true;
}

TProxyType TDM::SelectProxy(int32_t kind, std::string& server, uint16_t& port, std::string& userName,
                            std::string& password) {
    if (!proxyManager_) return ptNone;
    return proxyManager_->GetProxy(kind, server, port, userName, password);
}

int32_t TDM::FindCachedIconIndex(const std::string& extension) {
    const std::string key = AsciiLower(extension);
    std::lock_guard lock(iconLock_);
    for (const TImgIndex& item : iconCache_)
        if (item.Extension == key) return item.Index;
    return -1;
}

void TDM::ClearIconIndexCache() {
    std::lock_guard lock(iconLock_);
    iconCache_.clear();
}

int32_t TDM::GetFileIconIndex(const std::string& fileName) {
    const std::string extension = AsciiLower(Extension(fileName));
    // A program's icon is its own, so ".exe" is asked every time.
    const bool program = extension == ".exe";
    if (!program) {
        const int32_t cached = FindCachedIconIndex(extension);
        if (cached != -1) return cached;
    }
    const int32_t index = IconIndexSource ? IconIndexSource(fileName) : -1;
    if (index != -1 && !program) {
        std::lock_guard lock(iconLock_);
        iconCache_.push_back({extension, index});
    }
    return index;
}

// ---------------------------------------------------------------------------------------------------
// Notices

void TDM::UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data) {
    (void)sender;
    if (!AcceptNotice(data)) return;
    try {
        HandleNotify(data.Body, data.BodyLength);
    } catch (const std::exception& e) {
        OutputDebugString(std::string("[Sorrel] notice dropped: ") + e.what());
    }
}

bool TDM::AcceptNotice(const TRecvData& data) const {
    if (data.Body == nullptr || data.BodyLength < 4 || GetLE(data.Body, 2) != CMD_NOTIFY) return false;
    // Loopback is shared by every user of the machine: take notices only from the service's port,
    // and only from a socket of our own user.
    if (data.PeerIP != kServiceAddress || data.PeerPort != servicePort_.load()) return false;
    std::vector<uid_t> owners;
    if (!UdpSocketOwners(data.PeerIP, data.PeerPort, owners) || owners.empty()) return false;
    return std::all_of(owners.begin(), owners.end(), [](uid_t owner) { return owner == ::geteuid(); });
}

void TDM::HandleNotify(const uint8_t* body, int32_t length) {
    if (body == nullptr || length < kNotifyFixedSize) return;
    TCmdStream stream;
    stream.SetReadBuffer(body, length);
    stream.Seek(4, 0);
    const uint32_t code = stream.ReadDWord();
    const uint32_t wParam = stream.ReadDWord();
    const uint32_t lParam = stream.ReadDWord();
    switch (code) {
        case NOTIFY_TASK_FINISHED:
            postEvent({TDMEvent::TKind::TaskFinished, 0, wParam, lParam, stream.ReadString()});
            break;
        case NOTIFY_NEW_VERSION:
            postEvent({TDMEvent::TKind::NewVersion, 0, wParam, lParam, stream.ReadString()});
            break;
        case NOTIFY_LOGIN_REQUIRED:
            postEvent({TDMEvent::TKind::WindowMessage, WM_LOGIN_STATE, wParam, lParam, {}});
            break;
        case NOTIFY_SESSION_STATE:
            postEvent({TDMEvent::TKind::WindowMessage, WM_SESSION_STATE, wParam, lParam, {}});
            break;
        default:
            break;
    }
}

void TDM::postEvent(TDMEvent event) {
    std::function<void()> handler;
    {
        std::lock_guard lock(eventLock_);
        if (events_.size() >= kMaxQueuedEvents) {
            OutputDebugString("[Sorrel] window thread behind, event dropped");
            return;
        }
        events_.push_back(std::move(event));
        handler = onEventQueued_;
    }
    if (handler) handler();
}

void TDM::SetEventQueuedHandler(std::function<void()> handler) {
    std::lock_guard lock(eventLock_);
    onEventQueued_ = std::move(handler);
}

std::vector<TDMEvent> TDM::TakeEvents() {
    std::lock_guard lock(eventLock_);
    std::vector<TDMEvent> taken(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

}  // namespace sorrel
