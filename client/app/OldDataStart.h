// The start-up step for the previous version's data: with the transfer service stopped (and its process
// gone), the conversion dialog converts what the checks found and starts the service again.
#pragma once

#include <string>

#include "client/app/ClientStart.h"

namespace sorrel {

// How long the start waits for a stopped service's process to end before it gives the conversion up.
inline constexpr int kServiceStopWaitMs = 20000;

// True when the conversion ran (the caller then starts the client anew and ends); false when the service
// could not be stopped, and the start goes on without converting. Needs the application object.
bool ConvertOldDataAtStart(const TOldDataFlags& flags, const std::string& dataDir,
                           const std::string& serviceProgram);

}  // namespace sorrel
