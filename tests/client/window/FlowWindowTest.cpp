// The floating window on its own (offscreen Qt): links dropped in the formats browsers drag, and the
// drops it refuses; the speed graph's columns; its position across a restart; its mouse.
#include "client/window/frmFlowWindow.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ui/ClientCommands.h"
#include "client/ui/widgets/WinColor.h"
#include "platform/IniFile.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

class TAddRecorder : public IClientCommands {
public:
    bool RegisterClient() override { return true; }
    void AddDownTask(const TDownTaskParam& param, std::function<void(bool)> done) override {
        added.push_back(param);
        if (done) done(addResult);
    }
    void ShowBatchDialog(const std::vector<std::string>&) override {}
    void AskRunningCount(std::function<void(int)> answered) override { answered(0); }
    void StopService() override {}

    std::vector<TDownTaskParam> added;
    bool addResult = true;
};

// UTF-16 as a browser puts it on a dragged link: little-endian unless a byte-order mark is given.
QByteArray utf16(const QString& text, bool bigEndian = false, bool mark = false) {
    // The byte-order mark is written in the chosen order, FE FF for big-endian and FF FE for
    // little-endian, so a test can check that the window honours either one.
    QByteArray bytes;
    if (mark) bytes.append(bigEndian ? "\xFE\xFF" : "\xFF\xFE", 2);
    for (const QChar c : text) {
        // Each UTF-16 code unit is split into its high and low byte; for example, 电 (U+7535)
        // becomes 0x35 then 0x75 when little-endian.
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        bytes.append(bigEndian ? hi : lo);
        bytes.append(bigEndian ? lo : hi);
    }
    // Two zero bytes end the text as a UTF-16 NUL, which is how a dragged link's data ends.
    bytes.append(2, '\0');
    return bytes;
}

// What the window did with the two events of one drag, read after both were handled.
struct TDropSeen {
    bool EnterAccepted = false;
    bool DropAccepted = false;
    Qt::DropAction Action = Qt::CopyAction;
};

// A drag entering the window and dropped on it, then the window's own posted half.
TDropSeen dropOn(QWidget& window, const QMimeData& data) {
    // All three actions are offered, so the drop's action shows which one the window chose (or
    // that it set none).
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(QPoint(24, 24), offered, &data, Qt::LeftButton, Qt::NoModifier);
    // The drop is sent even when the enter was refused, so a refused format must also leave the
    // drop itself unaccepted.
    QApplication::sendEvent(&window, &enter);
    QDropEvent drop(QPointF(24, 24), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    // Processing events runs the window's posted half (the add and the page), so commands_ and
    // pages_ are filled once this returns.
    QApplication::processEvents();
    return {enter.isAccepted(), drop.isAccepted(), drop.dropAction()};
}

class FlowWindowTest : public ::testing::Test {
protected:
    // A fresh settings file in the test's own folder, so each test starts with no saved position
    // and savedPosition reads (-1, -1).
    void SetUp() override { settingsFile_ = dir_ / "Syscfg.ini"; }
    std::unique_ptr<TFlowWindow> makeWindow() {
        auto window = std::make_unique<TFlowWindow>(commands_, settingsFile_);
        // Deleting on close is turned off, because the unique_ptr owns the window; otherwise
        // closing it would free it behind the test's back.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        // Each page the window asks to show is recorded, so a test can tell whether a successful
        // add led to the downloads page.
        window->OnShowPage = [this](int page) { pages_.push_back(page); };
        window->show();
        return window;
    }
    static QRect desktop() { return QGuiApplication::primaryScreen()->geometry(); }
    // It reads Left and Top from the FlowWindow section, with -1 when a key is missing, so
    // "nothing written" differs from any written position.
    QPoint savedPosition() const {
        const TIniFile ini(settingsFile_);
        return {int(ini.ReadInteger("FlowWindow", "Left", -1)),
                int(ini.ReadInteger("FlowWindow", "Top", -1))};
    }

    test::TempFolder dir_;
    std::string settingsFile_;
    TAddRecorder commands_;
    std::vector<int> pages_;
};

TEST_F(FlowWindowTest, IsASmallFramelessToolWindowThatStaysOnTop) {
    auto window = makeWindow();
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->size(), QSize(48, 48));
    EXPECT_EQ(window->toolTip(), QStringLiteral("VarroSorrel"));
    auto* picture = window->findChild<QLabel*>("Image1");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->toolTip(), QStringLiteral("Sorrel - Varro网盘专用客户端"));
    EXPECT_FALSE(window->findChild<QLabel*>("LabRave")->isVisible());
    // Offscreen gives no picture of the screen: the plain background shows in the idle picture's corner.
    EXPECT_FALSE(window->BackgroundGrabbed());
    EXPECT_EQ(window->Picture().pixelColor(2, 2), WinColor(TFlowWindow::kBackgroundColour));
}

