// Settings, proxy, notices, sends and the task events of the core object.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/Common.h"
#include "common/DBManagerUnit.h"
#include "common/FTPTypes.h"
#include "common/FirefoxCookies.h"
#include "common/NameLookup.h"
#include "common/NetUtilsEx.h"
#include "common/ProxySecrets.h"
#include "common/ProxyServerManagerClass.h"
#include "common/SHA1.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "service/app/IEDownloadClass.h"
#include "service/app/IEDownloadClassTempFiles.h"
#include "service/manager/TaskManager.h"
#include "service/session/KeepLiveThread.h"
#include "service/session/ServerAddrManager.h"
#include "service/shares/ShareFileManagerClass.h"
#include "service/shares/UpTaskShares.h"
#include "service/task/DownTask.h"

namespace sorrel {

// ---------------------------------------------------------------------------------------------------
// Settings and proxy

void TIEDownloadFile::ApplySettings() {
    session_->UpdateIdentity([](TSessionIdentity& id) {
        if (id.PrivateIp == 0 && id.OutsideIp != 0) {
            id.PrivateIp = id.OutsideIp;
            id.PrivatePort = id.OutsidePort;
        }
    });
    settings_->Load();
    // The dispatch address may have been set: a keep-alive thread waiting for a server goes on.
    if (keepLive_) keepLive_->ServerChanged();
    // The profiles' passwords are read again off this thread; the relay follows when they arrive.
    if (proxySecrets_ && proxies_) proxySecrets_->Refresh(proxies_->ProfileNames());
    ApplyProxy();
    tasks_->SetSessionIdentity(session_->Identity(), session_->SessionValue());
    tasks_->SetMaxUpBandwide(settings_->MaxUpSpeed);
    tasks_->SetMaxDownBandwide(settings_->MaxDownSpeed);
    tasks_->SetMaxDownTaskCount(settings_->DownTaskNum);
    tasks_->SetMaxSourceCount(20);
    tasks_->SetWriteCacheSize(settings_->MaxDiskCacheSize);
    tasks_->SetAutoStartOnActive(settings_->AutoStartDownTask);
    const TIniFile ini(settings_->SettingsFile());
    tasks_->SetTlsCaFile(ini.ReadString(kServiceSection, kTlsCaFileKey, ""));
    const int64_t candidates =
        ini.ReadInteger(kServiceSection, kMaxPeerCandidatesKey, TTaskManager::kDefaultPeerCandidates);
    tasks_->SetMaxPeerCandidates(int32_t(std::clamp<int64_t>(candidates, 0, INT32_MAX)));
    const int64_t blocks = ini.ReadInteger(kServiceSection, kPeerBlocksPerSecondKey, 0);
    tasks_->SetPeerBlocksPerSecond(int32_t(std::clamp<int64_t>(blocks, 0, INT32_MAX)));
    const std::string nameServers = ini.ReadString(kServiceSection, kNameServersKey, "");
    if (!SetNameServers(nameServers))
        OutputDebugString("Settings: name servers not understood: " + nameServers);
    // A download's first request carries the browser's cookies for its address, as the client's preview does.
    SetCookieSource(
        FirefoxCookieSource(ini.ReadString(kServiceSection, kFirefoxProfileKey, kDefaultFirefoxProfile)));
}

void TIEDownloadFile::ApplyProxy() {
    std::lock_guard lock(proxyLock_);
    TUDP* socket = udp_ ? udp_->PrimarySocket() : nullptr;
    if (socket == nullptr) return;
    std::string server;
    std::string user;
    std::string password;
    uint16_t port = 0;
    if (SelectProxy(0, server, port, user, password) != ptSocket5) {
        if (socket->ProxyEnabled()) socket->SetProxyEnabled(false);
        return;
    }
    TProxyInfo wanted;
    wanted.ProxyServer = TextToIp(server) ? server : ResolveHostIp(server);
    wanted.ProxyPort = port;
    wanted.UserName = user;
    wanted.Password = password;
    wanted.Enabled = true;
    const TProxyInfo& current = socket->ProxyInfo;
    const bool same = current.ProxyServer == wanted.ProxyServer && current.ProxyPort == wanted.ProxyPort &&
                      current.UserName == wanted.UserName && current.Password == wanted.Password;
    // A relay that is already associated with the same profile stays; a changed profile or a failed
    // association is switched off and on again.
    if (socket->ProxyEnabled() && same && socket->Association() != paFailed) return;
    if (socket->ProxyEnabled()) socket->SetProxyEnabled(false);
    if (wanted.ProxyServer.empty()) {
        OutputDebugString("[Sorrel] The SOCKS5 relay's host does not resolve: " + server);
        return;
    }
    socket->ProxyInfo = wanted;
    socket->SetProxyEnabled(true);
}

TProxyType TIEDownloadFile::SelectProxy(int32_t kind, std::string& server, uint16_t& port,
                                        std::string& userName, std::string& password) {
    if (!proxies_) return ptNone;
    return proxies_->GetProxy(kind, server, port, userName, password);
}

// ---------------------------------------------------------------------------------------------------
// Client notices and sends

void TIEDownloadFile::RegisterUI(uint32_t windowHandle, uint16_t port) {
    clientWindow_.store(windowHandle);
    clientPort_.store(port);
}

void TIEDownloadFile::NotifyUI(uint32_t code, uint32_t wParam, const std::string& text, uint32_t lParam) {
    uint16_t port = clientPort_.load();
    if (port == 0) {
        port = settings_->UIDefaultPort;
        clientPort_.store(port);
    }
    if (udp_->Active()) SendClientNotice(*udp_, port, code, wParam, lParam, text);
}

uint8_t TIEDownloadFile::NatType() {
    return session_->NatType();
}
bool TIEDownloadFile::Online() {
    return session_->Online();
}
std::string TIEDownloadFile::DownDir() {
    return settings_->DownDir.Get();
}
bool TIEDownloadFile::CheckFile() {
    return settings_->CheckFile.load();
}

void TIEDownloadFile::AddShareFile(const std::string& path, const std::string& hashText, int64_t size) {
    if (shares_) shares_->AddFile(path, hashText, size);
    if (OnShareFile) OnShareFile(path, hashText, size);
}

void TIEDownloadFile::RemoveShareFile(const std::string& path) {
    if (shares_) shares_->RemoveFile(path);
    if (OnUnshareFile) OnUnshareFile(path);
}

void TIEDownloadFile::SetWebCookie(const std::string& cookie) {
    R_UserInfo.SetSessionCookie(cookie);
}

void TIEDownloadFile::ServerMessage(uint16_t code, TUDPWorkThread& sender, TRecvData& data) {
    (void)sender;
    if (code == CMD_NAT_TYPE)
        session_->DoNATTypeNotice(data);
    else if (code == CMD_ECHO)
        session_->AnswerEcho(data);
    else if (code == CMD_SHARE_REPORT_REPLY && shares_)
        shares_->HandleReportReply(data);
}

void TIEDownloadFile::RequestShareReport() {
    if (shares_) shares_->RequestReport(false);
}

void TIEDownloadFile::WentOnline() {
    // A share cycle that ran while the login was still on its way reported nothing.
    if (shares_) shares_->Wake();
}

void TIEDownloadFile::PeerCommand(uint16_t code, TUDPWorkThread& sender, TRecvData& data) {
    (void)sender;
    tasks_->DispatchPeerCommand(code, data.PeerIP, data.PeerPort, data.Body, data.BodyLength);
}

bool TIEDownloadFile::SendUDP(uint32_t ip, uint16_t port, bool encrypt, int32_t length, const void* buffer) {
    if (!udp_->Active()) return false;
    return encrypt ? udp_->SendData(ip, port, buffer, length) : udp_->SendBuffer(ip, port, buffer, length);
}

// ---------------------------------------------------------------------------------------------------
// Transport handlers

void TIEDownloadFile::UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data) {
    waitListed();
    commands_->UDPClientUDPClientRead(sender, data);
}

