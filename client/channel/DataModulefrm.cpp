// The module's transport and everything it owns: the network watcher, the request thread, the UDP
// client with its request/retry, the registration, the share table, proxies and icons, and the
// notices. The senders are in DataModulefrmSenders.cpp.
#include "client/channel/DataModulefrm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/channel/DataModulefrmCommand.h"
#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"
#include "common/CommonFunc.h"
#include "common/UrlCrack.h"
#include "common/WorkerGuard.h"
#include "platform/DebugLog.h"
#include "platform/SecretLookup.h"
#include "platform/SocketOwner.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// Returns the suffix from the last dot, the dot included, only when that dot lies after the last
// slash or backslash: "x/file.tar.gz" gives ".gz", while "a.b/c" and "noext" give an empty string.
std::string Extension(const std::string& fileName) {
    const size_t slash = fileName.find_last_of("/\\");
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return fileName.substr(dot);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Network watcher

TCheckNetWorkThread::TCheckNetWorkThread(std::function<bool()> check, std::atomic<bool>& online,
                                         const std::atomic<bool>& stopFlag, TChangeEvent onChange)
    : check_(std::move(check)), online_(online), stopFlag_(stopFlag), onChange_(std::move(onChange)) {
    // Started in the body, after every member the loop reads has been set; the destructor's
    // Terminate and join end it before those members go.
    thread_ = std::thread([this] { execute(); });
}

// Terminate wakes the wait at once, so the join waits at most for a check already in progress.
TCheckNetWorkThread::~TCheckNetWorkThread() {
    Terminate();
    if (thread_.joinable()) thread_.join();
}

void TCheckNetWorkThread::Terminate() {
    std::lock_guard lock(lock_);
    terminated_ = true;
    wake_.notify_all();
}

// Checks the network about once a second and calls onChange_ on this thread only when the result
// differs from the shared flag, which it updates first.
void TCheckNetWorkThread::execute() {
    auto ending = [this] { return terminated_ || stopFlag_.load(); };
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (ending()) return;
        }
        // No check function counts as offline.
        const bool online = check_ ? check_() : false;
        if (online != online_.load()) {
            online_.store(online);
            if (onChange_) onChange_(online);
        }
        std::unique_lock lock(lock_);
        // Two 500 ms waits instead of one second: a stop flag set without a notify is noticed
        // within half a second.
        for (int slice = 0; slice < 2 && !ending(); ++slice)
            wake_.wait_for(lock, std::chrono::milliseconds(500), ending);
    }
}

// ---------------------------------------------------------------------------------------------------
// Request thread

TRequestThread::TRequestThread() {
    thread_ = std::thread([this] { execute(); });
    // Kept so End can tell when it is called from a job on this very thread.
    id_ = thread_.get_id();
}

TRequestThread::~TRequestThread() {
    End();
}

// After End has been called the job is refused and false is returned; nothing is queued.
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
    // Called from a job on the request thread, End only marks ending: joining itself would throw.
    if (thread_.joinable() && !OnThread()) thread_.join();
}

void TRequestThread::execute() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            // The thread returns only once the queue is empty, so jobs posted before End still run
            // before it ends.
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
    // An explicit settings file wins. With no data folder in the config the shared SysCfgFile is
    // used; otherwise, with DataDir "/d", it is "/d/Syscfg.ini".
    dataDir_ = config_.DataDir.empty() ? DataPaths().DataDir : config_.DataDir;
    const std::string settingsFile = !config_.SettingsFile.empty() ? config_.SettingsFile
                                     : config_.DataDir.empty()     ? DataPaths().SysCfgFile
                                                                   : dataDir_ + "/Syscfg.ini";
    sysParam_ = std::make_unique<TSystemParam>(settingsFile, TSettingsOwner::Client);

    // The service reads the same file, so both find it in the data folder.
    const std::string proxyFile = config_.ProxyFile.empty() ? dataDir_ + "/Proxy.ini" : config_.ProxyFile;
    // One file is passed as both arguments: the same proxy list is read and written.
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
    // A database that cannot be opened leaves historyDB_ null and the module still starts;
    // create_directories reports its own failure only through ec.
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
    // The channel's waits watch the module's stop flag, so the destructor can cut them short.
    udpClient_.StopFlag = &stopFlag_;
    udpClient_.SetDefaultPort(sysParam_->UIDefaultPort.load());
    udpClient_.OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
        UDPClientUDPClientRead(sender, data);
    };
    // A reply arriving after its wait ended still counts, but only from the service's address and
    // current port.
    udpClient_.OnLateReply = [this](const TRecvData& data) {
        if (data.PeerIP == kServiceAddress && data.PeerPort == servicePort_.load()) serviceReplied();
    };
    // Reloaded from the settings by RegisterClient.
    servicePort_ = sysParam_->DefaultPort.load();
    // A channel that cannot open leaves bindError_ set for the caller to read; ClientPort then
    // reports 0.
    try {
        udpClient_.SetActive(true);
    } catch (const std::exception& e) {
        bindError_ = e.what();
        OutputDebugString("[Sorrel] command channel not open: " + bindError_);
    }
    // Whatever port the channel reports after activation is saved back into the settings.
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
    // Set first so request retries and the watcher's waits stop early; End then runs the queued
    // jobs before joining.
    stopFlag_ = true;
    // The stop flag ends the waits of the requests still queued; nothing asks after this.
    requests_.End();
    // StopAllTasks needs the open channel, so it runs before the channel is closed.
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

