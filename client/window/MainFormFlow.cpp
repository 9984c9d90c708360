/*
 * Drives the floating window from the main window. The constructor registers three callbacks on
 * the task views: one adds the flow request to each poll, one passes each poll's snapshot on, and
 * one drops a deleted task's history. It also binds the show action to ShowFlowWindow. The window
 * is held through a QPointer, which reads null once the window deletes itself, so each use checks
 * isNull first. On each poll, addToTick asks for the row at cursor_; UpdateFlowWindow shows the
 * answer and moves cursor_ on every third tick.
 */
#include "client/window/MainFormFlow.h"

#include <QAction>
#include <QString>

#include "client/channel/MainFormMessages.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "client/window/frmFlowWindow.h"
#include "common/SystemOptionUnit.h"
#include "platform/IniFile.h"

namespace sorrel {

TMainFormFlow::TMainFormFlow(IClientCommands& commands, TSystemParam& settings, TSorrelMainForm& form)
    : QObject(&form), commands_(commands), settings_(settings), form_(form) {
    TMainFormViews* views = form_.Views();
    // Without views, no hooks are registered and the action is left alone; ShowFlowWindow still
    // works.
    if (views == nullptr) return;
    views->OnTickQuery = [this](TPollQuery& query) { addToTick(query); };
    views->OnTickSnapshot = [this](const TPollSnapshot& snapshot) { UpdateFlowWindow(snapshot); };
    views->OnTaskDeleting = [this](uint32_t task) {
        if (!flow_.isNull()) flow_->RemoveTaskHistory(task);
    };
    if (QAction* action = views->Action("actShowFlowWindow")) {
        action->setEnabled(true);
        action->setChecked(settings_.ShowFlowWind);
        connect(action, &QAction::triggered, this, [this](bool checked) { ShowFlowWindow(checked); });
    }
}

TMainFormFlow::~TMainFormFlow() {
    // When the window has already closed itself, data() is null and the delete does nothing.
    delete flow_.data();
}

TFlowWindow* TMainFormFlow::FlowWindow() const {
    return flow_.data();
}

void TMainFormFlow::ShowFlowWindow(bool on) {
    if (on) {
        if (flow_.isNull()) {
            // The callbacks and the popup menu are set only when the window is created; a window
            // that already exists keeps them.
            flow_ = new TFlowWindow(commands_, settings_.SettingsFile());
            flow_->OnShowMainWindow = [form = &form_] { form->ShowAppWindow(); };
            flow_->OnShowPage = [form = &form_](int page) {
                form->HandleOwnMessage(WM_SHOW_PAGE, uint32_t(page), 0);
            };
            flow_->PopupMenu = &form_.TrayMenu();
        }
        flow_->show();
    } else {
        delete flow_.data();
    }
    // The action's check follows every call, including calls that do not come from the action
    // itself.
    if (TMainFormViews* views = form_.Views())
        if (QAction* action = views->Action("actShowFlowWindow")) action->setChecked(on);
    // The settings file is written only when the value changes, so a repeated call leaves the file
    // alone.
    if (settings_.ShowFlowWind != on) {
        settings_.ShowFlowWind = on;
        TIniFile(settings_.SettingsFile()).WriteBool("NormalSet", "ShowFlowWind", on);
    }
}

void TMainFormFlow::addToTick(TPollQuery& query) const {
    if (!settings_.ShowFlowWind || flow_.isNull()) return;
    query.Flow = true;
    query.FlowCursor = cursor_;
}

void TMainFormFlow::UpdateFlowWindow(const TPollSnapshot& snapshot) {
    if (!settings_.ShowFlowWind || flow_.isNull()) return;
    // A running count of zero or below shows the idle picture and leaves the cursor where it is.
    if (snapshot.FlowRunning <= 0) {
        flow_->ShowIcon(0);
        return;
    }
    cursor_ = snapshot.FlowCursor;
    const std::string& row = snapshot.FlowRow;
    if (!row.empty()) {
        // The row's fields are parsed as text. A missing or non-numeric field converts to 0.
        const uint32_t task = QString::fromStdString(TaskTextValue(row, "TaskID")).toUInt();
        const int64_t speed = QString::fromStdString(TaskTextValue(row, "SpeedEx")).toLongLong();
        flow_->ShowTaskProgress(task, speed, QString::fromStdString(TaskTextValue(row, "Progress")));
    }
    // Each downloading task stays about three ticks.
    if (ticks_ % 3 == 0) ++cursor_;
    // At 100 the counter goes to 101 and resets to 0. The moves then fall at 99 and 0, so one row
    // in each cycle of 101 ticks stays for only two ticks.
    if (++ticks_ > 100) ticks_ = 0;
}

}  // namespace sorrel
