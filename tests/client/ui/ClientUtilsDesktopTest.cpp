// The desktop helpers against real peers: a private session bus (dbus-daemon) with a file manager
// object on it, a real opener program, Qt's folder dialog answered as a person would.
#include "client/ui/ClientUtilsDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "support/Deadline.h"
#include "support/TestEnv.h"

extern char** environ;

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bus daemon of the test's own, with no service folders (nothing on the machine can be started).
class TPrivateBus {
public:
    explicit TPrivateBus(const fs::path& dir) {
        const std::string socket = (dir / "bus").string();
        address = "unix:path=" + socket;
        const std::string config = (dir / "bus.conf").string();
        std::ofstream(config) << "<busconfig><type>session</type><listen>" << address
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::string program = "/usr/bin/dbus-daemon", configArg = "--config-file=" + config,
                    nofork = "--nofork";
        char* argv[] = {program.data(), configArg.data(), nofork.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        ready = pid_ > 0 && test::PollUntil([&] { return fs::exists(socket); }, 10s);
    }
    ~TPrivateBus() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string address;
    bool ready = false;

private:
    pid_t pid_ = -1;
};

// org.freedesktop.FileManager1 as a file manager offers it, recording the calls.
class TFileManager : public QDBusVirtualObject {
public:
    explicit TFileManager(QDBusConnection connection) : connection_(connection) {}
    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
               "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>";
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        calls.push_back(message);
        if (message.isReplyRequired()) connection_.send(message.createReply());
        return true;
    }
    std::vector<QDBusMessage> calls;

private:
    QDBusConnection connection_;
};

void processUntil(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

class OpenFolderTest : public ::testing::Test {
protected:
    OpenFolderTest() : bus(dir.path()), busEnv("DBUS_SESSION_BUS_ADDRESS", bus.address) {
        folder = dir.path() / "dir with 'quotes' and\nnewline";
        fs::create_directories(folder);
        file = (folder / "a \"b\" c.bin").string();
        std::ofstream(file) << "x";
        opener.Opener = dir / "opener";
        // The private bus answers late on a busy machine: the test is about what is asked, not how fast.
        opener.BusAnswerMs = 30000;
        std::ofstream(opener.Opener)
            << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" "
               "\"$0.args\"\n";
        fs::permissions(opener.Opener, fs::perms::owner_all);
    }
    // The opener's arguments, once it ran.
    std::vector<std::string> openerArgs() {
        const std::string out = opener.Opener + ".args";
        if (!test::PollUntil([&] { return fs::exists(out); }, 10s)) return {};
        std::ifstream in(out, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args;
        for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(all.substr(start, end - start));
        fs::remove(out);
        return args;
    }

    test::TempFolder dir;
    TPrivateBus bus;
    test::ScopedEnv busEnv;
    fs::path folder;
    std::string file;
    TFolderOpener opener;
};

TEST_F(OpenFolderTest, TheFileManagerOnTheBusShowsAFileElseTheOpenerGetsItsFolder) {
    ASSERT_TRUE(bus.ready);
    // No file manager on the bus: the opener gets the folder, byte for byte, as one argument.
    ASSERT_TRUE(OpenFolderAndSelectFile(file, opener));
    EXPECT_EQ(openerArgs(), std::vector<std::string>{folder.string()});

    QDBusConnection fmConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "fm");
    ASSERT_TRUE(fmConnection.isConnected());
    TFileManager manager(fmConnection);
    ASSERT_TRUE(fmConnection.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
    ASSERT_TRUE(fmConnection.registerService("org.freedesktop.FileManager1"));

    ASSERT_TRUE(OpenFolderAndSelectFile(file, opener));
    processUntil([&] { return !manager.calls.empty(); });
    ASSERT_EQ(manager.calls.size(), 1u);
    EXPECT_EQ(manager.calls[0].member(), "ShowItems");
    const QStringList uris = manager.calls[0].arguments().value(0).toStringList();
    ASSERT_EQ(uris.size(), 1);
    EXPECT_EQ(QUrl(uris[0]).toLocalFile().toStdString(), file);
    EXPECT_FALSE(fs::exists(opener.Opener + ".args"));

    // A path that is no file opens its folder with the opener, file manager or not.
    ASSERT_TRUE(OpenFolderAndSelectFile((folder / "gone.bin").string(), opener));
    EXPECT_EQ(openerArgs(), std::vector<std::string>{folder.string()});
    EXPECT_EQ(manager.calls.size(), 1u);

    // No opener to be found: false.
    TFolderOpener none;
    none.UseFileManagerBus = false;
    none.Opener = "sorrel-no-such-opener";
    EXPECT_FALSE(OpenFolderAndSelectFile(file, none));
    fmConnection.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("fm");
}

// Answers the next folder dialog with a function, once.
void answerDialog(std::function<void(QFileDialog*)> act) {
    auto* poll = new QTimer;
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, act] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (deadline->hasExpired()) poll->deleteLater();
        if (dialog == nullptr || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start(5);
}

TEST(SelectFolder, StartsAtTheFolderAndHandsBackTheChoice) {
    test::TempFolder dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
    QString folder = QString::fromStdString((root / "first").string());

    QString title, selected, start;
    bool readOnly = false;
    answerDialog([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        start = dialog->directory().absolutePath();
        selected = dialog->selectedFiles().value(0);
        readOnly = dialog->testOption(QFileDialog::ReadOnly);
        dialog->selectFile(QString::fromStdString((root / "second").string()));
        static_cast<QDialog*>(dialog)->accept();  // as the OK button does
    });
    ASSERT_TRUE(
        SelectFolder(QStringLiteral("选择目录"), QString::fromStdString(root.string()), folder, false));
    EXPECT_EQ(title, QStringLiteral("选择目录"));
    EXPECT_EQ(start.toStdString(), root.string());
    EXPECT_EQ(selected.toStdString(), (root / "first").string());
    EXPECT_TRUE(readOnly);  // the old style makes no folders
    EXPECT_EQ(folder.toStdString(), (root / "second").string());

    // Cancelled: false, the folder kept. The new style may make folders.
    answerDialog([&](QFileDialog* dialog) {
        readOnly = dialog->testOption(QFileDialog::ReadOnly);
        dialog->reject();
    });
    EXPECT_FALSE(SelectFolder("t", QString::fromStdString(root.string()), folder, true));
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(folder.toStdString(), (root / "second").string());

    // A folder that does not exist is cleared first, and the dialog starts at the root.
    folder = QString::fromStdString((root / "gone").string());
    answerDialog([&](QFileDialog* dialog) {
        start = dialog->directory().absolutePath();
        dialog->reject();
    });
    EXPECT_FALSE(SelectFolder("t", QString::fromStdString(root.string()), folder, true));
    EXPECT_TRUE(folder.isEmpty());
    EXPECT_EQ(start.toStdString(), root.string());
}

TEST(ForceForegroundWindow, AVisibleWindowComesToTheFrontAHiddenOneStaysHidden) {
    QWidget first, second;
    first.show();
    second.show();
    first.activateWindow();
    processUntil([&] { return first.isActiveWindow(); });
    ASSERT_TRUE(first.isActiveWindow());

    ForceForegroundWindow(&second);
    processUntil([&] { return second.isActiveWindow(); });
    EXPECT_TRUE(second.isActiveWindow());
    EXPECT_TRUE(ForceForegroundWindow(&second));  // already in front

    second.hide();
    EXPECT_FALSE(ForceForegroundWindow(&second));
    EXPECT_FALSE(second.isVisible());
    EXPECT_FALSE(ForceForegroundWindow(nullptr));
}

}  // namespace
}  // namespace sorrel
