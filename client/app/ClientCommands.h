// What the main window needs of the command module (the service command client): registering with the
// service, adding a task, the running count and stopping the service. The program hands the window the
// command module (TDMClientCommands); the window's tests hand it a recorder.
#pragma once

#include <string>
#include <vector>

#include "common/FTPTypes.h"

namespace sorrel {

class IClientCommands {
public:
    virtual ~IClientCommands() = default;
    // Announces the window to the service (command 200); false when the service did not answer.
    virtual bool RegisterClient() = 0;
    // Adds a task through the new-task dialog with the history check; true when it was added.
    virtual bool AddDownTask(const TDownTaskParam& param) = 0;
    // The batch dialog for a page address and (address, text) pairs.
    virtual void ShowBatchDialog(const std::vector<std::string>& items) = 0;
    virtual int GetRunningCount() = 0;
    // Asks the service to save and end (commands 209 and 302).
    virtual void StopService() = 0;
};

}  // namespace sorrel
