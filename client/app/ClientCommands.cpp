/*
 * Commands used when no command module is present. Each only writes a debug line, and registering
 * and adding a task report failure.
 */
#include "client/app/ClientCommands.h"

#include "platform/DebugLog.h"

namespace sorrel {

bool TNoClientCommands::RegisterClient() {
    OutputDebugString("client: register (no command module)");
    return false;
}

bool TNoClientCommands::AddDownTask(const TDownTaskParam& param) {
    OutputDebugString("client: add task " + param.MainUrl);
    return false;
}

void TNoClientCommands::ShowBatchDialog(const std::vector<std::string>& items) {
    OutputDebugString("client: batch of " + std::to_string(items.size()) + " texts");
}

void TNoClientCommands::StopService() {
    OutputDebugString("client: stop service (no command module)");
}

}  // namespace sorrel
