// The main window's view of the command module TDM, and the window's side of its request thread: made
// on the window thread, it names that thread the one whose requests wait through WaitForService.
#pragma once

#include <cstdint>
#include <functional>

class QWidget;

#include "client/DataModulefrm.h"
#include "client/app/ClientCommands.h"

namespace sorrel {

class TDMClientCommands : public IClientCommands {
public:
    // The window handle the service is told is this process's id. Installs WaitForService as the
    // module's window wait.
    explicit TDMClientCommands(TDM& dm);
    bool RegisterClient() override;
    bool AddDownTask(const TDownTaskParam& param) override;
    void ShowBatchDialog(const std::vector<std::string>& items) override;
    int GetRunningCount() override { return dm_.GetRunningCount(); }
    // Stops every task first (209), then asks the service to end (302).
    void StopService() override;
    // The window the new-task dialog and its messages belong to. Also gives the command module its
    // window-thread dialogs over that window: the new-task dialog, the question before downloading a
    // finished address again and the box for an address already being downloaded.
    void SetDialogParent(QWidget* parent);

    // The window's wait for a request it asked for: the thread's own event loop runs, without a
    // person's input (kept until the wait ends) and under a busy cursor, until `answered` holds or
    // timeoutMs have passed.
    static void WaitForService(const std::function<bool()>& answered, uint32_t timeoutMs);

private:
    TDM& dm_;
    QWidget* dialogParent_ = nullptr;
};

}  // namespace sorrel