TEST_F(FlowWindowTest, LinksDroppedInTheFormatsBrowsersDragAreAddedWithTheirTitles) {
    struct Case {
        const char* name;
        const char* format;
        QByteArray data;
        std::string address;
        std::string title;
    };
    // A moz-url link is "address\ntitle" in UTF-16, and a title ending in ".url" loses that
    // ending. Without a title the address is the title. A uri-list skips "#" lines and takes only
    // its first address. Plain text is trimmed.
    const std::vector<Case> cases = {
        {"moz-url", "text/x-moz-url", utf16(QStringLiteral("http://127.0.0.1:8080/a.bin\n电影 下载")),
         "http://127.0.0.1:8080/a.bin", "电影 下载"},
        {"moz-url, shortcut name", "text/x-moz-url",
         utf16(QStringLiteral("http://h/b.zip\nSome page.url"), false, true), "http://h/b.zip", "Some page"},
        {"moz-url, big-endian", "text/x-moz-url", utf16(QStringLiteral("ftp://h/c.iso\nISO"), true, true),
         "ftp://h/c.iso", "ISO"},
        {"moz-url without title", "text/x-moz-url", utf16(QStringLiteral("http://h/d.bin")), "http://h/d.bin",
         "http://h/d.bin"},
        {"uri-list", "text/uri-list", "# dragged\r\nhttp://h/e.bin\r\nhttp://h/other\r\n", "http://h/e.bin",
         "http://h/e.bin"},
        {"plain text", "text/plain", "  https://h/f.tar.gz \n", "https://h/f.tar.gz", "https://h/f.tar.gz"},
    };
    auto window = makeWindow();
    for (const Case& c : cases) {
        // The recorders are cleared for each case, so each drop is checked on its own; the trace
        // names the failing case.
        SCOPED_TRACE(c.name);
        commands_.added.clear();
        pages_.clear();
        QMimeData data;
        data.setData(c.format, c.data);
        const TDropSeen seen = dropOn(*window, data);
        EXPECT_TRUE(seen.EnterAccepted);
        // The source keeps its data: nothing was moved.
        EXPECT_EQ(seen.Action, Qt::IgnoreAction);
        ASSERT_EQ(commands_.added.size(), 1u);
        EXPECT_EQ(commands_.added[0].MainUrl, c.address);
        EXPECT_EQ(commands_.added[0].LinkTitle, c.title);
        // A successful add shows page 1 exactly once.
        EXPECT_EQ(pages_, std::vector<int>{1});
    }
    // An add that did not happen (the dialog cancelled) shows no page.
    commands_.added.clear();
    pages_.clear();
    // The recorder now answers done(false), as an add dialog that was cancelled would.
    commands_.addResult = false;
    QMimeData data;
    data.setText("http://h/g.bin");
    // setText puts the address under text/plain.
    dropOn(*window, data);
    EXPECT_EQ(commands_.added.size(), 1u);
    EXPECT_TRUE(pages_.empty());
}

