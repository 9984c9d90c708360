// Bringing the transfer service up or down through the service control: at the client's start, and
// again by the main window when the service went away.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ServiceControl.h"

namespace sorrel {

// The title of the client's message boxes.
inline constexpr const char* kApplicationTitle = "VarroSorrel";

// The control of the service of the client's data folder.
TServiceControlOptions OwnServiceOptions();

// The data folder's running service counts as running; an installed one is started (its unit written anew
// first when it is this program's but for another data folder); else the program beside the client is
// installed and started. True when the service runs or was started.
bool EnsureTransferServiceRunning(TServiceControl& control, const std::string& serviceProgram);
bool IsTransferServiceRunning(const TServiceControl& control);
// Not installed: true. Else asks it to stop, without waiting.
bool StopTransferService(TServiceControl& control);
// True when the data folder's service holds the service's UDP port, so that a command sent there reaches
// it: another data folder's service with the same settings may hold the port instead.
bool OwnServiceHoldsPort(const std::string& serviceProgram, const std::string& dataDir, uint16_t port);

}  // namespace sorrel
