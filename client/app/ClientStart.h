// The decisions of the client's start that need no window: command-line switches, the link a second
// start forwards, and bringing the transfer service up or down through the service control.
#pragma once

#include <string>
#include <vector>

#include "client/OldDataFiles.h"
#include "platform/ServiceControl.h"

namespace sorrel {

inline constexpr const char* kApplicationTitle = "VarroSorrel";
inline constexpr const char* kMainFormClass = "TSorrelMainForm";
inline constexpr const char* kServiceProgramName = "SorrelSrv";
// The argument a relaunched client carries, so that at most one relaunch ever happens.
inline constexpr const char* kRelaunchMarker = "--relaunched";

// "-x" or "/x" for the letter, in either case, anywhere among the arguments.
bool HasSwitch(const std::vector<std::string>& args, char letter);

// A second start forwards its first argument only when it begins with "sorrel://" (any case).
bool IsForwardableLink(const std::vector<std::string>& args);

// The service program: $SORREL_SERVICE_PROGRAM when set (absolute), else SorrelSrv beside the client.
std::string ServiceProgramPath(const std::string& clientProgram);

// A running service program counts as running; an installed one is started (its unit written anew
// first when it is this program's but for another data folder); else the program beside the client is
// installed and started. True when the service runs or was started.
bool EnsureTransferServiceRunning(TServiceControl& control, const std::string& serviceProgram);
bool IsTransferServiceRunning(const TServiceControl& control);
// Not installed: true. Else asks it to stop, without waiting.
bool StopTransferService(TServiceControl& control);

}  // namespace sorrel
