/*
 * Builds two modal message boxes with plain-text messages and renamed standard buttons, returning
 * the button pressed. The check-box variant hands the box's state back through checked only when
 * the box closes with OK.
 */
#include "client/widgets/MsgDialogs.h"

#include <QAbstractButton>
#include <QCheckBox>

namespace sorrel {
namespace {

// The standard buttons of a set in the order they are created (lowest flag first).
QList<QMessageBox::StandardButton> buttonsInOrder(QMessageBox::StandardButtons set) {
    QList<QMessageBox::StandardButton> order;
    // Walks the single-bit flags from the lowest upward, so Ok (0x400) comes before Yes (0x4000)
    // and No (0x10000), whatever order the caller writes them in.
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
        if (set.testFlag(QMessageBox::StandardButton(bit))) order << QMessageBox::StandardButton(bit);
    return order;
}

}  // namespace

int ShowCheckBoxDialog(QWidget* parent, const QString& caption, const QString& message,
                       QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                       const QStringList& buttonCaptions, const QString& checkBoxCaption, bool& checked) {
    QMessageBox box(kind, caption, message, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    const auto order = buttonsInOrder(buttons);
    // Extra captions are ignored, and buttons without a caption keep Qt's text.
    for (int i = 0; i < order.size() && i < buttonCaptions.size(); ++i)
        box.button(order[i])->setText(buttonCaptions[i]);
    QCheckBox* check = nullptr;
    if (!checkBoxCaption.isEmpty()) {
        check = new QCheckBox(checkBoxCaption);
        check->setObjectName("CheckBox");
        check->setChecked(checked);
        // The message box takes ownership of the check box.
        box.setCheckBox(check);
    }
    const int result = box.exec();
    if (result == QMessageBox::Ok && check != nullptr) checked = check->isChecked();
    return result;
}

int ShowMissingFileDialog(QWidget* parent, const QString& fileText) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"),
                    fileText + QStringLiteral("\n\n文件已经从本地硬盘删除或移动，您可以选择"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    // Plain text stops a file name with markup characters from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("重新下载"));
    box.button(QMessageBox::No)->setText(QStringLiteral("删除记录"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("关闭"));
    return box.exec();
}

}  // namespace sorrel
