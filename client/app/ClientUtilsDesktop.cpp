/*
 * Desktop helpers: a Qt folder picker, showing a file in a file manager, and bringing a window
 * forward. To show a regular file, the session bus is first asked, with a bounded wait, whether
 * the freedesktop file manager service runs or can be started. If so, ShowItems is sent without
 * awaiting an answer. Otherwise, or for anything that is not a regular file, the configured opener
 * program is started detached on the file's folder.
 */
#include "client/app/ClientUtilsDesktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <filesystem>

#include "platform/DebugLog.h"
#include "platform/ServiceControl.h"

namespace sorrel {
namespace {

constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";

// A session bus the desktop set up; without one no bus is started just for this.
bool sessionBusKnown() {
    // Either the address variable or a bus socket in the runtime folder counts as a known session
    // bus.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + "/bus");
}

QVariantList askBus(QDBusConnection& bus, int timeoutMs, const char* method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    // An error reply or a timeout gives an empty list, which callers read as no.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments() : QVariantList{};
}

bool fileManagerOnBus(int timeoutMs) {
    if (!sessionBusKnown()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    const QString name = QString::fromLatin1(kFileManagerService);
    const QVariantList owned = askBus(bus, timeoutMs, "NameHasOwner", {name});
    if (!owned.isEmpty() && owned.front().toBool()) return true;
    // A file manager that the bus starts on demand counts as well.
    const QVariantList activatable = askBus(bus, timeoutMs, "ListActivatableNames");
    return !activatable.isEmpty() && activatable.front().toStringList().contains(name);
}

bool showItemOnBus(const std::string& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, "/org/freedesktop/FileManager1",
                                                       kFileManagerService, "ShowItems");
    // ShowItems takes a list of file URIs and a startup id; the id is left empty.
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded)}
         << QString();
    // The file manager may take its time to come up: its answer is not waited for.
    return QDBusConnection::sessionBus().send(call);
}

std::string folderOf(const std::string& path) {
    const std::filesystem::path p(path);
    // A bare file name has no parent and opens the current folder "."; "/a/b.txt" gives "/a".
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

bool SelectFolder(const QString& title, const QString& root, QString& folder, bool newStyle, QWidget* owner) {
    // A remembered folder that is no longer a directory is dropped, so the dialog does not start
    // there.
    if (!folder.isEmpty() && !QFileInfo(folder).isDir()) folder.clear();
    QFileDialog dialog(owner != nullptr ? owner : QApplication::activeWindow(), title);
    dialog.setObjectName("dlgSelectFolder");
    // Qt's own dialog behaves the same on every desktop (and in tests); the desktop's may ignore options.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // With newStyle false the dialog is read-only, so folders cannot be created or renamed in it.
    dialog.setOption(QFileDialog::ReadOnly, !newStyle);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!root.isEmpty() && QFileInfo(root).isDir()) {
        dialog.setDirectory(root);
        dialog.setSidebarUrls({QUrl::fromLocalFile(root)});
    }
    // A current folder wins over root: the dialog opens in its parent with the folder selected.
    if (!folder.isEmpty()) {
        const QFileInfo initial(folder);
        dialog.setDirectory(initial.absoluteDir());
        dialog.selectFile(initial.fileName());
    }
    // Cancelling, an empty choice or a non-folder choice gives false and does not write folder.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString chosen = dialog.selectedFiles().front();
    if (!QFileInfo(chosen).isDir()) return false;
    folder = QDir::cleanPath(chosen);
    return true;
}

bool OpenFolderAndSelectFile(const std::string& path, const TFolderOpener& how) {
    std::error_code error;
    // The error-code overload never throws; a missing path counts as not a file and goes straight
    // to the opener.
    const bool isFile = std::filesystem::is_regular_file(path, error);
    if (isFile && how.UseFileManagerBus && fileManagerOnBus(how.BusAnswerMs) && showItemOnBus(path))
        return true;
    std::string opener = how.Opener;
    // A bare program name is looked up on PATH. When it is not found it becomes empty and the call
    // fails.
    if (!opener.empty() && opener.front() != '/')
        opener = QStandardPaths::findExecutable(QString::fromStdString(opener)).toStdString();
    if (opener.empty()) {
        OutputDebugString("client: no program to open folders with (" + how.Opener + ")");
        return false;
    }
    // The result only says SpawnDetached gave a positive value; whether the opener really showed
    // the folder is not checked.
    return SpawnDetached({opener, folderOf(path)}) > 0;
}

bool ForceForegroundWindow(QWidget* window) {
    if (window == nullptr || !window->isVisible()) return false;
    if (window->isActiveWindow()) return true;
    window->raise();
    window->activateWindow();
    // The window system may refuse activation, so the result reports whether the window really
    // became active.
    return window->isActiveWindow();
}

}  // namespace sorrel