void TIEDownloadFile::UDPClientUDPClientFTPData(TUDP& sender, const uint8_t* buffer, int32_t length,
                                                uint32_t peerIP, uint16_t peerPort) {
    (void)sender;
    tasks_->QueueRawDatagram(buffer, length, peerIP, peerPort);
}

// ---------------------------------------------------------------------------------------------------
// Task events

void TIEDownloadFile::TaskManagerDownFinish(TDownTask& task) {
    const TDownTaskParam record = task.Record();
    if (history_) {
        history_->SaveDownHistory(record.ResType, record.DestFileName, record.FileSize,
                                  SHA1DigestToHex(record.BrenmoorHash), record.CreateTime, Now(),
                                  record.MainUrl, record.RefererUrl, static_cast<int>(task.AverageSpeed()),
                                  record.DownType);
    }
    reportFinished(task, record);
    AddShareFile(record.DestFileName, SHA1DigestToHex(record.BrenmoorHash), record.FileSize);
    NotifyUI(NOTIFY_TASK_FINISHED, record.DownType, record.DestFileName, 0);
}

void TIEDownloadFile::reportTraffic(TDownTask& task, const TDownTaskParam& record, bool complete) {
    TTaskTraffic traffic;
    traffic.Complete = complete;
    traffic.ContentHash = record.BrenmoorHash;
    traffic.FileSize = record.FileSize;
    task.TakeTrafficSinceReport(traffic.PeerBytes, traffic.NetDiskBytes);
    traffic.OtherBytes = task.OtherHostBytes();
    session_->ReportTaskTraffic(traffic);
}

