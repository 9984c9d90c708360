#include "client/ui/ClientUtilsDesktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include "platform/DebugLog.h"
#include "platform/Files.h"
#include "platform/ServiceControl.h"

namespace sorrel {
namespace {

// Places its window on the middle of its parent's window each time it shows, before the window system
// shows it, and again when its size changes before then (a message box sets its size in its own show).
// The parent's inner rectangle is the measure: the frame round it is what the window system last said of
// the frame, read once and kept, and read while the window manager was still building that frame it gave
// a frame smaller than the window (the child then went to the screen's corner).
class TCentreOnParent : public QObject {
public:
    static constexpr const char* kName = "centreOnParent";

    explicit TCentreOnParent(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(kName);
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ &&
            (event->type() == QEvent::Show || (event->type() == QEvent::Resize && !shownBySystem())))
            place();
        return false;
    }

private:
    bool shownBySystem() const {
        return window_.windowHandle() != nullptr && window_.windowHandle()->isVisible();
    }

    void place() {
        const QWidget* parent =
            window_.parentWidget() != nullptr ? window_.parentWidget()->window() : nullptr;
        if (parent == nullptr || !parent->isVisible()) return;
        QRect place(QPoint(), window_.size());
        place.moveCenter(parent->geometry().center());
        if (const QScreen* screen = parent->screen()) {
            const QRect free = screen->availableGeometry();
            place.moveLeft(std::max(free.left(), std::min(place.left(), free.right() + 1 - place.width())));
            place.moveTop(std::max(free.top(), std::min(place.top(), free.bottom() + 1 - place.height())));
        }
        if (window_.pos() != place.topLeft()) window_.move(place.topLeft());
    }

    QWidget& window_;
};

constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";

// A session bus the desktop set up; without one no bus is started just for this.
bool sessionBusKnown() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + "/bus");
}

QVariantList askBus(QDBusConnection& bus, int timeoutMs, const char* method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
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
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded)}
         << QString();
    // The file manager may take its time to come up: its answer is not waited for.
    return QDBusConnection::sessionBus().send(call);
}

// A reply of the X server, freed as the library asks.
template <typename T>
using TXReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
TXReply<T> xReply(T* reply) {
    return TXReply<T>(reply, &std::free);
}

// An atom the X server already knows, else none (nobody then uses that name).
xcb_atom_t knownAtom(xcb_connection_t* x, const char* name) {
    const auto reply = xReply(xcb_intern_atom_reply(
        x, xcb_intern_atom(x, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A property of 32-bit items (windows, atoms) on a window; empty when the window or the property is
// not there.
std::vector<uint32_t> items32(xcb_connection_t* x, xcb_window_t window, xcb_atom_t property,
                              xcb_atom_t type) {
    const auto reply =
        xReply(xcb_get_property_reply(x, xcb_get_property(x, 0, window, property, type, 0, 4096), nullptr));
    if (reply == nullptr || reply->format != 32) return {};
    const auto* first = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(first, first + xcb_get_property_value_length(reply.get()) / 4);
}

// The root window of the window's screen (the first screen's for a window not made yet).
xcb_window_t rootOf(xcb_connection_t* x, xcb_window_t window) {
    if (window != XCB_WINDOW_NONE) {
        const auto tree = xReply(xcb_query_tree_reply(x, xcb_query_tree(x, window), nullptr));
        if (tree != nullptr) return tree->root;
    }
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    return screens.rem > 0 ? screens.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

bool x11ManagerMaximises(xcb_connection_t* x, xcb_window_t root) {
    if (root == XCB_WINDOW_NONE) return false;
    const xcb_atom_t check = knownAtom(x, "_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t supported = knownAtom(x, "_NET_SUPPORTED");
    const xcb_atom_t vertical = knownAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT");
    const xcb_atom_t horizontal = knownAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ");
    if (check == XCB_ATOM_NONE || supported == XCB_ATOM_NONE || vertical == XCB_ATOM_NONE ||
        horizontal == XCB_ATOM_NONE)
        return false;
    // A manager that ended leaves its root property behind: its check window names itself only while
    // the manager lives.
    const std::vector<uint32_t> manager = items32(x, root, check, XCB_ATOM_WINDOW);
    if (manager.empty() || items32(x, manager.front(), check, XCB_ATOM_WINDOW) != manager) return false;
    const std::vector<uint32_t> states = items32(x, root, supported, XCB_ATOM_ATOM);
    const auto lists = [&](xcb_atom_t atom) {
        return std::find(states.begin(), states.end(), atom) != states.end();
    };
    return lists(vertical) && lists(horizontal);
}

}  // namespace

bool WindowManagerMaximises(const QWidget* window) {
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland"))) return true;
    if (platform != QLatin1String("xcb") || window == nullptr) return false;
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t* x = x11->connection();
    return x11ManagerMaximises(x, rootOf(x, static_cast<xcb_window_t>(window->internalWinId())));
}

bool SelectFolder(const QString& title, const QString& root, QString& folder, bool newStyle, QWidget* owner) {
    if (!folder.isEmpty() && !QFileInfo(folder).isDir()) folder.clear();
    QFileDialog dialog(owner != nullptr ? owner : QApplication::activeWindow(), title);
    dialog.setObjectName("dlgSelectFolder");
    // Qt's own dialog behaves the same on every desktop (and in tests); the desktop's may ignore options.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::ReadOnly, !newStyle);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!root.isEmpty() && QFileInfo(root).isDir()) {
        dialog.setDirectory(root);
        dialog.setSidebarUrls({QUrl::fromLocalFile(root)});
    }
    if (!folder.isEmpty()) {
        const QFileInfo initial(folder);
        dialog.setDirectory(initial.absoluteDir());
        dialog.selectFile(initial.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString chosen = dialog.selectedFiles().front();
    if (!QFileInfo(chosen).isDir()) return false;
    folder = QDir::cleanPath(chosen);
    return true;
}

bool OpenFolderAndSelectFile(const std::string& path, const TFolderOpener& how) {
    std::error_code error;
    const bool isFile = std::filesystem::is_regular_file(path, error);
    if (isFile && how.UseFileManagerBus && fileManagerOnBus(how.BusAnswerMs) && showItemOnBus(path))
        return true;
    std::string opener = how.Opener;
    if (!opener.empty() && opener.front() != '/')
        opener = QStandardPaths::findExecutable(QString::fromStdString(opener)).toStdString();
    if (opener.empty()) {
        OutputDebugString("client: no program to open folders with (" + how.Opener + ")");
        return false;
    }
    return SpawnDetached({opener, ContainingFolder(path)}) > 0;
}

void CentreOnParent(QWidget& window) {
    if (window.findChild<QObject*>(TCentreOnParent::kName, Qt::FindDirectChildrenOnly) == nullptr)
        new TCentreOnParent(window);
}

bool ForceForegroundWindow(QWidget* window) {
    if (window == nullptr || !window->isVisible()) return false;
    if (window->isActiveWindow()) return true;
    window->raise();
    window->activateWindow();
    return window->isActiveWindow();
}

}  // namespace sorrel
