#include "client/app/DMClientCommands.h"

#include <unistd.h>

#include "client/NewTaskfrm.h"
#include "platform/DebugLog.h"

namespace sorrel {

bool TDMClientCommands::RegisterClient() {
    dm_.RegisterClient(static_cast<uint32_t>(::getpid()));
    return dm_.BindError().empty();
}

bool TDMClientCommands::AddDownTask(const TDownTaskParam& param) {
    OutputDebugString("client: add task " + param.MainUrl);
    return AddTaskWithDialog(dm_, param, dialogParent_).Added;
}

void TDMClientCommands::ShowBatchDialog(const std::vector<std::string>& items) {
    // The batch dialog comes with the task views; until then the hand-off is only noted.
    OutputDebugString("client: batch of " + std::to_string(items.size()) + " texts");
}

void TDMClientCommands::StopService() {
    dm_.StopAllTasks();
    dm_.StopService();
}

}  // namespace sorrel
