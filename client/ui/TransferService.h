// Bringing the transfer service up or down through the service control: at the client's start, and
// again by the main window when the service went away.
#pragma once

#include <string>

#include "platform/ServiceControl.h"

namespace sorrel {

// The title of the client's message boxes.
inline constexpr const char* kApplicationTitle = "VarroSorrel";

// A running service program counts as running; an installed one is started (its unit written anew
// first when it is this program's but for another data folder); else the program beside the client is
// installed and started. True when the service runs or was started.
bool EnsureTransferServiceRunning(TServiceControl& control, const std::string& serviceProgram);
bool IsTransferServiceRunning(const TServiceControl& control);
// Not installed: true. Else asks it to stop, without waiting.
bool StopTransferService(TServiceControl& control);

}  // namespace sorrel
