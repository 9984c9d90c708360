// Starting the real SorrelSrv for end-to-end tests and benchmarks: a data folder whose settings keep the
// service on one loopback address (offline unless a servers stand-in is named), free UDP ports, and the
// client's command module connected to it. Header-only: its users link the client core themselves.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/DBFileManagerClass.h"
#include "common/SHA1.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/ServiceProcess.h"

namespace sorrel::test {

// A UDP port free on the address a moment ago (0 when none could be had).
inline uint16_t FreeUdpPortOn(const std::string& address = "127.0.0.1") {
    TUniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return 0;
    socklen_t len = sizeof a;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

struct TServiceSettings {
    std::string BindAddress = "127.0.0.1";
    // The servers stand-in; none keeps the service offline.
    std::string ServersAddress;
    uint16_t ServersPort = 0;
};

// Syscfg.ini in root/data, and the download folder root/down; the service's port (free on its bind
// address) is written there and returned.
inline uint16_t WriteServiceSettings(const std::filesystem::path& root, const TServiceSettings& s = {}) {
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "down");
    const uint16_t port = FreeUdpPortOn(s.BindAddress);
    TIniFile ini((root / "data/Syscfg.ini").string());
    ini.WriteString("Service", "BindAddress", s.BindAddress);
    ini.WriteInteger("NormalSet", "DefaultPort", port);
    ini.WriteInteger("NormalSet", "UIDefaultPort", FreeUdpPortOn());
    ini.WriteString("TransportSet", "DownDir", (root / "down").string() + "/");
    if (!s.ServersAddress.empty()) {
        ini.WriteString("NormalSet", "RIP", s.ServersAddress);
        ini.WriteInteger("NormalSet", "RPort", s.ServersPort);
    }
    return port;
}

// The client's command module settings for a data folder: no network watcher, always online.
inline TDMConfig ClientConfigFor(const std::string& dataDir) {
    TDMConfig config;
    config.DataDir = dataDir;
    config.StartNetWatcher = false;
    config.OnlineCheck = [] { return true; };
    return config;
}

// The value of a Name=Value line of a task text the service answers; empty when the key is missing.
inline std::string TaskTextValue(const std::string& text, const std::string& key) {
    const std::string head = key + "=";
    size_t at = text.starts_with(head) ? 0 : text.find("\r\n" + head);
    if (at == std::string::npos) return "";
    if (at != 0) at += 2;
    const size_t end = text.find("\r\n", at);
    return text.substr(at + head.size(),
                       end == std::string::npos ? std::string::npos : end - at - head.size());
}

// The client's command module on a service at 127.0.0.1, registered and answered once.
inline std::unique_ptr<TDM> ConnectClient(const ServiceProcess& service) {
    using namespace std::chrono_literals;
    auto dm = std::make_unique<TDM>(ClientConfigFor(service.DataDir()));
    dm->RegisterClient(1);
    // Under a loaded machine the first request of a fresh service has gone unanswered for its four
    // tries now and then; the client's own timers keep asking the same way.
    PollUntil([&] { return dm->GetTaskCount() >= 0; }, 10s);
    return dm;
}

// The real service on `root` (its settings written by the caller), with `env` entries ("NAME=value")
// in its own environment, and once it runs the client's command module registered with it. Members in
// this order, so the module goes before the service.
struct TConnectedService {
    std::unique_ptr<ServiceProcess> Service;
    // None when the service did not run; Service's log says why.
    std::unique_ptr<TDM> Dm;
};
inline TConnectedService StartConnected(const std::filesystem::path& root,
                                        const std::vector<std::string>& env = {}) {
    TConnectedService started;
    started.Service = std::make_unique<ServiceProcess>(root, std::vector<std::string>{}, SORREL_SRV, env);
    if (started.Service->WaitRunning()) started.Dm = ConnectClient(*started.Service);
    return started;
}

// The real service on `root` (its settings written first) and an unregistered command module for it
// that leaves the service running when it goes. Empty pointers, with the reason in `why`, when either
// cannot start.
struct TServiceAndClient {
    std::unique_ptr<ServiceProcess> Service;
    std::unique_ptr<TDM> Dm;
    std::string Why;
};
inline TServiceAndClient StartServiceAndClient(const std::filesystem::path& root) {
    TServiceAndClient started;
    WriteServiceSettings(root);
    auto service = std::make_unique<ServiceProcess>(root);
    if (!service->WaitRunning()) {
        started.Why = "the service did not start: " + service->LogText();
        return started;
    }
    auto dm = std::make_unique<TDM>(ClientConfigFor((root / "data").string()));
    if (!dm->BindError().empty()) {
        started.Why = dm->BindError();
        return started;
    }
    dm->SystemParam().AutoStopSrv = false;
    started.Service = std::move(service);
    started.Dm = std::move(dm);
    return started;
}

// The same into a fixture's members, with SIGPIPE ignored (a window test's service may go first); the
// reason when either cannot start, else empty.
inline std::string StartServiceAndClient(const std::filesystem::path& root,
                                         std::unique_ptr<ServiceProcess>& service, std::unique_ptr<TDM>& dm) {
    std::signal(SIGPIPE, SIG_IGN);
    TServiceAndClient started = StartServiceAndClient(root);
    service = std::move(started.Service);
    dm = std::move(started.Dm);
    return started.Why;
}

// A share list in the service's data folder naming `files`, as if the user had shared them before the
// service started: their hashes still to be computed, or, when `hashed`, computed here and waiting to be
// reported (a test about what peers do with a shared file need not wait for the service's low-priority
// hashing on a busy machine).
inline bool SeedShareList(const std::string& dataDir, const std::vector<std::filesystem::path>& files,
                          bool hashed = false) {
    std::filesystem::create_directories(std::filesystem::path(dataDir) / "Data");
    TDBFileServer list(dataDir + "/Data/UserData.db");
    for (const std::filesystem::path& file : files) {
        TShareFileInfo info;
        info.Path = file.string();
        info.FileSize = int64_t(std::filesystem::file_size(file));
        if (hashed) {
            struct stat st {};
            if (stat(info.Path.c_str(), &st) != 0 ||
                !UnixTimeToLocalDateTime(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec),
                                         info.LastWriteTime) ||
                !CalcFileSegmentedHash(info.Path, info.Hash, nullptr, nullptr, true, nullptr))
                return false;
            info.ShareFileStatus = sfsUpServer;
        }
        if (!list.AddFileInfo(info, true)) return false;
    }
    return list.SaveToFile(true);
}

// Whether the servers stand-in logged receiving a message of `code` from address:port whose bytes
// hold `hex` (upper case; empty matches any).
inline bool StandinReceived(const std::filesystem::path& log, const std::string& address, uint16_t port,
                            int code, const std::string& hex = "") {
    std::ifstream in(log);
    std::string line;
    const std::string from = address + ":" + std::to_string(port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, peer, c, length, body;
        std::getline(fields, kind, '\t');
        std::getline(fields, peer, '\t');
        std::getline(fields, c, '\t');
        std::getline(fields, length, '\t');
        std::getline(fields, body, '\t');
        if (kind != "RECV" || peer != from || c != std::to_string(code)) continue;
        for (char& ch : body)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (body.find(hex) != std::string::npos) return true;
    }
    return false;
}

}  // namespace sorrel::test
