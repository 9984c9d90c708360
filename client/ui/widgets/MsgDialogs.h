// Two message dialogs of the main window: a question with a check box, and the choice offered for a
// finished file that is gone; and the fitting of every message box's width to its caption.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>

namespace sorrel {

// A modal message box; the first buttons (in the given set's order) get the given captions. With a check
// box caption a check box stands above the buttons; its state is handed back only when the box closes
// with OK, otherwise checked stays as it was passed in. The box's result.
int ShowCheckBoxDialog(QWidget* parent, const QString& caption, const QString& message,
                       QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                       const QStringList& buttonCaptions, const QString& checkBoxCaption, bool& checked);

// "<file>\n\n文件已经从本地硬盘删除或移动，您可以选择", caption "提示", buttons Yes "重新下载" (download
// again), No "删除记录" (delete the record) and Cancel "关闭". The result is the button pressed.
int ShowMissingFileDialog(QWidget* parent, const QString& fileText);

// A message box sizes itself to its text; a caption longer than that is cut in the title bar. Widens
// the box (once) so its caption and the title bar's buttons fit.
void FitMessageBoxToCaption(QMessageBox& box);

// Installed on the application: fits every message box as it is first shown.
class TMessageBoxCaptionFit : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace sorrel