// Zero while the channel is closed, so a registration then carries port 0.
uint16_t TDM::ClientPort() const {
    return udpClient_.Active() ? static_cast<uint16_t>(udpClient_.DefaultPort()) : 0;
}

// ---------------------------------------------------------------------------------------------------
// Primitives

bool TDM::SendRequest(uint32_t ip, uint16_t port, uint32_t timeoutMs, int32_t& replyLength, uint8_t* buffer,
                      int32_t length, int32_t capacity) {
    // The request and its reply share the caller's buffer; a length beyond capacity or a null
    // buffer fails without sending.
    replyLength = 0;
    if (buffer == nullptr || length < 0 || length > capacity) return false;
    // The reply lands in the caller's buffer, so the request goes out from a copy.
    const std::vector<uint8_t> message(buffer, buffer + length);
    return udpClient_.SendAndWait(ip, port, message.data(), length, buffer, capacity, replyLength, 0, 0,
                                  timeoutMs);
}

// framed goes through SendData, otherwise the bytes go out raw through SendBuffer.
bool TDM::SendCommand(uint32_t ip, uint16_t port, bool framed, const void* buffer, int32_t length) {
    return framed ? udpClient_.SendData(ip, port, buffer, length)
                  : udpClient_.SendBuffer(ip, port, buffer, length);
}

// One framed send to the service with no reply awaited and no retry; a command that failed to
// build is not sent.
bool TDM::sendOnce(const TDMCommand& command) {
    return command.Ok() &&
           SendCommand(kServiceAddress, servicePort_.load(), true, command.Data(), command.Length());
}

bool TDM::PostRequest(std::function<void()> job) {
    return requests_.Post(std::move(job));
}

bool TDM::request(const TDMCommand& command, int attempts, TDMReply& reply, int* answeredAttempt,
                  uint32_t* sequence) {
    reply.Length = 0;
    if (!command.Ok()) return false;
    return requestHere(command.Data(), command.Length(), attempts, reply, answeredAttempt, sequence);
}

