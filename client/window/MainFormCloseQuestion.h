// TfrmCloseQuestion: what the close button should do, asked when the close setting says to ask.
#pragma once

#include <QDialog>

class QCheckBox;
class QRadioButton;

namespace sorrel {

class TfrmCloseQuestion : public QDialog {
    Q_OBJECT
public:
    explicit TfrmCloseQuestion(QWidget* parent = nullptr);
    // 0 cancelled (or neither choice), 1 to the tray, 2 exit.
    int Choice() const;
    bool DontAskAgain() const;

private:
    QRadioButton* tray_ = nullptr;
    QRadioButton* exit_ = nullptr;
    QCheckBox* dontAsk_ = nullptr;
};

// Shows the question modally, centred on the parent. The result as Choice; the check box's state out.
int AskCloseAction(QWidget* parent, bool& dontAskAgain);

}  // namespace sorrel