void TIEDownloadFile::reportFinished(TDownTask& task, const TDownTaskParam& record) {
    reportTraffic(task, record, true);

    TFinishedFile file;
    TFileManager& storage = task.Storage();
    file.ComputedHash = storage.ContentHash();
    file.QuickHash = storage.QuickFileHash();
    file.Sha1Field = record.SHA1Hash;
    file.FileSize = record.FileSize;
    file.MainUrl = record.MainUrl;
    file.Referrer = record.RefererUrl;
    file.SegmentCount = storage.SegmentCount();
    file.ServersSuppliedSegmentHashes = storage.ServerHashesSupplied;
    for (int32_t i = 0; i < storage.SegmentCount(); ++i)
        file.SegmentHashes.push_back(storage.Segment(i).ComputedHash);
    if (!record.MainUrl.empty()) session_->ReportSourceUrl(file);
    if (!file.ServersSuppliedSegmentHashes) session_->ReportSegmentHashes(file);
}

void TIEDownloadFile::TaskManagerDeleteTempFile(const std::string& path) {
    if (!tempFiles_) return;
    tempFiles_->Add(path);
    mainQueue_.Post({});  // the main loop may sleep without a due retry: it counts this one now
}

bool TIEDownloadFile::TaskManagerIMLocalFile(const std::string& fileName, std::string& filePath,
                                             int64_t& fileSize) {
    return shares_ && LocateSharedFileByName(*shares_, fileName, filePath, fileSize);
}

bool TIEDownloadFile::TaskManagerIsKnownServer(uint32_t ip, uint16_t port) {
    for (int32_t group = 0; group < TServerAddrManager::kGroups; ++group) {
        const auto count = static_cast<int32_t>(book_->GetCount(group));
        for (int32_t i = 0; i < count; ++i) {
            uint32_t serverIp = 0;
            uint16_t serverPort = 0;
            if (book_->GetServer(i, group, serverPort, serverIp) && serverIp == ip && serverPort == port)
                return true;
        }
    }
    return false;
}

bool TIEDownloadFile::TaskManagerGetCmdAddr(uint32_t userID, uint16_t group, uint32_t& ip, uint16_t& port) {
    return book_->GetServer(static_cast<int32_t>(userID), group, port, ip);
}

void TIEDownloadFile::TaskManagerResolvePickCodeError(TDownTask& task) {
    // The task's lock is held here, and the handle lookup takes the list's lock, which comes first in
    // the lock order: the notice leaves from the main loop's next round. The lookup only compares the
    // task's address, so a task freed meanwhile gives handle 0.
    const TDownTask* key = &task;
    mainQueue_.Post([this, key] { NotifyUI(NOTIFY_LOGIN_REQUIRED, 0, "", tasks_->TaskHandle(*key)); });
}

}  // namespace sorrel
