#include "client/ui/widgets/FileDialogTexts.h"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>

namespace sorrel {

QString TChineseFileTypes::type(const QFileInfo& info) const {
    if (info.isDir()) return QStringLiteral("文件夹");
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    return mime.isDefault() ? QStringLiteral("文件") : mime.comment();
}

bool TFileDialogTexts::eventFilter(QObject* watched, QEvent* event) {
    // Before the dialog's first show, so its list is filled with these names from the start.
    if (event->type() == QEvent::Show)
        if (auto* dialog = qobject_cast<QFileDialog*>(watched);
            dialog != nullptr && dialog->iconProvider() != &types_)
            dialog->setIconProvider(&types_);
    return QObject::eventFilter(watched, event);
}

}  // namespace sorrel
