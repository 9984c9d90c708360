// Construction, start-up, the main loop and the stop order of the core object.
#include "service/app/IEDownloadClass.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/Common.h"
#include "common/CommonFunc.h"
#include "common/DBManagerUnit.h"
#include "common/NetUtilsEx.h"
#include "common/Order.h"
#include "common/ProxySecrets.h"
#include "common/ProxyServerManagerClass.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/NetInterfaces.h"
#include "platform/Registry.h"
#include "platform/Tick.h"
#include "platform/WaitRules.h"
#include "service/app/IEDownloadClassTempFiles.h"
#include "service/app/PortMapping.h"
#include "service/app/SysInfoClass.h"
#include "service/app/UPNPExport.h"
#include "service/commands/ClientCommandsTasks.h"
#include "service/manager/TaskManager.h"
#include "service/session/KeepLiveThread.h"
#include "service/session/ServerAddrManager.h"

namespace sorrel {

namespace {

// How long a client command waits for the task list's first read before it is answered anyway.
constexpr int kListedWaitSeconds = 60;

std::string chooseDataDir(const TCoreOptions& options) {
    return options.DataDir.empty() ? DataPaths().DataDir : options.DataDir;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Main-loop timers

void TLoopTimer::SetEnabled(bool value, uint32_t now) {
    enabled_ = value;
    started_ = now;
}

uint32_t TLoopTimer::DueInMs(uint32_t now) const {
    if (!enabled_) return UINT32_MAX;
    const uint32_t passed = now - started_;
    return passed >= IntervalMs ? 0 : IntervalMs - passed;
}

bool TLoopTimer::Poll(uint32_t now) {
    if (!enabled_ || now - started_ < IntervalMs) return false;
    started_ = now;
    if (OnTimer) OnTimer();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Construction

TIEDownloadFile::TIEDownloadFile(TCoreOptions options)
    : options_(std::move(options)), dataDir_(chooseDataDir(options_)) {
    // The transport and its two handlers.
    udp_ = std::make_unique<TUDPClient>();
    // Peer blocks arrive in bursts of a request's worth: read together, they cost one system call.
    udp_->BatchReads = true;
    udp_->InOrderFrom = TClientCommands::InOrderFrom;
    udp_->OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
        UDPClientUDPClientRead(sender, data);
    };
    udp_->OnUDPClientFTPData = [this](TUDP& sender, const uint8_t* buffer, int32_t length, uint32_t ip,
                                      uint16_t port) {
        UDPClientUDPClientFTPData(sender, buffer, length, ip, port);
    };
    udp_->OnUDPClientError = [](const void*, const std::string& message) {
        OutputDebugString("[Sorrel] " + message);
    };

    wireTaskManager();

    ComputeMachineId(machineId_);
    settings_ = std::make_unique<TSystemParam>(dataDir_ + "/Syscfg.ini", TSettingsOwner::Service);
    SetNetDiskHosts(ReadNetDiskHosts(TIniFile(settings_->SettingsFile())));
    book_ = std::make_unique<TServerAddrManager>(dataDir_ + "/Bootstap.dat");
    // The session keeps the identity record, the server time (now, until a server says otherwise) and
    // the client version.
    session_ = std::make_unique<TServerSession>(*this, *udp_, *settings_, *book_, machineId_, &stop_,
                                                sessionOptions());
    readLocalAddresses();
    proxies_ = std::make_unique<TProxyServerManager>(dataDir_ + "/Proxy.ini", dataDir_ + "/Proxy.ini");
    proxySecrets_ = std::make_unique<TProxySecretCache>([](const std::string& key) {
        return LookupStoredSecret(kSecretServiceName, key, kProxySecretTimeoutMs);
    });
    // A password that arrives later reaches the SOCKS5 relay too; the relay is set on the main thread.
    proxySecrets_->OnRefreshed = [this] { mainQueue_.Post([this] { ApplyProxy(); }); };
    // A connection made just after start waits for the store's first answer rather than going to a
    // proxy with a login but no password; the main thread never waits (the relay follows the refresh).
    proxies_->StoredPassword = [this](const std::string& profile) {
        const bool onMainThread = std::this_thread::get_id() == mainThread_.load();
        return proxySecrets_->Password(profile, onMainThread
                                                    ? std::chrono::milliseconds{}
                                                    : std::chrono::milliseconds{kProxySecretTimeoutMs});
    };
    VarroDiskOrder().OnGetProxy = [this](int32_t kind, std::string& server, uint16_t& port, std::string& user,
                                         std::string& password) {
        return SelectProxy(kind, server, port, user, password);
    };

    const std::string dataFolder = dataDir_ + "/Data";
    ::mkdir(dataFolder.c_str(), 0755);
    // Its worker waits until the start-up enables it.
    shareHost_ = std::make_unique<TSessionShareHost>(*session_, *book_, *udp_);
    shares_ = std::make_unique<TShareFilesManager>(*shareHost_, dataFolder + "/UserData.db", &stop_);
    try {
        history_ = std::make_unique<TDBManager>(dataFolder + "/HisData.db");
    } catch (const EDBError& e) {
        // The service still downloads; finished downloads then leave no history row.
        OutputDebugString(std::string("[Sorrel] History database: ") + e.what());
    }

    udp_->UsedMulIPBind = settings_->MultiIPBind;
    // Its first round runs once the start-up routine has restored the saved user id.
    keepLive_ = std::make_unique<TKeepLiveThread>(*session_, &stop_);
    RegisterUrlProtocol();

    deleteTimer_.IntervalMs = kDeleteIntervalMs;
    deleteTimer_.OnTimer = [this] { DeleteTempFiles(); };
    trafficTimer_.IntervalMs = kTrafficIntervalMs;
    trafficTimer_.OnTimer = [this] { ReportAllTraffic(); };

    StartUp();
}

void TIEDownloadFile::wireTaskManager() {
    tasks_ = std::make_unique<TTaskManager>();
    tasks_->SetMainThreadQueue(&mainQueue_);
    tasks_->SetGetProxyEvent(
        [this](int32_t kind, std::string& server, uint16_t& port, std::string& user, std::string& password) {
            return SelectProxy(kind, server, port, user, password);
        });
    tasks_->OnDownFinish = [this](TTaskManager&, TDownTask& task) { TaskManagerDownFinish(task); };
    tasks_->OnLocateFile = [this](TTaskManager&, const TSHA1Digest& hash, std::string& name, int64_t& size) {
        if (shares_ && shares_->LocateFile(hash, name, size)) return;
        if (OnLocateSharedFile) OnLocateSharedFile(hash, name, size);
    };
    tasks_->OnIMLocalFile = [this](TTaskManager&, const std::string& name, std::string& path, int64_t& size) {
        return TaskManagerIMLocalFile(name, path, size);
    };
    tasks_->OnIsKnownServer = [this](TTaskManager&, uint32_t ip, uint16_t port) {
        return TaskManagerIsKnownServer(ip, port);
    };
    tasks_->OnGetCmdAddr = [this](TTaskManager&, uint32_t userID, uint16_t group, uint32_t& ip,
                                  uint16_t& port) { return TaskManagerGetCmdAddr(userID, group, ip, port); };
    tasks_->OnResolvePickCodeError = [this](TTaskManager&, TDownTask& task) {
        TaskManagerResolvePickCodeError(task);
    };
    tasks_->OnUDPSendBuffer = [this](TTaskManager&, uint32_t ip, uint16_t port, const uint8_t* buffer,
                                     int32_t length,
                                     bool encrypt) { return SendUDP(ip, port, encrypt, length, buffer); };
    tasks_->OnUDPSendRawBatch = [this](TTaskManager&, uint32_t ip, uint16_t port,
                                       const TDatagramRef* datagrams, int32_t count) {
        return udp_->Active() ? udp_->SendBatch(ip, port, datagrams, count) : 0;
    };
    tasks_->OnUpBTSource = [this](TTaskManager&, const TSHA1Digest& hash) {
        return shares_ && shares_->ReportSingle(hash);
    };
    tasks_->OnDeleteTempFile = [this](TTaskManager&, const std::string& path) {
        TaskManagerDeleteTempFile(path);
    };
    tasks_->OnLogInfoOutput = [](TTaskManager&, const std::string& message) {
        OutputDebugString("[Sorrel] " + message);
    };
    tasks_->OnListed = [this] { openListedGate(); };
    tasks_->SetDeleteOnCompleted(true);
    tasks_->SetAutoStartOnActive(false);
    taskList_ = std::make_unique<TTaskManagerCommands>(*tasks_);
    commands_ = std::make_unique<TClientCommands>(*this, *taskList_);
}

void TIEDownloadFile::openListedGate() {
    {
        std::lock_guard guard(listedLock_);
        listed_ = true;
    }
    listedChanged_.notify_all();
}

void TIEDownloadFile::waitListed() {
    // Every message comes here: once the list is read, none takes the lock.
    if (listed_.load(std::memory_order_acquire)) return;
    std::unique_lock guard(listedLock_);
    // The ceiling only keeps a list that never loads from silencing the service for good.
    CheckedWaitFor(
        listedChanged_, guard, std::chrono::seconds(kListedWaitSeconds),
        [&] { return listed_ || closing_.load(); }, "the task list's first read");
}

void TIEDownloadFile::readLocalAddresses() {
    uint32_t publicIP = 0;
    uint32_t privateIP = 0;
    bool noPublic = true;
    GetLocalIpAddresses(publicIP, privateIP, noPublic);
    const uint32_t mask = GetLocalNetMask();
    session_->UpdateIdentity([&](TSessionIdentity& id) {
        id.NetMask = mask;
        id.OutsideIp = noPublic ? privateIP : publicIP;
        id.PrivateIp = privateIP;
        id.NatType = noPublic ? 3 : 0;
        id.ClientVersion = kClientVersion;
    });
}

TServerSessionOptions TIEDownloadFile::sessionOptions() const {
    TServerSessionOptions options;
    const std::string hosts = settings_->DispatchHosts;
    size_t start = 0;
    while (start <= hosts.size()) {
        const size_t end = std::min(hosts.find(',', start), hosts.size());
        std::string name = hosts.substr(start, end - start);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) options.DispatchHosts.push_back(name);
        start = end + 1;
    }
    return options;
}

uint32_t TIEDownloadFile::bindAddress() const {
    const std::string text =
        TIniFile(settings_->SettingsFile()).ReadString(kServiceSection, kBindAddressKey, "");
    if (text.empty()) return 0;
    const std::optional<uint32_t> ip = TextToIp(text);
    if (!ip) OutputDebugString("[Sorrel] BindAddress is not a dotted IPv4 address: " + text);
    return ip.value_or(0);
}

void TIEDownloadFile::StartUp() {
    // Commands are answered from the end of the start-up at the latest, whatever it met (a list that
    // could not be read, a step that threw).
    struct TOpenAtEnd {
        TIEDownloadFile& core;
        ~TOpenAtEnd() { core.openListedGate(); }
    } openAtEnd{*this};
    portMapping_ = std::make_unique<TPortMapping>(
        settings_->SettingsFile(), options_.ProgramFolder.empty() ? ProgramFolder() : options_.ProgramFolder);

    tasks_->SetDownListFileName(dataDir_ + "/DownTask.lst");
    tasks_->SetEnableBTType(true);
    tasks_->SetUrlProtocolHead("sorrel://");
    tasks_->SetStopFlag(&stop_);

    udp_->SetDefaultPort(settings_->DefaultPort);
    udp_->UsedMulIPBind = settings_->MultiIPBind;
    udp_->StopFlag = &stop_;
    udp_->BindAddress = bindAddress();
    // With several addresses the loopback one is never the primary socket: the servers and peers
    // must see an address they can reach.
    udp_->LocalAddresses = [] {
        std::vector<uint32_t> outside;
        std::vector<uint32_t> loopback;
        for (const TNetInterface& i : ListIPv4Interfaces()) {
            if (!i.Up || i.Address == 0) continue;
            std::vector<uint32_t>& list = i.Loopback ? loopback : outside;
            if (std::find(list.begin(), list.end(), i.Address) == list.end()) list.push_back(i.Address);
        }
        outside.insert(outside.end(), loopback.begin(), loopback.end());
        return outside;
    };
    try {
        udp_->SetActive(true);
        boundPort_ = static_cast<uint16_t>(udp_->DefaultPort());
    } catch (const EUDPError& e) {
        startError_ = e.what();
        OutputDebugString(std::string("[Sorrel] UDP port not bound: ") + e.what());
    }

    session_->UpdateIdentity([&](TSessionIdentity& id) {
        id.OutsidePort = boundPort_;
        id.PrivatePort = boundPort_;
    });
    if (boundPort_ != 0) settings_->DefaultPort = boundPort_;
    settings_->Save();

    ApplySettings();
    if (options_.BeforeTaskList) options_.BeforeTaskList();
    tasks_->SetActive(true);

    // Without a dispatch server the service works offline; nothing here may stop the start.
    if (udp_->Active()) {
        try {
            session_->StartUp();
        } catch (const std::exception& e) {
            OutputDebugString(std::string("[Sorrel] Server session start-up: ") + e.what());
        }
    }

    tempFiles_ = std::make_unique<TTempFileList>(dataDir_ + "/TempFile.dat");
    tempFiles_->Load();

    deleteTimer_.SetEnabled(true, GetTickCount());
    trafficTimer_.SetEnabled(true, GetTickCount());

    if (boundPort_ != 0)
        portMapping_->Start(boundPort_, IpToText(session_->Identity().PrivateIp), settings_->EnableUPNP);
    shares_->SetEnabled(true);
    keepLive_->Start();
}

void TIEDownloadFile::RegisterUrlProtocol() {
    // Links open in the desktop client, which handles them; the service reads no command line.
    const std::string folder = options_.ProgramFolder.empty() ? ProgramFolder() : options_.ProgramFolder;
    const std::string client = folder + "/Sorrel";
    RegKey key;
    if (key.Create(HKEY_CLASSES_ROOT, "sorrel", KEY_SET_VALUE)) {
        key.SetValue("", REG_SZ, "URL:sorrel Protocol");
        key.SetValue("Version", REG_SZ, "1.0");
        key.SetValue("URL Protocol", REG_SZ, "");
    }
    RegKey icon;
    if (icon.Create(HKEY_CLASSES_ROOT, "sorrel\\DefaultIcon", KEY_SET_VALUE))
        icon.SetValue("", REG_SZ, client);
    RegKey command;
    if (command.Create(HKEY_CLASSES_ROOT, "sorrel\\Shell\\Open\\Command", KEY_SET_VALUE))
        command.SetValue("", REG_SZ, "\"" + client + "\" \"%1\"");
}

// ---------------------------------------------------------------------------------------------------
// Stop order

TIEDownloadFile::~TIEDownloadFile() {
    closing_.store(true);
    // Its worker posts to the main queue: it ends first.
    proxySecrets_.reset();
    deleteTimer_.SetEnabled(false, 0);
    trafficTimer_.SetEnabled(false, 0);
    // Ended here but freed only once no work thread can read the settings again and wake it.
    if (keepLive_) keepLive_->WaitFor();
    if (session_ && udp_->Active()) session_->Logout();
    stop_.store(true);
    if (tasks_) tasks_->SetActive(false);
    if (udp_) udp_->SetActive(false);
    // No work thread answers any more. An add still waiting for the task list is answered through the
    // transport: the commands go first, so nothing is sent through it once it is gone. The keep-alive
    // thread goes after the transport too: the transport's work threads may still apply settings to it.
    commands_.reset();
    keepLive_.reset();
    shares_.reset();
    shareHost_.reset();
    VarroDiskOrder().OnGetProxy = nullptr;
    history_.reset();
    book_.reset();
    settings_.reset();
    if (proxies_) proxies_->StoredPassword = nullptr;
    proxies_.reset();
    tempFiles_.reset();
    session_.reset();
    udp_.reset();
    taskList_.reset();
    tasks_.reset();
    try {
        portMapping_.reset();
    } catch (...) {
        // The router's mapping stays either way; nothing here may stop the service from ending.
    }
}

// ---------------------------------------------------------------------------------------------------
// Main loop

int TIEDownloadFile::MainLoopWaitMs(int limitMs) const {
    const uint32_t now = GetTickCount();
    uint32_t due = trafficTimer_.DueInMs(now);
    // With nothing left to delete the retry timer has no work: adding a path wakes the loop.
    if (tempFiles_ && !tempFiles_->Empty()) due = std::min(due, deleteTimer_.DueInMs(now));
    if (limitMs >= 0) due = std::min(due, uint32_t(limitMs));
    return due >= uint32_t(INT_MAX) ? -1 : int(due);
}

void TIEDownloadFile::ProcessMainThread(int waitMs, int wakeFd) {
    mainThread_.store(std::this_thread::get_id());
    mainQueue_.WaitAndDrain(waitMs, wakeFd);
    const uint32_t now = GetTickCount();
    deleteTimer_.Poll(now);
    trafficTimer_.Poll(now);
}

void TIEDownloadFile::DeleteTempFiles() {
    if (tempFiles_ && !tempFiles_->Empty()) tempFiles_->RetryDeletions();
}

void TIEDownloadFile::ReportAllTraffic() {
    if (!tasks_ || !session_) return;
    for (int32_t i = tasks_->TaskCount() - 1; i >= 0; --i)
        if (const std::shared_ptr<TDownTask> task = tasks_->TaskByIndex(i))
            reportTraffic(*task, task->Record(), task->Complete());
}

TDateTime TIEDownloadFile::GetServerTime() const {
    return session_->GetServerTime();
}

}  // namespace sorrel
