/*
 * Builds the Favorites page: a location group with the folder label and Move, View and Reset, and
 * a backup group with Export and Import. Move and Reset change only the label's text; nothing is
 * stored until the sheet's OK calls Apply. Apply checks the move, writes the new folder, can move
 * the contents (asking per existing file), lists what stayed behind, then offers to log off.
 * Export and Import pass the stored folder and the chosen file to CFavoriteBackup.
 */
#include "PropPageFavorite.h"

#include <sys/stat.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "FavoriteBackup.h"
#include "FavoritesIcons.h"
#include "FolderMove.h"
#include "FolderPaths.h"
#include "LogOff.h"
#include "RegText.h"
#include "UiTextTable.h"
#include "platform/ShellFolderKeys.h"

namespace caskel {
namespace {

// With 25 entries left behind, 20 lines are shown plus one giving the total of 25.
constexpr int kMaxListed = 20;

// autoDefault is off, so a focused page button does not become the dialog's default and take Enter
// from OK.
QPushButton* button(const QString& id, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(id);
    b->setAutoDefault(false);
    return b;
}

// Plain text, so a path containing "<" is shown literally and never as markup.
QLabel* label(const QString& id, const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(id);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

QLabel* iconLabel(const QIcon& icon, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(icon.pixmap(32, 32));
    l->setAlignment(Qt::AlignTop);
    return l;
}

// Save mode accepts any name and adds ".fbk" when none is typed; open mode requires an existing
// file. Returns an empty string on cancel.
QString fileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QStringList& filters) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(mode);
    dialog.setDefaultSuffix("fbk");
    dialog.setNameFilters(filters);
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

}  // namespace

CPropPageFavorite::CPropPageFavorite(TLogOff& logOff, QWidget* parent) : QWidget(parent), logOff_(logOff) {
    setObjectName("CPropPageFavorite");
    // Starts at the label's current text; a cancelled dialog returns a null string, which onMove
    // treats as no choice.
    OnChooseFolder = [this] {
        QString dir = QFileDialog::getExistingDirectory(this, "请选择用来存储文档的文件夹。", folder_->text(),
                                                        QFileDialog::ShowDirsOnly);
        return dir;
    };
    OnChooseExportFile = [this] {
        return fileDialog(this, QFileDialog::AcceptSave, {"Favorites Backup Files (*.fbk)"});
    };
    OnChooseImportFile = [this] {
        return fileDialog(this, QFileDialog::AcceptOpen, {"Favorites Backup Files (*.fbk)", "All Files (*)"});
    };
    // Hands a file URL to the desktop, which opens it in the file manager.
    OnOpenFolder = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    root->addWidget(label("1000", UiText("Favorite", 0), this));

    auto* location = new QGroupBox(UiText("Favorite", 1), this);
    location->setObjectName("1002");
    auto* locationGrid = new QGridLayout(location);
    locationGrid->setContentsMargins(12, 12, 12, 12);
    locationGrid->setSpacing(8);
    locationGrid->addWidget(iconLabel(FavoritesFolderIcon(), location), 0, 0, 3, 1);
    QLabel* folderCaption = label("1003", UiText("Favorite", 2), location);
    // Overrides the plain-text format that label() set, so this caption alone may be rich text.
    folderCaption->setTextFormat(Qt::AutoText);
    locationGrid->addWidget(folderCaption, 0, 1);
    folder_ = label("1005", QString(), location);
    folder_->setFrameShape(QFrame::StyledPanel);
    folder_->setFrameShadow(QFrame::Sunken);
    folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folder_->setMinimumWidth(folder_->fontMetrics().averageCharWidth() * 44);
    locationGrid->addWidget(folder_, 1, 1);
    auto* locationButtons = new QHBoxLayout;
    locationButtons->addStretch();
    QPushButton* move = button("1006", UiText("Favorite", 3), location);
    QPushButton* view = button("1007", UiText("Favorite", 4), location);
    QPushButton* reset = button("1008", UiText("Favorite", 5), location);
    for (QPushButton* b : {move, view, reset})
        locationButtons->addWidget(b);
    locationGrid->addLayout(locationButtons, 2, 1);
    locationGrid->setColumnStretch(1, 1);
    // The caption's mnemonic moves focus to the Move button.
    folderCaption->setBuddy(move);
    root->addWidget(location);

    auto* backup = new QGroupBox(UiText("Favorite", 10), this);
    backup->setObjectName("1009");
    auto* backupGrid = new QGridLayout(backup);
    backupGrid->setContentsMargins(12, 12, 12, 12);
    backupGrid->setSpacing(8);
    backupGrid->addWidget(iconLabel(BackupIcon(), backup), 0, 0, 2, 1);
    backupGrid->addWidget(label("1010", UiText("Favorite", 11), backup), 0, 1);
    auto* backupButtons = new QHBoxLayout;
    backupButtons->addStretch();
    QPushButton* exportButton = button("1011", UiText("Favorite", 12), backup);
    QPushButton* importButton = button("1012", UiText("Favorite", 13), backup);
    backupButtons->addWidget(exportButton);
    backupButtons->addWidget(importButton);
    backupGrid->addLayout(backupButtons, 1, 1);
    backupGrid->setColumnStretch(1, 1);
    root->addWidget(backup);
    root->addStretch();

    connect(move, &QPushButton::clicked, this, &CPropPageFavorite::onMove);
    connect(view, &QPushButton::clicked, this, &CPropPageFavorite::onView);
    connect(reset, &QPushButton::clicked, this, &CPropPageFavorite::onReset);
    connect(exportButton, &QPushButton::clicked, this, &CPropPageFavorite::onExport);
    connect(importButton, &QPushButton::clicked, this, &CPropPageFavorite::onImport);

    folder_->setText(favoritesFolder());
}

// Read afresh on every call, so View, export, import and Apply use the stored folder, never the
// label's possibly edited text.
QString CPropPageFavorite::favoritesFolder() const {
    return QString::fromStdString(
        RegReadText(sorrel::HKEY_CURRENT_USER, sorrel::kShellFoldersKey, "Favorites"));
}

// Null means cancelled and leaves the label unchanged; a non-null empty choice shows the working
// directory.
void CPropPageFavorite::onMove() {
    QString chosen = OnChooseFolder();
    if (chosen.isNull()) return;
    folder_->setText(chosen.isEmpty() ? QDir::currentPath() : chosen);
}

void CPropPageFavorite::onView() {
    OnOpenFolder(favoritesFolder());
}

// Example: ProfilesDirectory "%SystemDrive%\Profiles" with SystemRoot "C:\WIN" gives drive "C:".
// With user "ann", the label becomes "C:\Profiles/ann/Favorites". With no colon in SystemRoot, the
// placeholder is removed.
void CPropPageFavorite::onReset() {
    std::string profiles =
        RegReadText(sorrel::HKEY_LOCAL_MACHINE, sorrel::kProfileListKey, "ProfilesDirectory");
    std::string root = RegReadText(sorrel::HKEY_LOCAL_MACHINE, sorrel::kWindowsNtKey, "SystemRoot");
    size_t colon = root.find(':');
    std::string drive = colon == std::string::npos ? std::string() : root.substr(0, colon + 1);
    // Searches from the start after each replacement, so every occurrence is replaced.
    for (size_t at = profiles.find("%SystemDrive%"); at != std::string::npos;
         at = profiles.find("%SystemDrive%"))
        profiles.replace(at, 13, drive);
    std::string user = RegReadText(sorrel::HKEY_CURRENT_USER, sorrel::kExplorerKey, "Logon User Name");
    folder_->setText(QString::fromStdString(profiles + "/" + user + "/Favorites"));
}

// Refusal comes before the registry write, so a refused folder stores nothing. A failed write also
// keeps the sheet open; NothingToMove still stores the folder and skips the move question.
bool CPropPageFavorite::Apply() {
    std::string oldDir = favoritesFolder().toStdString();
    std::string newDir = folder_->text().toStdString();
    if (oldDir == newDir) return true;
    std::string reason;
    TMoveCheck check = CheckMoveFolders(oldDir, newDir, reason);
    if (check == TMoveCheck::Refused) {
        tell(UiText("Favorite", 6), QString::fromStdString(reason), true);
        return false;
    }
    if (!RegWriteText(sorrel::HKEY_CURRENT_USER, sorrel::kUserShellFoldersKey, "Favorites", newDir)) {
        tell(UiText("Favorite", 6), "无法保存新的收藏夹位置: " + folder_->text(), true);
        return false;
    }
    // The old folder fills the table text's argument, and "%2" is replaced with the label's text.
    QString question = UiText("Favorite", 7, QString::fromStdString(oldDir)).replace("%2", folder_->text());
    if (check == TMoveCheck::Ok && ask(UiText("Favorite", 6), question)) {
        // The result is not checked here; IsFolder below decides whether the move can start.
        CreateFolderPath(newDir);
        TMoveReport report;
        if (!IsFolder(newDir))
            report.leftBehind.push_back(newDir + ": 无法创建文件夹");
        else
            MoveFolderContents(
                WithSlash(oldDir), WithSlash(newDir),
                [this](const std::string& name) {
                    return ask(UiText("Favorite", 8), UiText("Favorite", 9, QString::fromStdString(name)));
                },
                report);
        if (!report.leftBehind.empty()) {
            QStringList lines;
            for (size_t i = 0; i < report.leftBehind.size() && i < kMaxListed; ++i)
                lines << QString::fromStdString(report.leftBehind[i]);
            if (report.leftBehind.size() > kMaxListed)
                lines << QString("…… (共 %1 项)").arg(report.leftBehind.size());
            tell(UiText("Favorite", 6), "以下项目未能移动，仍在原位置:\n" + lines.join('\n'), true);
        }
    }
    // Offered whenever the new folder was stored, even if entries stayed behind. A failed log-off
    // only warns; Apply still returns true.
    if (ask("注销Windows", "设置已经改变。需要重新登录以使设置生效。\n是否现在注销用户?")) {
        std::string error;
        if (!logOff_.LogOff(error)) tell("注销Windows", "无法注销: " + QString::fromStdString(error), true);
    }
    return true;
}

void CPropPageFavorite::onExport() {
    QString path = OnChooseExportFile();
    if (path.isEmpty()) return;
    // Run blocks the GUI thread; the cursor is restored before any message box appears.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TBackupResult result =
        CFavoriteBackup(favoritesFolder().toStdString(), path.toStdString(), CFavoriteBackup::Export).Run();
    QApplication::restoreOverrideCursor();
    if (result.ok)
        tell(UiText("Favorite", 10), "收藏夹导出完毕。", false);
    else
        tell(UiText("Favorite", 10), "收藏夹导出失败: " + QString::fromStdString(result.error), true);
}

void CPropPageFavorite::onImport() {
    QString path = OnChooseImportFile();
    if (path.isEmpty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TBackupResult result =
        CFavoriteBackup(favoritesFolder().toStdString(), path.toStdString(), CFavoriteBackup::Import).Run();
    QApplication::restoreOverrideCursor();
    // There are three outcomes: nothing written on error, a count of favorites that could not be
    // written, or plain success.
    if (!result.ok)
        tell(UiText("Favorite", 10),
             "收藏夹导入失败，未写入任何收藏: " + QString::fromStdString(result.error), true);
    else if (result.failed > 0)
        tell(UiText("Favorite", 10), QString("收藏夹导入完毕。\n%1 个收藏未能写入。").arg(result.failed),
             true);
    else
        tell(UiText("Favorite", 10), "收藏夹导入完毕。", false);
}

// True only for Ok; closing the box counts as Cancel.
bool CPropPageFavorite::ask(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Ok;
}

void CPropPageFavorite::tell(const QString& caption, const QString& text, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, caption, text, QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Wraps one page in a tab, with OK and Cancel buttons.
TFavoriteSheet::TFavoriteSheet(TLogOff& logOff, QWidget* parent) : QDialog(parent) {
    setObjectName("TFavoriteSheet");
    setWindowTitle("Tavrin");
    setWindowIcon(FavoritesFolderIcon());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    auto* tabs = new QTabWidget(this);
    page_ = new CPropPageFavorite(logOff, tabs);
    tabs->addTab(page_, UiText("General", 0));
    root->addWidget(tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("确定");
    buttons->button(QDialogButtonBox::Cancel)->setText("取消");
    connect(buttons, &QDialogButtonBox::accepted, this, &TFavoriteSheet::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TFavoriteSheet::reject);
    root->addWidget(buttons);
}

// OK closes only when Apply succeeds; Cancel goes to reject and never calls Apply.
void TFavoriteSheet::accept() {
    if (page_->Apply()) QDialog::accept();
}

}  // namespace caskel
