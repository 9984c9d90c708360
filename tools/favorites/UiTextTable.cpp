/*
 * Looks up interface texts in a fixed table of sections, each a list of strings addressed by
 * position, and can fill in one "%1" placeholder.
 */
#include "UiTextTable.h"

#include <QMap>
#include <QStringList>

namespace caskel {
namespace {

// A function-local static, so the table is built on the first call and the same object is returned
// afterwards.
const QMap<QString, QStringList>& table() {
    static const QMap<QString, QStringList> texts = {
        {"General", {"收藏夹"}},
        {"Favorite",
         {"Internet Explorer收藏夹存储在下面所示的文件夹中。", "收藏夹文件夹",
          "当前位置(&T):", "移动文件夹(&M)...", "查看文件(&V)...", "还原默认值(&R)", "移动文件",
          "是否将原位置的所有文件移动到选定的新位置?\n原位置: %1\n新位置: %2", "文件已经存在",
          "是否覆盖文件 %1 ?\n该文件可能是只读文件。", "备份收藏夹",
          "要备份收藏夹到文件，单击“导出”按钮。\n要把备份文件导入收藏夹，单击“导入”按钮。", "导出(&E)...",
          "导入(&I)..."}},
    };
    return texts;
}

}  // namespace

QString UiText(const QString& section, int index) {
    auto it = table().find(section);
    // An unknown section, or an index below 0 or past the list, returns an empty text instead of
    // reaching at().
    if (it == table().end() || index < 0 || index >= it->size()) return {};
    return it->at(index);
}

QString UiText(const QString& section, int index, const QString& arg) {
    QString text = UiText(section, index);
    // A text without "%1" comes back unchanged, and an empty lookup stays empty.
    text.replace("%1", arg);
    return text;
}

}  // namespace caskel