TEST_F(FlowWindowTest, DropsThatAreNoDownloadAddressAddNothing) {
    struct Case {
        const char* name;
        const char* format;
        QByteArray data;
    };
    // Refused cases: local paths, file: and javascript: addresses, C0 and C1 controls, tab,
    // escape, line separator, the bidi override, lists with only comments, text on two lines,
    // blanks, and non-text formats.
    const std::vector<Case> cases = {
        {"local path", "text/plain", "/home/someone/file.bin"},
        {"file address", "text/uri-list", "file:///home/someone/file.bin\r\n"},
        {"javascript", "text/plain", "javascript:alert(document.cookie)"},
        {"javascript with slashes", "text/x-moz-url", utf16(QStringLiteral("javascript://h/%0Aalert(1)\nx"))},
        {"control character", "text/plain", QByteArray("http://h/a\x01.bin")},
        {"escape sequence", "text/x-moz-url", utf16(QStringLiteral("http://h/a\x1b[2J.bin\ntitle"))},
        {"tab inside", "text/plain", "http://h/a\tb.bin"},
        {"next line (U+0085)", "text/plain", "http://h/a\u0085b.bin"},
        {"C1 control (U+0099)", "text/plain", "http://h/a\u0099b.bin"},
        {"line separator", "text/x-moz-url", utf16(QStringLiteral("http://h/a\u2028b.bin\ntitle"))},
        {"right-to-left override", "text/plain", "http://h/\u202Enib.exe"},
        {"javascript in a list", "text/uri-list", "javascript:void(0)\r\n"},
        {"only comments", "text/uri-list", "# nothing\r\n"},
        {"two lines of text", "text/plain", "http://h/a.bin\nhttp://h/b.bin"},
        {"empty", "text/plain", "   "},
        {"an image", "image/png", "\x89PNG"},
    };
    auto window = makeWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData data;
        data.setData(c.format, c.data);
        const TDropSeen seen = dropOn(*window, data);
        // Each of these is refused already at the enter, so nothing reaches AddDownTask.
        EXPECT_FALSE(seen.EnterAccepted);
        EXPECT_FALSE(seen.DropAccepted);
    }
    EXPECT_TRUE(commands_.added.empty());
    EXPECT_TRUE(pages_.empty());
}

// The pixel must match the graph colour exactly; anti-aliased or background pixels do not count.
bool painted(const QImage& picture, int x, int y) {
    return picture.pixelColor(x, y) == WinColor(TFlowWindow::kGraphColour);
}

// The height of the graph's column i as drawn (from the base line up).
int drawnHeight(const QImage& picture, int column) {
    const int x = TFlowWindow::kGraphLeft + column;
    int height = 0;
    // The count starts at kGraphBottom and goes upward until the first unpainted pixel, capped at
    // 40. A full column counts 35.
    while (height < 40 && painted(picture, x, TFlowWindow::kGraphBottom - height))
        ++height;
    return height;
}

TEST_F(FlowWindowTest, TheGraphDrawsEachTasksOwnSpeedHistory) {
    auto window = makeWindow();
    auto* label = window->findChild<QLabel*>("LabRave");
    // 1 MB/s is beyond the full scale: a full column, and nothing above it.
    window->ShowTaskProgress(7, 1024 * 1024, "12.5");
    // Column 35 is the newest of the 36. At full scale (360 KB/s, 368640 B/s) a column is 35
    // pixels, and 1 MB/s is capped there.
    EXPECT_EQ(drawnHeight(window->Picture(), 35), 35);
    EXPECT_FALSE(painted(window->Picture(), TFlowWindow::kGraphLeft + 35, TFlowWindow::kGraphBottom - 35));
    EXPECT_EQ(drawnHeight(window->Picture(), 34), 0);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("12.5%"));

    // Another task: its own history, empty at a speed of 0.
    window->ShowTaskProgress(9, 0, "0.0");
    for (int column = 0; column < TFlowWindow::kColumns; ++column)
        EXPECT_EQ(drawnHeight(window->Picture(), column), 0) << column;

    // The first task again: its full column has moved one to the left; 100000 B/s is 9.49 -> 9 pixels.
    window->ShowTaskProgress(7, 100000, "13.0");
    EXPECT_EQ(drawnHeight(window->Picture(), 34), 35);
    EXPECT_EQ(drawnHeight(window->Picture(), 35), 9);
    // The history holds 36 entries. The new height 9 sits at both 34 and 35, the last one kept as
    // the next showing's start. The old full column is now at 33.
    std::vector<int32_t> expected(36, 0);
    expected[33] = 35;
    expected[34] = 9;
    expected[35] = 9;
    EXPECT_EQ(window->TaskHistory(7), expected);
    EXPECT_EQ(window->TaskHistory(9), std::vector<int32_t>(36, 0));

    // A speed below zero draws nothing.
    window->ShowTaskProgress(9, -5, "0.0");
    EXPECT_EQ(drawnHeight(window->Picture(), 35), 0);

    // Removing a history forgets only that task; task 9's history stays.
    window->RemoveTaskHistory(7);
    EXPECT_TRUE(window->TaskHistory(7).empty());
    EXPECT_FALSE(window->TaskHistory(9).empty());
    // ShowIcon(0) returns to the idle picture: the percentage label is hidden and no graph column
    // is drawn.
    window->ShowIcon(0);
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(drawnHeight(window->Picture(), 35), 0);
}

