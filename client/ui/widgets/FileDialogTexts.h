// The file dialogs' type column in the program's language: Qt's own catalogue has no Chinese for
// "Folder", and the desktop's type names follow the default locale only when asked through the
// MIME database. Installed on the application, the filter gives every file dialog, as it is first
// shown, a provider that names folders "文件夹" and files by their type's Chinese name.
#pragma once

#include <QFileIconProvider>
#include <QObject>

namespace sorrel {

class TChineseFileTypes : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override;
};

class TFileDialogTexts : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TChineseFileTypes types_;
};

}  // namespace sorrel
