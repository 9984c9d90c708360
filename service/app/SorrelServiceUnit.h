// TSorrelService: the service shell around the core object. It names and describes the service, builds
// the one core object and frees it again, and runs the execute loop that keeps the service alive until
// it is told to stop (a stop signal, or the client's command 302 through the core's stop flag).
//
// The events of a service control manager map onto plain calls: the program creates the shell
// (ServiceCreate builds the core), runs ServiceExecute, and destroys the shell (ServiceDestroy frees the
// core). ServiceStop and ServiceStart free and build the core again within one process.
//
// Threads: every call runs on the program's main thread, which is also the core's main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/app/IEDownloadClass.h"

namespace sorrel {

inline constexpr const char* kServiceName = "SorrelService";
inline constexpr const char* kServiceDisplayName = "SorrelService";
inline constexpr const char* kServiceTitle = "VarroSorrel高速数据传输服务";
inline constexpr const char* kServiceDescription = "VarroSorrel网络通讯服务";

class TSorrelService {
public:
    using TCoreFactory = std::function<std::unique_ptr<TIEDownloadFile>()>;

    // ServiceCreate: builds the core at once.
    explicit TSorrelService(TCoreFactory factory);
    // ServiceDestroy: frees the core.
    ~TSorrelService();
    TSorrelService(const TSorrelService&) = delete;
    TSorrelService& operator=(const TSorrelService&) = delete;

    // Builds a core when none exists.
    void CreateCore();
    // Frees the core when one exists.
    void FreeCore();
    TIEDownloadFile* Core() const { return core_.get(); }

    void ServiceStart() { CreateCore(); }
    void ServiceStop() { FreeCore(); }
    void ServiceShutdown() { FreeCore(); }

    // The execute loop: until `terminated` answers true or the core's stop flag is set, waits up to
    // 10 ms for main-thread work and runs it with the due timers. Returns at once without a core.
    // With a wake descriptor (the stop signals' descriptor, readable when `terminated` may have
    // changed), it waits instead until work is posted, the descriptor is readable or a timer with work
    // is due, but at most restMs (negative: no limit), so an idle service does not wake at all.
    void ServiceExecute(const std::function<bool()>& terminated, int wakeFd = -1, int restMs = -1);

private:
    TCoreFactory factory_;
    std::unique_ptr<TIEDownloadFile> core_;
};

// Installing as a user service: a systemd user unit named after the service, whose Description is the
// service description and whose ExecStart runs the program; the description is also kept under the
// service's registry key. Both return false with a text when the unit file cannot be written or removed.
std::string UserUnitFile();
std::string UserUnitText(const std::string& programFile);
bool InstallService(const std::string& programFile, std::string& error);
bool UninstallService(std::string& error);

}  // namespace sorrel