TEST_F(FlowWindowTest, ItsPositionIsKeptAcrossARestartAndDefaultsWithoutKeys) {
    // The default is 100 pixels left of the primary screen's right edge and 55 below its top.
    const QPoint defaults(desktop().x() + desktop().width() - 100, desktop().y() + 55);
    {
        // Each block ends by destroying its window, so the next block stands for a restart reading
        // the same ini file.
        auto window = makeWindow();
        EXPECT_EQ(window->pos(), defaults);
    }
    {
        // Values that are no numbers count as missing.
        TIniFile ini(settingsFile_);
        // Neither "high" nor an empty string reads as an integer, so both fall back to the
        // defaults.
        ini.WriteString("FlowWindow", "Top", "high");
        ini.WriteString("FlowWindow", "Left", "");
        auto window = makeWindow();
        EXPECT_EQ(window->pos(), defaults);
    }
    QPoint moved;
    {
        // Dragged by its picture, as a person does: pressed, moved, released.
        auto window = makeWindow();
        QWidget* picture = window->findChild<QLabel*>("Image1");
        const QPoint start = window->pos() + QPoint(10, 10);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(start), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(picture, &press);
        // Five moves of (-20, 15) reach (-100, 75) before the release. The window keeps the
        // pointer's offset from the press, so it ends at defaults + (-100, 75).
        for (int step = 1; step <= 5; ++step) {
            const QPointF at = QPointF(start) + QPointF(-20 * step, 15 * step);
            QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), at, Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(picture, &move);
        }
        const QPointF end = QPointF(start) + QPointF(-100, 75);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), end, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(picture, &release);
        moved = window->pos();
        EXPECT_EQ(moved, defaults + QPoint(-100, 75));
        // The position is written to the ini file by the drag itself, so it is read back here
        // while the window still exists.
        EXPECT_EQ(savedPosition(), moved);
    }
    auto again = makeWindow();
    // The new window starts at the saved position rather than the default.
    EXPECT_EQ(again->pos(), moved);
}

TEST_F(FlowWindowTest, ADoubleClickOpensTheMainWindowAndTheOtherButtonTheMenu) {
    auto window = makeWindow();
    int mainShown = 0;
    window->OnShowMainWindow = [&mainShown] { ++mainShown; };
    QMenu menu;
    menu.addAction("entry");
    window->PopupMenu = &menu;
    QWidget* picture = window->findChild<QLabel*>("Image1");
    // A double click on the picture calls OnShowMainWindow once.
    QTest::mouseDClick(picture, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(mainShown, 1);
    // A click without a move writes no position.
    EXPECT_EQ(savedPosition(), QPoint(-1, -1));
    QTest::mouseClick(picture, Qt::RightButton, {}, QPoint(20, 20));
    // The right button pops up PopupMenu; waiting lets the event loop show it, and gives up after
    // 5 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 5000));
    menu.hide();
    // Progress makes the label visible, so it can take clicks; it must answer double clicks and
    // the right button as the picture does.
    window->ShowTaskProgress(1, 1000, "1.0");
    QWidget* label = window->findChild<QLabel*>("LabRave");
    QTest::mouseDClick(label, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(mainShown, 2);
    // The second release of a double click goes to the main window it brought up: the floating window
    // is not left following the pointer, and a press alone never moves it.
    const QPoint before = window->pos();
    const QPoint at = picture->mapToGlobal(QPoint(20, 20));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), QPointF(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(picture, &press);
    // A press and then a double click with no release between them, as when the second release
    // goes to the main window.
    QMouseEvent again(QEvent::MouseButtonDblClick, QPointF(20, 20), QPointF(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(picture, &again);
    EXPECT_EQ(mainShown, 3);
    // Moves with no button held, small or large, must not drag the window.
    for (const QPoint off : {QPoint(3, 2), QPoint(60, 40)}) {
        QMouseEvent hover(QEvent::MouseMove, QPointF(20, 20) + off, QPointF(at + off), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(picture, &hover);
    }
    EXPECT_EQ(window->pos(), before);
    // A press and a jitter below the drag distance move nothing either.
    QApplication::sendEvent(picture, &press);
    // A one-pixel move with the button held stays below the drag distance, so neither the position
    // nor the ini file changes.
    QMouseEvent jitter(QEvent::MouseMove, QPointF(21, 21), QPointF(at + QPoint(1, 1)), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(picture, &jitter);
    EXPECT_EQ(window->pos(), before);
    EXPECT_EQ(savedPosition(), QPoint(-1, -1));
    QTest::mouseClick(label, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 5000));
    menu.hide();
}

}  // namespace
}  // namespace sorrel
