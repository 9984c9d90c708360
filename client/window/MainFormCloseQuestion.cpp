/*
 * Builds the modal question shown when the main window's close button is pressed, and turns its
 * outcome into a number. The constructor lays out a question icon, a prompt, two radio buttons, a
 * check box and OK/Cancel buttons; the tray choice starts checked and OK is the default button.
 * After the dialog has run, Choice reads the dialog's result first and the radio buttons second,
 * and DontAskAgain reads the check box. AskCloseAction ties these together: it sizes the dialog,
 * centres it over the parent's frame, runs it and hands back both values.
 */
#include "client/window/MainFormCloseQuestion.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

namespace sorrel {

TfrmCloseQuestion::TfrmCloseQuestion(QWidget* parent) : QDialog(parent) {
    setObjectName("frmCloseQuestion");
    setWindowTitle(QStringLiteral("关闭设置"));
    auto* icon = new QLabel(this);
    icon->setObjectName("imgQuestion");
    // The icon takes the style's own message-box size, so it matches the desktop's message boxes
    // at any scale.
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(side, side));
    auto* label = new QLabel(QStringLiteral("您点击了关闭按钮, 您希望:"), this);
    label->setObjectName("lblQuestion");
    tray_ = new QRadioButton(QStringLiteral("最小化到托盘区，不退出(&M)"), this);
    tray_->setObjectName("rbTray");
    // Both radio buttons share a parent, so Qt's auto-exclusive grouping normally keeps exactly
    // one checked; Choice's final return 0 is reached only when neither is checked.
    tray_->setChecked(true);
    exit_ = new QRadioButton(QStringLiteral("退出程序(&E)"), this);
    exit_->setObjectName("rbExit");
    dontAsk_ = new QCheckBox(QStringLiteral("不再显示提示框，按照本次设置执行(&D)"), this);
    dontAsk_->setObjectName("chkDontAsk");
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("btnOK");
    ok->setDefault(true);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName("btnCancel");
    // accept and reject set result(), and Choice reads that first.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* choices = new QVBoxLayout;
    choices->setSpacing(8);
    choices->addWidget(label);
    choices->addWidget(tray_);
    choices->addWidget(exit_);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(choices, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addLayout(top);
    layout->addWidget(dontAsk_);
    layout->addWidget(buttons);
}

int TfrmCloseQuestion::Choice() const {
    // Cancel, Escape and closing the window all leave the result Rejected, so the answer is 0
    // whichever radio button is checked.
    if (result() != QDialog::Accepted) return 0;
    if (tray_->isChecked()) return 1;
    if (exit_->isChecked()) return 2;
    return 0;
}

bool TfrmCloseQuestion::DontAskAgain() const {
    return dontAsk_->isChecked();
}

int AskCloseAction(QWidget* parent, bool& dontAskAgain) {
    TfrmCloseQuestion question(parent);
    // The size must be settled before centring. For example, a parent frame centred at (500, 400)
    // and a dialog of 300 by 160 put the dialog's top-left corner at (350, 320).
    question.adjustSize();
    if (parent != nullptr) {
        const QRect owner = parent->frameGeometry();
        question.move(owner.center() - QPoint(question.width() / 2, question.height() / 2));
    }
    question.exec();
    // The check box is read even when the dialog was cancelled, so the caller receives its state
    // in every case.
    dontAskAgain = question.DontAskAgain();
    return question.Choice();
}

}  // namespace sorrel
