#include "client/ui/widgets/MsgDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace sorrel {
namespace {

// The standard buttons of a set in the order they are created (lowest flag first).
QList<QMessageBox::StandardButton> buttonsInOrder(QMessageBox::StandardButtons set) {
    QList<QMessageBox::StandardButton> order;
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
    for (int i = 0; i < order.size() && i < buttonCaptions.size(); ++i)
        box.button(order[i])->setText(buttonCaptions[i]);
    QCheckBox* check = nullptr;
    if (!checkBoxCaption.isEmpty()) {
        check = new QCheckBox(checkBoxCaption);
        check->setObjectName("CheckBox");
        check->setChecked(checked);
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
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("重新下载"));
    box.button(QMessageBox::No)->setText(QStringLiteral("删除记录"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("关闭"));
    return box.exec();
}

void FitMessageBoxToCaption(QMessageBox& box) {
    if (box.property("sorrelCaptionFit").toBool()) return;
    box.setProperty("sorrelCaptionFit", true);
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    // The title bar's font is the window manager's; the application's bold font stands in for it, and
    // the bar's icon and buttons take about 140 pixels beside the caption.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int wanted = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + 140;
    grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
}

bool TMessageBoxCaptionFit::eventFilter(QObject* watched, QEvent* event) {
    // Before the box's own show handler, which fixes its size from the layout.
    if (event->type() == QEvent::Show)
        if (auto* box = qobject_cast<QMessageBox*>(watched)) FitMessageBoxToCaption(*box);
    return QObject::eventFilter(watched, event);
}

}  // namespace sorrel
