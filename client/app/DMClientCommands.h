// The main window's view of the command module TDM.
#pragma once

class QWidget;

#include "client/DataModulefrm.h"
#include "client/app/ClientCommands.h"

namespace sorrel {

class TDMClientCommands : public IClientCommands {
public:
    // The window handle the service is told is this process's id.
    explicit TDMClientCommands(TDM& dm) : dm_(dm) {}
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

private:
    TDM& dm_;
    QWidget* dialogParent_ = nullptr;
};

}  // namespace sorrel