bool TDM::requestHere(const uint8_t* data, int32_t length, int attempts, TDMReply& reply,
                      int* answeredAttempt, uint32_t* sequence) {
    reply.Length = 0;
    const bool poll = pollScope();
    // Once a poll has given up, further poll requests return false without sending anything.
    if (poll && pollGaveUp_) return false;
    // A poll asks a silent service once without waiting: its late reply, if any, ends the silence.
    // Other requests (a person's own commands) keep their full tries.
    const bool silent = poll && serviceSilent_.load();
    const uint32_t timeout = silent ? kSilentGlanceMs : kRequestTimeoutMs;
    if (silent) attempts = 1;
    // Every try carries the request's one number: a late answer to an earlier try answers it, and the
    // service knows a repeat from a new request.
    const uint32_t number = sequence != nullptr && *sequence != 0 ? *sequence : udpClient_.NextSequence();
    if (sequence != nullptr) *sequence = number;
    // With three attempts, up to three waits of kRequestTimeoutMs each; a silent service under a
    // poll gets one wait of kSilentGlanceMs.
    for (int attempt = 1; attempt <= attempts && !stopFlag_.load(); ++attempt) {
        int32_t got = 0;
        if (udpClient_.SendAndWait(kServiceAddress, servicePort_.load(), data, length, reply.Buffer.data(),
                                   static_cast<int32_t>(reply.Buffer.size()), got, number, 0, timeout) &&
            got > 0) {
            reply.Length = got;
            if (answeredAttempt) *answeredAttempt = attempt;
            serviceSilent_.store(false);
            // The first answer after silence sends the registration again, so a service that comes
            // back learns the client's window and port.
            if (!serviceAnswering_.exchange(true)) sendRegistration();
            return true;
        }
    }
    // Failures caused by the stop flag do not mark the service silent.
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

// The request's success is not checked here: a failed request leaves Length 0, and the reply's
// IntegerAt4 is given the failure value.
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
// Registration (the senders, one a command, are in DataModulefrmSenders.cpp)

void TDM::RegisterClient(uint32_t windowHandle) {
    // The service saves the port it actually bound in the same file.
    sysParam_->Load();
    // Stored before sending, so later re-registrations after a silence use this window.
    servicePort_ = sysParam_->DefaultPort.load();
    registeredWindow_.store(windowHandle);
    sendRegistration();
}

void TDM::sendRegistration() {
    const int64_t window = registeredWindow_.load();
    // A negative value means no window has registered yet, and nothing is sent.
    if (window < 0) return;
    TDMCommand command(CMD_UI_REGISTER);
    // The payload is the window as a 32-bit value followed by the client's 16-bit port.
    command.DWord(static_cast<uint32_t>(window)).Word(ClientPort());
    sendOnce(command);
}

// ---------------------------------------------------------------------------------------------------
// Share table, proxy, icons

bool TDM::FindShareFile(const std::string& path, TSHA1Digest& hash, int64_t& size) {
    TShareFileInfo info;
    // A negative result from FindByPath means the path is not shared; hash and size are then left
    // untouched.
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
    // Keys are lowercased, so ".MKV" and ".mkv" share one entry; the cache is a linear list.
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

// "Movie.MKV" becomes ".mkv" and is looked up; on a miss IconIndexSource is asked, and only a
// result other than -1 is cached, so a failed lookup is asked again next time.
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
    // Notices that fail the sender checks are dropped silently; a handler exception is logged and
    // the notice lost.
    if (!AcceptNotice(data)) return;
    try {
        HandleNotify(data.Body, data.BodyLength);
    } catch (const std::exception& e) {
        OutputDebugString(std::string("[Sorrel] notice dropped: ") + e.what());
    }
}

bool TDM::AcceptNotice(const TRecvData& data) const {
    // The body must hold at least four bytes and carry CMD_NOTIFY before the sender is looked at.
    if (data.Body == nullptr || data.BodyLength < 4 || GetLE(data.Body, 2) != CMD_NOTIFY) return false;
    // Loopback is shared by every user of the machine: take notices only from the service's port,
    // and only from a socket of our own user.
    if (data.PeerIP != kServiceAddress || data.PeerPort != servicePort_.load()) return false;
    std::vector<uid_t> owners;
    // Every socket on that address and port must belong to this process's effective user; a failed
    // lookup or no owner at all rejects the notice.
    if (!UdpSocketOwners(data.PeerIP, data.PeerPort, owners) || owners.empty()) return false;
    return std::all_of(owners.begin(), owners.end(), [](uid_t owner) { return owner == ::geteuid(); });
}

// Layout: a 4-byte header, then code, wParam and lParam as double words; finished and new-version
// notices add a string. Unknown codes and bodies shorter than kNotifyFixedSize are ignored.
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

// Runs on whatever thread posts, such as a UDP worker or the watcher; when the cap is reached the
// new event is the one dropped.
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
    // The handler is copied under the lock and called outside it, so it may call TakeEvents or
    // SetEventQueuedHandler without deadlocking on eventLock_.
    if (handler) handler();
}

// A null handler stops the wake-ups, but events still queue up to the cap.
void TDM::SetEventQueuedHandler(std::function<void()> handler) {
    std::lock_guard lock(eventLock_);
    onEventQueued_ = std::move(handler);
}

// Moves out every queued event in posting order and leaves the queue empty for the next round.
std::vector<TDMEvent> TDM::TakeEvents() {
    std::lock_guard lock(eventLock_);
    std::vector<TDMEvent> taken(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

}  // namespace sorrel
