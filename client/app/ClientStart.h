// The decisions of the client's start that need no window: command-line switches, the link a second
// start forwards, and where the transfer service's program is (client/ui/TransferService.h brings it up
// or down).
#pragma once

#include <string>
#include <vector>

#include "client/legacy/OldDataFiles.h"
#include "client/ui/TransferService.h"
#include "platform/ServiceControl.h"

namespace sorrel {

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

}  // namespace sorrel
