// The main window's view of the command module TDM: what the window asks of the service goes to the
// module's request thread, and the answers come back to the window thread.
#pragma once

#include <functional>

class QWidget;

#include "client/channel/DataModulefrm.h"
#include "client/ui/ClientCommands.h"

namespace sorrel {

class TDMClientCommands : public IClientCommands {
public:
    // The window handle the service is told is this process's id.
    explicit TDMClientCommands(TDM& dm) : dm_(dm) {}
    bool RegisterClient() override;
    void AddDownTask(const TDownTaskParam& param, std::function<void(bool added)> done) override;
    void ShowBatchDialog(const std::vector<std::string>& items) override;
    void AskRunningCount(std::function<void(int running)> answered) override;
    // Stops every task first (209), then asks the service to end (302).
    void StopService() override;
    // The window the new-task dialog and its messages belong to. Also gives the command module its
    // window-thread dialogs over that window: the new-task dialog, the question before downloading a
    // finished address again and the box for an address already being downloaded.
    void SetDialogParent(QWidget* parent);

private:
    TDM& dm_;
    QWidget* dialogParent_ = nullptr;
};

}  // namespace sorrel
