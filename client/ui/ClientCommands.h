// What the main window needs of the command module (the service command client): registering with the
// service, adding a task, the running count and stopping the service. The program hands the window the
// command module (TDMClientCommands); the window's tests hand it a recorder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/FTPTypes.h"

namespace sorrel {

class IClientCommands {
public:
    virtual ~IClientCommands() = default;
    // Announces the window to the service (command 200); false when the service did not answer.
    virtual bool RegisterClient() = 0;
    // Adds a task through the new-task dialog with the history check; `done` hears on the window thread
    // whether it was added. The window never waits for the service's answer.
    virtual void AddDownTask(const TDownTaskParam& param, std::function<void(bool added)> done) = 0;
    // The batch dialog for a page address and (address, text) pairs.
    virtual void ShowBatchDialog(const std::vector<std::string>& items) = 0;
    // The number of running tasks, handed to `answered` on the window thread (0 without an answer).
    virtual void AskRunningCount(std::function<void(int running)> answered) = 0;
    // Asks the service to save and end (commands 209 and 302).
    virtual void StopService() = 0;
};

}  // namespace sorrel
