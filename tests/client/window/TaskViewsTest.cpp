// The main window's task views against a scripted service: a UDP responder on 127.0.0.1 built on the
// same transport, answering the list commands, counting what the window asks per poll tick.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <chrono>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidgetAction>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/CheckHashfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/window/FailReasonText.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "common/CmdStreamClass.h"
#include "common/Common.h"
#include "common/FailReason.h"
#include "common/HTTPClient.h"
#include "common/UrlLinkClass.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/LoopBlockProbe.h"
#include "support/ModalScript.h"
#include "support/RequestThread.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

Bytes head(uint16_t code) {
    return {uint8_t(code), uint8_t(code >> 8), 0, 0};
}
Bytes intReply(uint16_t code, int32_t value) {
    Bytes b = head(code);
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(uint32_t(value) >> (8 * i)));
    return b;
}
Bytes textReply(uint16_t code, const std::string& utf8Text) {
    Bytes b = head(code);
    const std::string bytes = Utf8ToAnsi(utf8Text);
    b.push_back(uint8_t(bytes.size()));
    b.push_back(uint8_t(bytes.size() >> 8));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}
uint16_t codeOf(const Bytes& body) {
    return body.size() >= 2 ? uint16_t(body[0] | body[1] << 8) : 0;
}
uint32_t u32At(const Bytes& body, size_t at) {
    return body.size() >= at + 4 ? uint32_t(body[at]) | uint32_t(body[at + 1]) << 8 |
                                       uint32_t(body[at + 2]) << 16 | uint32_t(body[at + 3]) << 24
                                 : 0;
}

// The service's list as the scripted responder answers it: a state text per task; handles 1000 + index.
struct TScriptedList {
    TScriptedList(std::vector<std::string> states = {}, std::vector<std::string> timesLeft = {})
        : States(std::move(states)), TimesLeft(std::move(timesLeft)) {}
    std::vector<std::string> States;
    std::vector<std::string> TimesLeft;  // "00:00:05" for rows past its end
    std::vector<std::string> Reasons;    // a FailReason line where one is not empty
    std::string Row(size_t i) const {
        return "TaskID=" + std::to_string(1000 + i) + "\r\nFileName=/down/file" + std::to_string(i) +
               ".bin\r\nFileSize=10.0 MB\r\nProgress=42.5\r\nSpeed=1.2 MB/s\r\nSourceNum=共 1 源\r\n"
               "EstimateTime=" +
               (i < TimesLeft.size() ? TimesLeft[i] : "00:00:05") + "\r\nDownStatus=" + States[i] +
               "\r\nValidDownBytes=4.2 MB/10.0 MB" +
               (i < Reasons.size() && !Reasons[i].empty() ? "\r\nFailReason=" + Reasons[i] : "");
    }
};

class TScriptedService {
public:
    TScriptedService() {
        udp_.UserID = 0x00C0FFEE;
        udp_.BindAddress = htonl(INADDR_LOOPBACK);
        udp_.WorkThreadCount = 1;
        udp_.SetDefaultPort(42300);
        udp_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onRead(d); };
        udp_.SetActive(true);
    }
    ~TScriptedService() { udp_.SetActive(false); }
    uint16_t Port() const { return static_cast<uint16_t>(udp_.DefaultPort()); }

    void SetList(TScriptedList list) {
        std::lock_guard lock(lock_);
        list_ = std::move(list);
    }
    // Codes that get no answer.
    void Silence(std::initializer_list<uint16_t> codes) {
        std::lock_guard lock(lock_);
        silent_ = codes;
    }
    // A fixed answer for a code (replacing the list's).
    void Answer(uint16_t code, std::function<Bytes(const Bytes& body)> answer) {
        std::lock_guard lock(lock_);
        answers_[code] = std::move(answer);
    }
    int Count(uint16_t code) {
        std::lock_guard lock(lock_);
        int n = 0;
        for (const Bytes& b : received_)
            n += codeOf(b) == code;
        return n;
    }
    std::vector<Bytes> Received(uint16_t code) {
        std::lock_guard lock(lock_);
        std::vector<Bytes> out;
        for (const Bytes& b : received_)
            if (codeOf(b) == code) out.push_back(b);
        return out;
    }
    void Clear() {
        std::lock_guard lock(lock_);
        received_.clear();
    }
    // Fire-once commands arrive after the call returns.
    bool WaitFor(uint16_t code, int count) {
        std::unique_lock lock(lock_);
        return arrived_.wait_for(lock, std::chrono::seconds(5), [&] {
            int n = 0;
            for (const Bytes& b : received_)
                n += codeOf(b) == code;
            return n >= count;
        });
    }

private:
    void onRead(TRecvData& d) {
        const Bytes body(d.Body, d.Body + d.BodyLength);
        std::optional<Bytes> reply;
        {
            std::lock_guard lock(lock_);
            received_.push_back(body);
            arrived_.notify_all();
            const uint16_t code = codeOf(body);
            if (std::find(silent_.begin(), silent_.end(), code) != silent_.end()) return;
            if (auto it = answers_.find(code); it != answers_.end()) {
                reply = it->second(body);
            } else if (code == 207) {
                reply = intReply(207, int32_t(list_.States.size()));
            } else if (code == 206) {
                const uint32_t index = u32At(body, 4);
                reply = textReply(206, index < list_.States.size() ? list_.Row(index) : "");
            } else if (code == 205) {
                const uint32_t handle = u32At(body, 4);
                reply = handle >= 1000 && handle - 1000 < list_.States.size()
                            ? textReply(205, list_.Row(handle - 1000) +
                                                 "\r\nTempFileName=/down/x.tmp\r\n"
                                                 "MainUrl=http://127.0.0.1/x\r\nFileSizeEx=10485760")
                            : textReply(205, "");
            }
        }
        if (!reply || !(d.Flag & 1)) return;
        std::copy(reply->begin(), reply->end(), d.ReplyBuffer);
        d.ReplyLength = int32_t(reply->size());
    }

    TUDPClient udp_;
    std::mutex lock_;
    std::condition_variable arrived_;
    TScriptedList list_;
    std::vector<uint16_t> silent_;
    std::map<uint16_t, std::function<Bytes(const Bytes&)>> answers_;
    std::vector<Bytes> received_;
};

// The views that are showing what they asked for: every snapshot on its way has been shown, and every
// request a person made has been answered.
TMainFormViews* gViews = nullptr;

void drain() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        if (gViews != nullptr)
            (void)QTest::qWaitFor([] { return !gViews->PollPending() && !gViews->RequestsWaiting(); }, 30000);
    }
}

class TaskViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TDMConfig config;
        config.DataDir = dir_.path().string();
        config.StartNetWatcher = false;
        dm_ = std::make_unique<TDM>(config);
        ASSERT_TRUE(dm_->BindError().empty()) << dm_->BindError();
        dm_->SystemParam().DefaultPort = service_.Port();
        dm_->SystemParam().AutoStopSrv = false;
        dm_->SystemParam().Save();
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        views_ = form_->AttachViews(*dm_);
        gViews = views_;
        // The test runs the ticks itself.
        views_->PausePoll();
        form_->resize(1000, 700);
        form_->show();
        form_->FormCreate({});
        drain();
        list_ = views_->DownloadingList();
        model_ = &views_->DownloadingModel();
        // Keys held by an earlier test's clicks stay in the application's modifier state, and a held
        // Control or Shift changes what a selection does: a plain mouse move sets it back to none.
        QTest::mouseMove(form_.get(), QPoint(1, 1));
        drain();
        ASSERT_EQ(QGuiApplication::keyboardModifiers(), Qt::NoModifier);
    }
    void TearDown() override {
        gViews = nullptr;
        form_.reset();
        dm_.reset();
    }
    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = (dir_.path() / name).string();
        test::WriteFile(path, content);
        return path;
    }
    // `rows` finished downloads in the bin, f0.bin on, in one transaction.
    void fillBin(int rows) {
        TDBManager& db = *dm_->HistoryDB();
        ASSERT_TRUE(db.ExecSQL("BEGIN"));
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(db.ExecSQL(
                "INSERT INTO DelFileList(ResType, FileName, FileSize, FileHash, SourceUrl, RefererUrl, "
                "DestFileName, TempFileName, DownTime, FinishTime, DelTime, SrcFileState, DownMemo, "
                "DownType, "
                "AvgSpeed, IndexFileName) Values(1, ?, 10, '', ?, '', ?, '', '2026-01-02 03:04:05', "
                "'2026-01-02 03:04:06', '2026-01-03 03:04:05', 1, '100%', 0, 7, '')",
                {"f" + std::to_string(i) + ".bin", "http://127.0.0.1/f" + std::to_string(i),
                 "/d/f" + std::to_string(i) + ".bin"}));
        ASSERT_TRUE(db.ExecSQL("COMMIT"));
    }
    // The history page shown has its rows.
    bool loaded() {
        return QTest::qWaitFor([&] { return !views_->HistoryLoading(); }, 30000);
    }

    // One poll tick, then everything it asked to paint is painted.
    void tick() {
        service_.Clear();
        views_->RefreshTick();
        drain();
        list_->viewport()->repaint();
        drain();
    }
    // The row indices the service was asked for since the last Clear, each once.
    std::vector<uint32_t> askedRows() {
        std::vector<uint32_t> rows;
        for (const Bytes& b : service_.Received(206))
            rows.push_back(u32At(b, 4));
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        return rows;
    }
    std::vector<uint32_t> shownRows() const {
        std::vector<uint32_t> rows;
        const int first = list_->rowAt(0);
        for (int i = 0; i < visibleRows(); ++i)
            rows.push_back(uint32_t(first + i));
        return rows;
    }
    int visibleRows() const {
        const int first = list_->rowAt(0);
        int last = list_->rowAt(list_->viewport()->height() - 1);
        if (last < 0) last = model_->rowCount() - 1;
        return first < 0 ? 0 : last - first + 1;
    }

    test::TempFolder dir_;
    TScriptedService service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormViews* views_ = nullptr;
    QTableView* list_ = nullptr;
    TTaskListModel* model_ = nullptr;
};

TEST(TaskStateText, TheStateIsTheNameWithoutItsBracketedSuffix) {
    const struct {
        const char* text;
        int index;
    } cases[] = {{"初始化", 0}, {"等待", 1}, {"连接", 2},         {"下载", 3},      {"校验", 4},
                 {"停止", 5},   {"完成", 6}, {"失败", 7},         {"校验[37%]", 4}, {"校验[100%]", 4},
                 {"", 7},       {"[3%]", 7}, {"磁盘空间不足", 7}, {" 下载 ", 3}};
    for (const auto& c : cases)
        EXPECT_EQ(TaskStateIndex(QString::fromUtf8(c.text)), c.index) << c.text;
}

TEST(TaskStateText, ValuesAreReadByWholeKeys) {
    const std::string text = "TaskID=7\r\nFileName=C:\\a\\b.bin\r\nFileSizeEx=12\r\nFileSize=1 KB";
    EXPECT_EQ(TaskTextValue(text, "TaskID"), "7");
    EXPECT_EQ(TaskTextValue(text, "FileSize"), "1 KB");
    EXPECT_EQ(TaskTextValue(text, "FileSizeEx"), "12");
    EXPECT_EQ(TaskTextValue(text, "Missing"), "");
    EXPECT_EQ(FileNamePartOf(TaskTextValue(text, "FileName")), "b.bin");
    EXPECT_EQ(FileNamePartOf("/down/c.iso"), "c.iso");
}

TEST_F(TaskViewsTest, FiveHundredTasksCostOneRequestPerVisibleRowAndTick) {
    service_.SetList({std::vector<std::string>(500, "下载")});
    tick();
    ASSERT_EQ(model_->rowCount(), 500);
    const int visible = visibleRows();
    ASSERT_GT(visible, 5);
    ASSERT_LT(visible, 60);
    // Exactly the rows on screen, each once (a datagram the loaded machine answered late may be sent
    // again by the transport; the list asked once).
    EXPECT_EQ(model_->RequestsThisTick(), visible);
    EXPECT_EQ(askedRows(), shownRows());
    EXPECT_EQ(list_->model()->index(0, TTaskListModel::colFileName).data().toString(), "file0.bin");

    // Paints between ticks ask nothing; the next tick asks each visible row once again.
    service_.Clear();
    for (int i = 0; i < 3; ++i)
        list_->viewport()->repaint();
    EXPECT_EQ(service_.Count(206), 0);
    tick();
    EXPECT_EQ(model_->RequestsThisTick(), visible);
    EXPECT_EQ(askedRows(), shownRows());

    // Rows scrolled into view are asked when drawn, once.
    service_.Clear();
    list_->scrollToBottom();
    list_->viewport()->repaint();
    list_->viewport()->repaint();
    drain();
    EXPECT_EQ(model_->RequestsThisTick(), visible + visibleRows());
    EXPECT_EQ(askedRows(), shownRows());
    EXPECT_EQ(list_->model()->index(499, TTaskListModel::colFileName).data().toString(), "file499.bin");

    // Type-ahead finds a file name from the current row on, wrapping to the top, ignoring case.
    list_->selectRow(499);
    list_->keyboardSearch("FILE12");
    EXPECT_EQ(list_->currentIndex().row(), 12);
}

// The window's first size shows every column of the task list where the work area allows, and never
// leaves the work area (a 2x desktop offers half its pixels).
TEST_F(TaskViewsTest, FirstSizeShowsEveryColumnWithinTheWorkArea) {
    form_->setMinimumSize(800, 600);
    const QRect areas[] = {QRect(0, 0, 1920, 1040), QRect(0, 0, 960, 520), QRect(0, 0, 640, 480)};
    for (const QRect& area : areas) {
        SCOPED_TRACE(area.width());
        form_->resize(800, 600);
        drain();
        form_->FitFirstSize(area);
        drain();
        EXPECT_LE(form_->width(), area.width());
        EXPECT_LE(form_->height(), area.height());
        if (form_->width() < area.width()) {
            // Not held back by the area: every column fits, the last one at its natural width.
            QHeaderView* header = list_->horizontalHeader();
            const int last = header->count() - 1;
            EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSizeHint(last),
                      list_->viewport()->width());
            EXPECT_LE(views_->ColumnsShortfall(), 0);
        }
    }
}

// Time left is shown only while a task downloads and its end can be foreseen.
TEST_F(TaskViewsTest, TimeLeftIsBlankWhenUnknownOrNotDownloading) {
    service_.SetList({{"下载", "下载", "停止", "等待", "失败"},
                      {"01:02:03", "00:00:00", "00:00:00", "00:00:07", "00:00:00"}});
    tick();
    ASSERT_EQ(model_->rowCount(), 5);
    const char* const expected[] = {"01:02:03", "", "", "", ""};
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(list_->model()->index(row, TTaskListModel::colRemaining).data().toString().toStdString(),
                  expected[row])
            << row;
}

// A failed row tells why as its tooltip, and the task information shows the reason while it has one.
TEST_F(TaskViewsTest, AFailedTaskShowsItsReasonAsTheRowsTooltipAndInItsInformation) {
    TScriptedList list({"下载", "失败"});
    list.Reasons = {"", "HTTP 404 Not Found"};
    service_.SetList(list);
    tick();
    ASSERT_EQ(model_->rowCount(), 2);
    const auto tip = [&](int row, int column) {
        return list_->model()->index(row, column).data(Qt::ToolTipRole).toString().toStdString();
    };
    EXPECT_EQ(list_->model()->index(1, TTaskListModel::colState).data().toString().toStdString(), "失败");
    // In the window's language.
    const std::string missing = "服务器上没有这个文件（HTTP 404）";
    EXPECT_EQ(tip(1, TTaskListModel::colState), "失败原因：" + missing);
    EXPECT_EQ(tip(1, TTaskListModel::colProgress), "失败原因：" + missing);
    EXPECT_EQ(tip(1, TTaskListModel::colFileName), "file1.bin\n失败原因：" + missing);
    EXPECT_EQ(tip(0, TTaskListModel::colState), "");
    EXPECT_EQ(tip(0, TTaskListModel::colFileName), "file0.bin");

    auto* reasonBox = form_->findChild<QLineEdit*>("edFailReason");
    ASSERT_NE(reasonBox, nullptr);
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {},
                      list_->visualRect(list_->model()->index(1, TTaskListModel::colFileName)).center());
    drain();
    EXPECT_FALSE(reasonBox->isHidden());
    EXPECT_EQ(reasonBox->text().toStdString(), missing);
    // The reason follows the ticks while the task stays selected.
    list.Reasons = {"", "Could not connect to 127.0.0.1:9: connection refused by 127.0.0.1:9"};
    service_.SetList(list);
    tick();
    const std::string refused = "无法连接到 127.0.0.1:9：127.0.0.1:9 拒绝了连接";
    EXPECT_EQ(reasonBox->text().toStdString(), refused);
    EXPECT_EQ(tip(1, TTaskListModel::colState), "失败原因：" + refused);
    // A task without a reason hides the line.
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {},
                      list_->visualRect(list_->model()->index(0, TTaskListModel::colFileName)).center());
    drain();
    EXPECT_TRUE(reasonBox->isHidden());
}

// The service puts a task's own error words where its state goes: the state column names the state,
// and the words are the reason, in the window's language, as a reason line's are; a state with its
// percentage stays as it came.
TEST_F(TaskViewsTest, ATaskFailedWithTheServicesWordsShowsItsStateAndTheWordsAsItsReason) {
    TScriptedList list({"HTTP 404 Not Found", "校验[37%]",
                        "Could not connect to 127.0.0.1:9: connection refused by 127.0.0.1:9"});
    list.Reasons = {"", "", "HTTP 404 Not Found"};
    service_.SetList(list);
    tick();
    ASSERT_EQ(model_->rowCount(), 3);
    const auto cell = [&](int row, int column, int role) {
        return list_->model()->index(row, column).data(role).toString().toStdString();
    };
    const std::string missing = "服务器上没有这个文件（HTTP 404）";
    EXPECT_EQ(cell(0, TTaskListModel::colState, Qt::DisplayRole), "失败");
    EXPECT_EQ(cell(0, TTaskListModel::colState, Qt::ToolTipRole), "失败原因：" + missing);
    EXPECT_EQ(list_->model()->index(0, 0).data(TTaskListModel::StateIndexRole).toInt(),
              TTaskListModel::tsFailed);
    EXPECT_EQ(cell(1, TTaskListModel::colState, Qt::DisplayRole), "校验[37%]");
    EXPECT_EQ(cell(1, TTaskListModel::colState, Qt::ToolTipRole), "");
    // A reason line of its own comes first.
    EXPECT_EQ(cell(2, TTaskListModel::colState, Qt::DisplayRole), "失败");
    EXPECT_EQ(cell(2, TTaskListModel::colState, Qt::ToolTipRole), "失败原因：" + missing);

    auto* reasonBox = form_->findChild<QLineEdit*>("edFailReason");
    ASSERT_NE(reasonBox, nullptr);
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {},
                      list_->visualRect(list_->model()->index(0, TTaskListModel::colFileName)).center());
    drain();
    EXPECT_FALSE(reasonBox->isHidden());
    EXPECT_EQ(reasonBox->text().toStdString(), missing);
}

TEST_F(TaskViewsTest, NoTasksAskNoRowsAndAnUnansweredCountKeepsTheRowsEmpty) {
    service_.SetList({});
    tick();
    EXPECT_EQ(model_->rowCount(), 0);
    EXPECT_EQ(service_.Count(206), 0);

    service_.SetList({{"下载", "停止", "等待"}});
    tick();
    ASSERT_EQ(model_->rowCount(), 3);
    service_.Silence({207});
    tick();
    // The row count stays, the rows are empty until a count comes, and none is asked for.
    EXPECT_EQ(model_->rowCount(), 3);
    EXPECT_EQ(model_->LastTaskCount(), -1);
    EXPECT_EQ(service_.Count(207), 4);
    EXPECT_EQ(service_.Count(206), 0);
    EXPECT_FALSE(list_->model()->index(0, TTaskListModel::colFileName).data().isValid());
    service_.Silence({});
    // After a silence a tick only glances for answers, so on a loaded machine the views may come back a
    // tick or two later: tick until they do.
    const auto secondName = [&] {
        return list_->model()->index(1, TTaskListModel::colFileName).data().toString();
    };
    tick();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (secondName() != "file1.bin" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        tick();
    }
    EXPECT_EQ(list_->model()->index(1, TTaskListModel::colFileName).data().toString(), "file1.bin");
}

TEST_F(TaskViewsTest, ARowBeingCheckedIsNotFailedAndADoubleClickDoesNotRestartIt) {
    service_.SetList({{"下载", "校验[37%]", "停止", "失败", "磁盘空间不足"}});
    tick();
    const struct {
        int row;
        int stateIndex;
        uint16_t sent;  // 0: nothing
    } cases[] = {{0, 3, 204}, {1, 4, 0}, {2, 5, 203}, {3, 7, 203}, {4, 7, 203}};
    for (const auto& c : cases) {
        EXPECT_EQ(list_->model()->index(c.row, 0).data(TTaskListModel::StateIndexRole).toInt(), c.stateIndex)
            << c.row;
        service_.Clear();
        views_->DownloadingRowActivated(c.row);
        if (c.sent != 0) {
            ASSERT_TRUE(service_.WaitFor(c.sent, 1)) << c.row;
            EXPECT_EQ(u32At(service_.Received(c.sent).front(), 4), uint32_t(1000 + c.row));
        }
        // Nothing else went out for the row (a start or stop would be seen by now behind a count).
        EXPECT_GE(dm_->GetTaskCount(), 0);
        EXPECT_EQ(service_.Count(203) + service_.Count(204), c.sent != 0 ? 1 : 0) << c.row;
    }
    // Start is offered for a stopped or failed row only; a checked row offers stop.
    list_->selectRow(1);
    drain();
    EXPECT_FALSE(views_->Action("actStartTask")->isEnabled());
    EXPECT_TRUE(views_->Action("actStopTask")->isEnabled());
    list_->selectRow(3);
    drain();
    EXPECT_TRUE(views_->Action("actStartTask")->isEnabled());
    EXPECT_FALSE(views_->Action("actStopTask")->isEnabled());
}

TEST_F(TaskViewsTest, ImportsThatFailOrGetNoReplyAreShownAsFailed) {
    // Three files: the service's answers by order; the box is about the last one only.
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back((dir_.path() / ("t" + std::to_string(i) + ".sdd")).string());
        test::WriteFile(files.back(), "x");
    }
    QStringList chosen;
    for (const auto& f : files)
        chosen << QString::fromStdString(f);
    const struct {
        std::vector<int32_t> answers;  // per file; INT32_MIN: no reply
        bool box;
    } cases[] = {{{-1, 0, 0}, false}, {{0, 0, -1}, true}, {{0, 0, INT32_MIN}, true}, {{0, 1, 2}, false}};
    for (const auto& c : cases) {
        service_.Clear();
        // A script that tells the files apart by their path.
        service_.Answer(221, [&](const Bytes& body) {
            const std::string path(body.begin() + 6, body.end());
            for (size_t i = 0; i < files.size(); ++i)
                if (path == files[i]) {
                    if (c.answers[i] == INT32_MIN) return Bytes{};
                    return intReply(221, c.answers[i]);
                }
            return intReply(221, -1);
        });
        int boxes = 0;
        views_->OnShowError = [&](const QString&) { ++boxes; };
        views_->ShowView(TMainFormViews::pgRecycle);
        views_->ImportTaskFiles(chosen);
        drain();
        EXPECT_EQ(boxes, c.box ? 1 : 0);
        EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    }
}

// The import dialog opens in the download folder, where unfinished downloads keep their index files.
// The network layer's reasons in the window's language, from a real refused connection and a real
// silent port; a reason of a kind the client does not know is shown as it came.
TEST(FailReasonText, KnownKindsReadInChineseAndOthersAsTheyCame) {
    const uint16_t closed = test::FreePort();
    THTTPClient http;
    http.ConnectTimeout = 5000;
    EXPECT_FALSE(http.Head("http://127.0.0.1:" + std::to_string(closed) + "/a.bin"));
    const QString where = QStringLiteral("127.0.0.1:%1").arg(closed);
    EXPECT_EQ(LocalFailReason(QString::fromStdString(CleanFailReason(HttpFailReason(http)))),
              QStringLiteral("无法连接到 %1：%1 拒绝了连接").arg(where));
    const std::pair<const char*, QString> cases[] = {
        {"HTTP 404 Not Found", QStringLiteral("服务器上没有这个文件（HTTP 404）")},
        {"HTTP 503 Service Unavailable", QStringLiteral("服务器内部出错（HTTP 503）")},
        {"HTTP 418 I'm a teapot", QStringLiteral("服务器应答：418 I'm a teapot")},
        {"Could not connect to h:80: cannot resolve the host name \"h\"",
         QStringLiteral("无法连接到 h:80：无法解析主机名“h”")},
        {"Could not connect to h:21: a reason of its own",
         QStringLiteral("无法连接到 h:21：a reason of its own")},
        {"550 No such file", QStringLiteral("550 No such file")},
        {"", QString()},
    };
    for (const auto& [given, shown] : cases)
        EXPECT_EQ(LocalFailReason(QString::fromUtf8(given)), shown) << given;
}

TEST_F(TaskViewsTest, TheImportDialogOpensInTheDownloadFolder) {
    const std::filesystem::path down = dir_.path() / "downloads";
    std::filesystem::create_directories(down);
    dm_->SystemParam().SetDownDir(down.string() + "/");
    QString shownIn;
    TModalScript script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) return false;
        shownIn = dialog->directory().absolutePath();
        dialog->reject();
        return true;
    }});
    views_->Action("actLoadUnFinishDownTask")->trigger();
    drain();
    ASSERT_EQ(script.Finished(), 1u);
    EXPECT_EQ(shownIn.toStdString(), down.string());
}

TEST_F(TaskViewsTest, MovesFollowTheTaskAndAnUnansweredMoveMovesNothing) {
    service_.SetList({{"下载", "下载", "下载", "下载"}});
    tick();
    // The window's own poll runs: a move pauses and resumes it.
    views_->ResumePoll();
    // Nothing selected: nothing is sent.
    views_->MoveSelectedTask(2);
    drain();
    EXPECT_EQ(service_.Count(222), 0);
    const struct {
        int answer;  // -2: no reply
        int selectedAfter;
    } cases[] = {{0, 0}, {3, 3}, {-2, 2}, {2, 2}};
    for (const auto& c : cases) {
        if (c.answer == -2)
            service_.Silence({222});
        else
            service_.Answer(222, [&](const Bytes&) { return intReply(222, c.answer); });
        list_->selectRow(2);
        drain();
        views_->MoveSelectedTask(2);
        drain();
        service_.Silence({});
        ASSERT_EQ(list_->selectionModel()->selectedRows().size(), 1u);
        EXPECT_EQ(list_->selectionModel()->selectedRows().front().row(), c.selectedAfter) << c.answer;
        EXPECT_TRUE(views_->PollRunning());
    }
}

// A person's request that the service leaves unanswered waits all its tries without holding the window:
// paints and timers go on under a busy cursor, and the request fails as unanswered.
TEST_F(TaskViewsTest, AnUnansweredMoveWaitsWithoutHoldingTheWindow) {
    service_.SetList({{"下载", "下载", "下载"}});
    tick();
    list_->selectRow(2);
    drain();
    service_.Silence({222});
    bool busyMeanwhile = false;
    QTimer::singleShot(300, [&] {
        busyMeanwhile = list_->testAttribute(Qt::WA_SetCursor) && list_->cursor().shape() == Qt::BusyCursor;
    });
    test::LoopBlockProbe probe;
    const auto start = std::chrono::steady_clock::now();
    views_->MoveSelectedTask(0);
    drain();
    const auto took = std::chrono::steady_clock::now() - start;
    // Held for the request, the loop would stop for its whole wait (900 ms or more); a busy machine
    // alone holds it for a couple of hundred.
    EXPECT_LT(probe.TakeLongestMs(), 500.0);
    // Four tries of 250 ms, all with the one request's number.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    const auto moves = service_.Received(222);
    EXPECT_EQ(moves.size(), 4u);
    EXPECT_TRUE(busyMeanwhile);
    EXPECT_FALSE(list_->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(list_->selectionModel()->selectedRows().front().row(), 2);
    service_.Silence({});
}

// A person's requests wait at the request thread (held busy, as a poll stuck on a silent service holds
// it) and then go to a service that never answers them. Meanwhile the window takes clicks and keys, and
// only the list the request is about shows that it waits; once unanswered, each fails as before.
TEST_F(TaskViewsTest, APersonsRequestsWaitOffTheWindowThreadWhileItTakesClicksAndKeys) {
    service_.SetList({{"下载", "停止", "停止"}});
    tick();
    const std::string sdd = writeFile("t.sdd", "x");
    views_->OnChooseImportFiles = [&] { return QStringList{QString::fromStdString(sdd)}; };
    views_->OnConfirmDelete = [](bool, bool& deleteFiles) {
        deleteFiles = false;
        return true;
    };
    QStringList errors;
    views_->OnShowError = [&](const QString& text) { errors << text; };
    const auto clickRow = [&](int row) {
        QTest::mouseClick(list_->viewport(), Qt::LeftButton, {},
                          list_->visualRect(model_->index(row, 1)).center());
    };
    const auto button = [&](const char* name) { return form_->findChild<QToolButton*>(name); };
    const struct {
        const char* name;
        uint16_t code;
        std::function<void()> ask;  // as a person asks
        int errorsAfter;
    } cases[] = {
        {"目录", 205, [&] { QTest::mouseClick(button("tbFolder"), Qt::LeftButton); }, 0},
        {"删除", 224, [&] { QTest::mouseClick(button("tbDelete"), Qt::LeftButton); }, 1},
        {"上移", 222, [&] { views_->Action("miMoveUp")->trigger(); }, 1},
        {"导入", 221, [&] { views_->Action("actLoadUnFinishDownTask")->trigger(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.Silence({c.code});
        views_->ShowView(TMainFormViews::pgDownloading);
        clickRow(2);
        // The selected task's details are asked too (205): they are counted apart from the request.
        ASSERT_TRUE(test::SettleRequests(*dm_));
        service_.Clear();
        test::TRequestGate gate(*dm_);
        c.ask();
        ASSERT_TRUE(views_->RequestsWaiting());
        EXPECT_TRUE(list_->testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(list_->cursor().shape(), Qt::BusyCursor);
        EXPECT_FALSE(form_->testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // Keys and clicks are taken while the request waits.
        QTest::keyClick(list_, Qt::Key_Up);
        EXPECT_EQ(list_->currentIndex().row(), 1);
        clickRow(0);
        EXPECT_EQ(list_->currentIndex().row(), 0);
        EXPECT_TRUE(views_->RequestsWaiting());
        EXPECT_EQ(service_.Count(c.code), 0);

        gate.Release();
        drain();
        EXPECT_FALSE(views_->RequestsWaiting());
        EXPECT_FALSE(list_->testAttribute(Qt::WA_SetCursor));
        // Every try of the one request (the details of the rows clicked meanwhile ask 205 as well).
        if (c.code == 205)
            EXPECT_GE(service_.Count(c.code), TDM::kRequestAttempts);
        else
            EXPECT_EQ(service_.Count(c.code), TDM::kRequestAttempts);
        EXPECT_EQ(errors.size(), c.errorsAfter);
        EXPECT_EQ(model_->rowCount(), 3);
    }
    service_.Silence({});
}

// A new task typed into the dialog is added from the request thread as well: the dialog closes at its
// OK, the add action (and its button) wait disabled until the service answered, and the window takes
// keys meanwhile.
TEST_F(TaskViewsTest, ANewTaskWaitsForItsAnswerWithTheAddActionDisabled) {
    service_.SetList({{"下载", "停止", "停止"}});
    tick();
    service_.Answer(201, [](const Bytes&) { return intReply(201, 77); });
    list_->selectRow(2);
    ASSERT_TRUE(test::SettleRequests(*dm_));
    const QString source = QStringLiteral("http://127.0.0.1:%1/new.bin").arg(test::FreePort());
    bool typed = false;
    TModalScript script({[&](QWidget* modal) {
        auto* form = qobject_cast<TNewTaskForm*>(modal);
        if (form == nullptr) return false;
        if (!typed) {
            typed = true;
            TypeText(form->findChild<QLineEdit*>("edtSourceURL"), source);
            return false;
        }
        if (form->Resolving()) return false;
        QTest::mouseClick(form->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
        return true;
    }});
    test::TRequestGate gate(*dm_);
    form_->activateWindow();
    QTest::keyClick(list_, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(script.Finished(), 1u);
    QAction* add = views_->Action("actNewTask");
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(form_->findChild<QToolButton*>("tbNew")->isEnabled());
    QTest::keyClick(list_, Qt::Key_Up);
    EXPECT_EQ(list_->currentIndex().row(), 1);
    EXPECT_EQ(service_.Count(201), 0);

    gate.Release();
    ASSERT_TRUE(QtPollUntil([&] { return add->isEnabled(); }, 60s));
    const auto adds = service_.Received(201);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_NE(std::string(adds[0].begin(), adds[0].end()).find(source.toStdString()), std::string::npos);
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
}

// Closing with tasks running asks the service for its running count without holding the window: the
// window stays, waits under a busy cursor, takes keys, and a second close meanwhile asks nothing more.
// The question comes with the answer, and its answer decides.
TEST_F(TaskViewsTest, ClosingAsksTheRunningCountWithoutHoldingTheWindow) {
    service_.SetList({{"下载", "停止", "停止"}});
    tick();
    TSystemParam& settings = dm_->SystemParam();
    settings.CloseType = 2;
    service_.Answer(220, [](const Bytes&) { return intReply(220, 1); });
    int quits = 0;
    QObject::connect(form_.get(), &TSorrelMainForm::QuitRequested, form_.get(), [&quits] { ++quits; });
    auto* close = form_->findChild<QPushButton*>("btnClose");
    ASSERT_NE(close, nullptr);
    for (const QMessageBox::StandardButton press : {QMessageBox::Cancel, QMessageBox::Ok}) {
        SCOPED_TRACE(press == QMessageBox::Ok ? "ok" : "cancel");
        settings.ExitDownloading = true;
        service_.Clear();
        list_->selectRow(2);
        QString asked;
        TModalScript script({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return false;
            asked = box->text();
            box->button(press)->click();
            return true;
        }});
        test::TRequestGate gate(*dm_);
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_TRUE(form_->isVisible());
        EXPECT_EQ(close->cursor().shape(), Qt::BusyCursor);
        QTest::keyClick(list_, Qt::Key_Up);
        EXPECT_EQ(list_->currentIndex().row(), 1);
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_EQ(script.Finished(), 0u);

        gate.Release();
        ASSERT_TRUE(QtPollUntil([&] { return script.Finished() == 1; }, 60s));
        ASSERT_TRUE(test::SettleRequests(*dm_));
        EXPECT_EQ(asked, QStringLiteral("有任务在运行，您确定要退出吗？"));
        EXPECT_EQ(service_.Count(220), 1);
        EXPECT_FALSE(close->testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(form_->isVisible(), press == QMessageBox::Cancel);
        EXPECT_EQ(quits, press == QMessageBox::Ok ? 1 : 0);
    }
}

TEST_F(TaskViewsTest, DeletingKeepsATaskWhoseRecordGotNoReply) {
    service_.SetList({{"下载", "停止"}});
    tick();
    list_->selectAll();
    drain();
    // No record for the first task, a record for the second: only the second goes.
    service_.Answer(224, [](const Bytes& body) {
        return u32At(body, 4) == 1000 ? Bytes{} : textReply(224, "FileName=/down/file1.bin");
    });
    service_.Clear();
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };
    views_->DeleteSelectedTasks(false);
    drain();
    ASSERT_TRUE(service_.WaitFor(202, 1));
    // The person learns that one task stayed.
    EXPECT_EQ(told, QStringList{QStringLiteral("有 1 条记录未能完成操作，它们仍留在列表中。")});
    EXPECT_EQ(dm_->GetTaskCount(), 2);  // everything sent before this answer has arrived
    const auto deletes = service_.Received(202);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(u32At(deletes[0], 4), 1001u);
    EXPECT_EQ(deletes[0][8], 0);
    // With the files: no record asked, every task told.
    service_.Clear();
    views_->DeleteSelectedTasks(true);
    ASSERT_TRUE(service_.WaitFor(202, 2));
    EXPECT_EQ(service_.Count(224), 0);
    for (const Bytes& d : service_.Received(202))
        EXPECT_EQ(d[8], 1);
}

// Whether anything answers an action. A menu holding an action listens to its triggered signal, so
// those connections do not count. The protected counts are named through a class of our own, which
// is allowed for a pointer to the base's member.
struct TActionProbe : QAction {
    static bool Answered(QAction* action) {
        int (QObject::*receivers)(const char*) const = &TActionProbe::receivers;
        int menus = 0;
        for (QObject* holder : action->associatedObjects())
            menus += qobject_cast<QMenu*>(holder) != nullptr ? 1 : 0;
        const int answers =
            (action->*receivers)(SIGNAL(triggered(bool))) + (action->*receivers)(SIGNAL(toggled(bool)));
        return answers > menus;
    }
};

void collectActions(QMenu& menu, QSet<QAction*>& into) {
    for (QAction* action : menu.actions()) {
        into.insert(action);
        if (action->menu() != nullptr) collectActions(*action->menu(), into);
    }
}

TEST_F(TaskViewsTest, NoEnabledActionOfTheWindowIsLeftWithoutAnAnswer) {
    service_.SetList({{"下载", "停止"}});
    TDBManager* db = dm_->HistoryDB();
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->SaveDownHistory(1, "/down/a.mkv", 10, "", 46000.5, 46000.6, "http://127.0.0.1/a", "", 0, 0),
              0);
    ASSERT_TRUE(
        db->ExecSQL("INSERT INTO DelFileList(DestFileName, FileSize, DelTime, SrcFileState) VALUES "
                    "('/down/b.iso', 5, '2026-12-01 10:00:00', 1)"));
    tick();
    form_->PrepareSystemMenu();
    QSet<QAction*> actions;
    for (QAction* action : form_->findChildren<QAction*>())
        actions.insert(action);
    for (QMenu* menu : {&views_->FileMenu(), &views_->OptionMenu(), &views_->HelpMenu(),
                        &views_->DownloadingMenu(), &views_->FinishedMenu(), &views_->RecycleMenu(),
                        &views_->RecycleNodeMenu(), &form_->TrayMenu(), &form_->SystemMenu()})
        collectActions(*menu, actions);
    ASSERT_GT(actions.size(), 40);
    // Every page with a row selected, and with none.
    const TMainFormViews::TPage pages[] = {TMainFormViews::pgDownloading, TMainFormViews::pgFinished,
                                           TMainFormViews::pgRecycle};
    for (const TMainFormViews::TPage page : pages) {
        views_->ShowView(page);
        ASSERT_TRUE(loaded());
        for (const bool selected : {false, true}) {
            QTableView* list = page == TMainFormViews::pgDownloading ? views_->DownloadingList()
                               : page == TMainFormViews::pgFinished  ? views_->FinishedList()
                                                                     : views_->RecycleList();
            if (selected)
                list->selectRow(0);
            else
                list->clearSelection();
            drain();
            for (QAction* action : actions) {
                // A tool bar's widget holder: its tool button runs an action of the walk.
                if (qobject_cast<QWidgetAction*>(action) != nullptr) continue;
                if (action->isSeparator() || action->menu() != nullptr || !action->isEnabled()) continue;
                EXPECT_TRUE(TActionProbe::Answered(action))
                    << "page " << page << (selected ? " with a row: " : ": ")
                    << action->objectName().toStdString() << " " << action->text().toStdString() << " "
                    << action->metaObject()->className() << " in "
                    << (action->parent() ? action->parent()->metaObject()->className() : "-") << " "
                    << (action->parent() ? action->parent()->objectName().toStdString() : "");
            }
        }
    }
}

TEST_F(TaskViewsTest, DeletingATaskWithoutItsFilesPutsItsRecordInTheRecycleBin) {
    service_.SetList({{"下载"}});
    tick();
    list_->selectRow(0);
    drain();
    service_.Answer(224, [](const Bytes&) {
        return textReply(
            224,
            "TaskID=1000\r\nFileName=/down/it's.bin\r\nFileSize=10.0 MB\r\nTempFileName=/down/_tmp_it's.bin"
            "\r\nMainUrl=http://127.0.0.1/it's.bin\r\nFileSizeEx=10485760\r\nBrenmoorHash=" +
                std::string(40, 'A') +
                "\r\nRefererUrl=http://127.0.0.1/\r\nDownType=0\r\nBeginDownTime=2026-12-01 08:09:10"
                "\r\nAvgSpeed=2048\r\nIndexFileName=/down/it's.bin.sdd\r\nResType=4");
    });
    service_.Clear();
    views_->DeleteSelectedTasks(false);
    drain();
    ASSERT_TRUE(service_.WaitFor(202, 1));
    EXPECT_EQ(service_.Received(202).front()[8], 0);  // files kept
    const auto rows = dm_->HistoryDB()->OpenQuery("Select * From DelFileList");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->Count(), 1);
    const std::pair<const char*, const char*> expected[] = {
        {"ResType", "4"},
        {"FileName", "it's.bin"},
        {"FileSize", "10485760"},
        {"FileHash", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"SourceUrl", "http://127.0.0.1/it's.bin"},
        {"RefererUrl", "http://127.0.0.1/"},
        {"DestFileName", "/down/it's.bin"},
        {"TempFileName", "/down/_tmp_it's.bin"},
        {"DownTime", "2026-12-01 08:09:10"},
        {"SrcFileState", "0"},
        {"DownMemo", ""},
        {"AvgSpeed", "2048"}};
    for (const auto& [field, value] : expected)
        EXPECT_EQ(rows->Field(0, field).value_or("(null)"), value) << field;
}

// The history pages' rows as shown (the file name column), top to bottom.
QStringList namesOf(QTableView* list) {
    QStringList names;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        names << list->model()->index(r, 1).data().toString();
    return names;
}

int64_t countOf(TDBManager& db, const std::string& sql) {
    const auto result = db.OpenQuery(sql);
    return result && result->Count() == 1 ? std::stoll(result->Rows[0][0].value_or("-1")) : -1;
}

// A recycled record as the client writes it.
TDeletedRecord recycledRecord(const std::string& dest, const std::string& temp, int state) {
    TDeletedRecord r;
    r.ResType = 2;
    r.DestFileName = dest;
    r.FileName = FileNamePartOf(dest);
    r.FileSize = 3000;
    r.FileHash = std::string(40, 'C');
    r.SourceUrl = "http://127.0.0.1/" + r.FileName;
    r.TempFileName = temp;
    r.DownTime = EncodeDateTime(2026, 11, 2, 3, 4, 5, 0);
    r.FinishTime = EncodeDateTime(2026, 11, 3, 3, 4, 5, 0);
    r.DelTime = Now();
    r.SrcFileState = state;
    r.AvgSpeed = 512;
    return r;
}

TEST_F(TaskViewsTest, FinishedRowsGoToTheBinOrAwayWithTheirFilesFromTheLastRowOn) {
    TDBManager& db = *dm_->HistoryDB();
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(writeFile("f" + std::to_string(i) + ".bin", "data"));
        ASSERT_GE(db.SaveDownHistory(i, files.back(), 4, std::string(40, 'D'), 46000.5, 46000.6 + i,
                                     "http://127.0.0.1/f" + std::to_string(i), "", 100, 0),
                  0);
    }
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    QTableView* list = views_->FinishedList();
    ASSERT_EQ(namesOf(list), (QStringList{"f2.bin", "f1.bin", "f0.bin"}));
    QStringList asked;
    bool withFiles = false, answer = false;
    views_->OnAskWithFiles = [&](const QString& question, bool& deleteFiles) {
        asked << question;
        deleteFiles = withFiles;
        return answer;
    };
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };

    // The Delete key asks first; cancelled, nothing happens.
    list->selectRow(0);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(asked, QStringList{QStringLiteral("您确定要删除选定的记录吗？")});
    EXPECT_EQ(list->model()->rowCount(), 3);

    // Without the files: rows 0 and 2 go to the bin as finished downloads, their files stay.
    answer = true;
    list->clearSelection();
    list->selectionModel()->select(list->model()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->selectionModel()->select(list->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    views_->Action("actDelDownHis")->trigger();
    EXPECT_EQ(namesOf(list), QStringList{"f1.bin"});
    EXPECT_TRUE(std::filesystem::exists(files[0]) && std::filesystem::exists(files[2]));
    EXPECT_EQ(countOf(db, "Select count(*) From DownFileHis"), 1);
    const auto bin = db.OpenQuery("Select * From DelFileList Order By DestFileName");
    ASSERT_TRUE(bin);
    ASSERT_EQ(bin->Count(), 2);
    EXPECT_EQ(*bin->Field(0, "DestFileName"), files[0]);
    EXPECT_EQ(*bin->Field(0, "SrcFileState"), "1");
    EXPECT_EQ(*bin->Field(0, "DownMemo"), "100%");
    EXPECT_EQ(*bin->Field(0, "TempFileName"), "");
    EXPECT_EQ(*bin->Field(0, "SourceUrl"), "http://127.0.0.1/f0");
    EXPECT_EQ(*bin->Field(1, "ResType"), "2");

    // With the files, by the tool button: the file goes and no record is kept.
    withFiles = true;
    list->selectRow(0);
    form_->findChild<QToolButton*>("tbDelete")->click();
    EXPECT_TRUE(namesOf(list).isEmpty());
    EXPECT_FALSE(std::filesystem::exists(files[1]));
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 2);
    EXPECT_TRUE(told.isEmpty());

    // A record naming a folder is refused: its row stays, and the person is told.
    std::filesystem::create_directories(dir_.path() / "afolder");
    ASSERT_GE(db.SaveDownHistory(0, (dir_.path() / "afolder").string(), 4, "", 46000.5, 46001.0,
                                 "http://127.0.0.1/d", "", 0, 0),
              0);
    const std::string plain = writeFile("plain.bin", "x");
    ASSERT_GE(db.SaveDownHistory(0, plain, 4, "", 46000.5, 46000.9, "http://127.0.0.1/p", "", 0, 0), 0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    asked.clear();
    list->selectRow(0);
    views_->Action("actClearDownHis")->trigger();
    EXPECT_EQ(asked, QStringList{QStringLiteral("您确定要清空下载记录吗？")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryClearing(); }, 30000));
    EXPECT_EQ(namesOf(list), QStringList{"afolder"});
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "afolder"));
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_EQ(told, QStringList{QStringLiteral("有 1 条记录未能完成操作，它们仍留在列表中。")});
}

// Clearing a long history moves every row to the bin in one go, off the window thread: the window
// answers at once and its list follows when the work is done. A row already in the bin for the same
// file is updated, not doubled.
TEST_F(TaskViewsTest, ClearingALongHistoryMovesEveryRowToTheBinOffTheWindowThread) {
    TDBManager& db = *dm_->HistoryDB();
    constexpr int kRows = 20000;
    ASSERT_TRUE(db.ExecSQL("BEGIN"));
    for (int i = 0; i < kRows; ++i)
        ASSERT_TRUE(
            db.ExecSQL("INSERT INTO DownFileHis(ResType, FileName, FileSize, FileHash, SourceUrl, "
                       "RefererUrl, CreateTime, FinishTime, AvgSpeed, DownType) "
                       "Values(1, ?, 10, '', ?, '', '2026-01-02 03:04:05', '2026-01-02 03:04:06', 7, 0)",
                       {"/d/f" + std::to_string(i) + ".bin", "http://127.0.0.1/f" + std::to_string(i)}));
    ASSERT_TRUE(db.ExecSQL("COMMIT"));
    TDeletedRecord old;
    old.FileName = old.DestFileName = "/d/f7.bin";
    old.TempFileName = "/d/_tmp_f7.bin";
    ASSERT_GT(db.SaveDeletedRecord(old), 0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    QTableView* list = views_->FinishedList();
    ASSERT_EQ(list->model()->rowCount(), kRows);
    views_->OnAskWithFiles = [](const QString&, bool& deleteFiles) {
        deleteFiles = false;
        return true;
    };
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };
    list->selectRow(0);
    views_->Action("actClearDownHis")->trigger();
    // Back at once: the work is on its way, and the clear cannot be asked for twice meanwhile.
    EXPECT_TRUE(views_->HistoryClearing());
    EXPECT_FALSE(views_->Action("actClearDownHis")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryClearing(); }, 60000));
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(countOf(db, "Select count(*) From DownFileHis"), 0);
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), kRows);
    const auto moved = db.OpenQuery("Select * From DelFileList Where DestFileName = '/d/f7.bin'");
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->Count(), 1);
    EXPECT_EQ(*moved->Field(0, "TempFileName"), "");
    EXPECT_EQ(*moved->Field(0, "SrcFileState"), "1");
    EXPECT_EQ(*moved->Field(0, "DownMemo"), "100%");
    EXPECT_EQ(*moved->Field(0, "SourceUrl"), "http://127.0.0.1/f7");
    EXPECT_EQ(*moved->Field(0, "DownTime"), "2026-01-02 03:04:05");
    EXPECT_EQ(*moved->Field(0, "AvgSpeed"), "7");
}

// Emptying a long bin runs off the window thread: a person's click, queued before the empty starts and
// so handled before its end can be reported, finds the window answering and the list still as it was;
// the list follows when the work is done.
TEST_F(TaskViewsTest, EmptyingALongBinLeavesTheWindowAnswering) {
    TDBManager& db = *dm_->HistoryDB();
    constexpr int kRows = 20000;
    ASSERT_NO_FATAL_FAILURE(fillBin(kRows));
    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    QTableView* list = views_->RecycleList();
    ASSERT_EQ(list->model()->rowCount(), kRows);
    views_->OnAskWithFiles = [](const QString&, bool& deleteFiles) {
        deleteFiles = false;
        return true;
    };
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };
    bool clicked = false;
    int rowsAtClick = -1;
    bool restoreOffered = true;
    QMetaObject::invokeMethod(
        list,
        [&] {
            const QRect cell = list->visualRect(list->model()->index(3, 1));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
            clicked = list->selectionModel()->isRowSelected(3, {});
            rowsAtClick = list->model()->rowCount();
            // The worker owns the bin's records until it is done.
            restoreOffered = views_->Action("actRestoreDelInfo")->isEnabled();
        },
        Qt::QueuedConnection);
    views_->Action("actClearRecycled")->trigger();
    EXPECT_TRUE(views_->BinEmptying());
    EXPECT_FALSE(views_->Action("actClearRecycled")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->BinEmptying(); }, 60000));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(rowsAtClick, kRows);
    EXPECT_FALSE(restoreOffered);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 0);
    EXPECT_FALSE(views_->Action("actClearRecycled")->isEnabled());
}

// Deleting most of a long bin as a person does (Control+A, one row taken out with a Control click,
// Delete, 确定) leaves the window answering while the records go, and takes exactly the rows chosen.
TEST_F(TaskViewsTest, DeletingSelectedBinRowsLeavesTheWindowAnswering) {
    TDBManager& db = *dm_->HistoryDB();
    constexpr int kRows = 5000;
    ASSERT_NO_FATAL_FAILURE(fillBin(kRows));
    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    QTableView* list = views_->RecycleList();
    ASSERT_EQ(list->model()->rowCount(), kRows);
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };
    list->setFocus();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(0, 1)).center());
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    const QString kept = list->model()->index(2, 1).data().toString();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualRect(list->model()->index(2, 1)).center());
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), qsizetype(kRows - 1));
    QString asked;
    TModalScript script({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        asked = box->text();
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QStringLiteral("确定")) QTest::mouseClick(button, Qt::LeftButton);
        return true;
    }});
    test::LoopBlockProbe probe;
    const auto pressed = std::chrono::steady_clock::now();
    QTest::keyClick(list, Qt::Key_Delete);
    // The key, its question and the answer are handled at once; the records go meanwhile. Held for the
    // deletes, the window thread was busy for 7 to 94 seconds, under a second on a busy machine now.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->BinEmptying(); }, 60000));
    ASSERT_TRUE(loaded());
    EXPECT_LT(probe.TakeLongestMs(), 1000.0);
    EXPECT_EQ(script.Finished(), 1u);
    EXPECT_EQ(asked, QStringLiteral("您确定要删除选定的记录吗？"));
    EXPECT_EQ(namesOf(list), QStringList{kept});
    const auto left = db.OpenQuery("Select FileName From DelFileList");
    ASSERT_TRUE(left && left->Count() == 1);
    EXPECT_EQ(QString::fromStdString(left->Field(0, "FileName").value_or("")), kept);
    EXPECT_TRUE(told.isEmpty());
}

TEST_F(TaskViewsTest, TheBinIsEmptiedDeletedFromAndRestored) {
    TDBManager& db = *dm_->HistoryDB();
    const std::string done = writeFile("done.mp3", "x");
    const std::string dest = (dir_.path() / "part.iso").string();
    const std::string temp = writeFile("_tmp_part.iso", "x");
    const std::string index = writeFile("part.iso.sdd", "x");
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord(done, "", 1)), 0);
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord(dest, temp, 0)), 0);
    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    QTableView* list = views_->RecycleList();
    ASSERT_EQ(list->model()->rowCount(), 2);
    const int partRow = namesOf(list).indexOf("part.iso");
    const int doneRow = 1 - partRow;
    EXPECT_EQ(list->model()->index(partRow, 5).data().toString(), QStringLiteral("未完成的任务"));
    EXPECT_EQ(list->model()->index(doneRow, 5).data().toString(), QStringLiteral("已完成的任务"));
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };

    // A finished row goes back to the history as it was.
    list->selectRow(doneRow);
    views_->Action("actRestoreDelInfo")->trigger();
    drain();
    EXPECT_EQ(namesOf(list), QStringList{"part.iso"});
    const auto back = db.OpenQuery("Select * From DownFileHis");
    ASSERT_TRUE(back && back->Count() == 1);
    EXPECT_EQ(*back->Field(0, "FileName"), done);
    EXPECT_EQ(*back->Field(0, "CreateTime"), "2026-11-02 03:04:05");
    EXPECT_EQ(*back->Field(0, "FinishTime"), "2026-11-03 03:04:05");
    EXPECT_EQ(*back->Field(0, "AvgSpeed"), "512");

    // The task: the service refuses its index file once (the row stays, the box says why), then takes it.
    int32_t importAnswer = -1;
    service_.Answer(221, [&](const Bytes&) { return intReply(221, importAnswer); });
    list->selectRow(0);
    views_->Action("actRestoreDelInfo")->trigger();
    drain();
    EXPECT_EQ(told,
              QStringList{QStringLiteral("任务还原失败，该任务的下载临时文件已经从本地硬盘删除或移动！")});
    EXPECT_EQ(namesOf(list), QStringList{"part.iso"});
    importAnswer = 0;
    service_.Clear();
    list->selectRow(0);
    views_->Action("actRestoreDelInfo")->trigger();
    drain();
    const auto imports = service_.Received(221);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(std::string(imports[0].begin() + 6, imports[0].end()), index);  // built from the destination
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 0);

    // Deleting with the files: a task loses its data and index files, a finished row its file.
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord(done, "", 1)), 0);
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord(dest, temp, 0)), 0);
    views_->OnAskWithFiles = [](const QString&, bool& deleteFiles) {
        deleteFiles = true;
        return true;
    };
    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    list->selectRow(namesOf(list).indexOf("part.iso"));
    views_->Action("actDelFileFromRecycled")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->BinEmptying(); }, 30000));
    ASSERT_TRUE(loaded());
    EXPECT_EQ(namesOf(list), QStringList{"done.mp3"});
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(std::filesystem::exists(index));
    EXPECT_TRUE(std::filesystem::exists(done));

    // Emptying from the File menu on another page: the bin is read, shown and emptied.
    views_->ShowView(TMainFormViews::pgDownloading);
    QStringList asked;
    views_->OnAskWithFiles = [&](const QString& question, bool& deleteFiles) {
        asked << question;
        deleteFiles = true;
        return true;
    };
    ASSERT_TRUE(views_->Action("actClearRecycled")->isEnabled());
    ASSERT_TRUE(views_->FileMenu().actions().contains(views_->Action("actClearRecycled")));
    views_->Action("actClearRecycled")->trigger();
    EXPECT_EQ(asked, QStringList{QStringLiteral("您确定要清空垃圾箱吗？")});
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgRecycle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->BinEmptying(); }, 30000));
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(namesOf(list).isEmpty());
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 0);
    EXPECT_FALSE(views_->Action("actClearRecycled")->isEnabled());
    EXPECT_EQ(told.size(), 1);
}

// The File menu offers emptying the bin whenever it may hold records: after its list was read empty,
// rows that went to it since (a finished row deleted, the history cleared) make it offered again,
// before the list is read anew; an empty read and an emptied bin grey it.
TEST_F(TaskViewsTest, EmptyingTheBinIsOfferedWheneverRecordsWentToIt) {
    TDBManager& db = *dm_->HistoryDB();
    QAction* empty = views_->Action("actClearRecycled");
    ASSERT_TRUE(views_->FileMenu().actions().contains(empty));
    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(empty->isEnabled());
    views_->OnAskWithFiles = [](const QString&, bool& deleteFiles) {
        deleteFiles = false;
        return true;
    };
    QStringList told;
    views_->OnShowError = [&](const QString& text) { told << text; };

    // One finished row deleted to the bin, by a click on it and the tool button.
    ASSERT_GE(db.SaveDownHistory(0, writeFile("one.bin", "x"), 1, "", 46000.5, 46000.6, "http://127.0.0.1/1",
                                 "", 0, 0),
              0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    QTableView* finished = views_->FinishedList();
    ASSERT_EQ(finished->model()->rowCount(), 1);
    QTest::mouseClick(finished->viewport(), Qt::LeftButton, {},
                      finished->visualRect(finished->model()->index(0, 1)).center());
    form_->findChild<QToolButton*>("tbDelete")->click();
    EXPECT_EQ(finished->model()->rowCount(), 0);
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 1);
    EXPECT_TRUE(empty->isEnabled());

    // Emptied from the File menu, then read empty again.
    empty->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->BinEmptying(); }, 30000));
    ASSERT_TRUE(loaded());
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 0);
    EXPECT_FALSE(empty->isEnabled());

    // The whole history cleared into the bin.
    ASSERT_GE(db.SaveDownHistory(0, writeFile("two.bin", "x"), 1, "", 46000.5, 46000.6, "http://127.0.0.1/2",
                                 "", 0, 0),
              0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    QTest::mouseClick(finished->viewport(), Qt::LeftButton, {},
                      finished->visualRect(finished->model()->index(0, 1)).center());
    views_->Action("actClearDownHis")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryClearing(); }, 30000));
    EXPECT_EQ(countOf(db, "Select count(*) From DelFileList"), 1);
    EXPECT_TRUE(empty->isEnabled());
    EXPECT_TRUE(told.isEmpty());
}

TEST_F(TaskViewsTest, TheHistoryPagesEnableTheirActionsByTheSelection) {
    TDBManager& db = *dm_->HistoryDB();
    const std::string there = writeFile("there.bin", "x");
    ASSERT_GE(db.SaveDownHistory(4, there, 1, "", 46000.5, 46000.6, "http://127.0.0.1/t",
                                 "http://127.0.0.1/ref", 0, 0),
              0);
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord(there, "", 1)), 0);
    ASSERT_GT(db.SaveDeletedRecord(recycledRecord("/gone/away.bin", "", 1)), 0);
    const char* const all[] = {"actDelDownHis",     "actClearDownHis",        "actCopyP2PLink",
                               "actDeleteTask",     "actOpenFolder",          "actOpenFile",
                               "actRestoreDelInfo", "actDelFileFromRecycled", "actClearRecycled",
                               "actCalcFileHash"};
    const auto enabled = [&] {
        QStringList on;
        for (const char* name : all)
            if (views_->Action(name)->isEnabled()) on << name;
        return on.join(' ');
    };
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    // The bin was never read: emptying it is offered (it reads first).
    EXPECT_EQ(enabled(), "actClearRecycled");
    views_->FinishedList()->selectRow(0);
    EXPECT_EQ(enabled(),
              "actDelDownHis actClearDownHis actCopyP2PLink actDeleteTask actOpenFolder actOpenFile "
              "actClearRecycled actCalcFileHash");
    // The selected finished row's details: its address and referrer, its size.
    EXPECT_EQ(form_->findChild<QLineEdit*>("edDestFile")->text().toStdString(), there);
    EXPECT_EQ(form_->findChild<QLabel*>("lblTempFile")->text(), QStringLiteral("下载地址："));
    EXPECT_EQ(form_->findChild<QLineEdit*>("edTempFile")->text(), "http://127.0.0.1/t");
    EXPECT_EQ(form_->findChild<QLabel*>("lblSourceUrl")->text(), QStringLiteral("引用页地址："));
    EXPECT_EQ(form_->findChild<QLineEdit*>("edSourceUrl")->text(), "http://127.0.0.1/ref");
    EXPECT_FALSE(form_->findChild<QLineEdit*>("edSourceUrl")->isHidden());

    views_->ShowView(TMainFormViews::pgRecycle);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(enabled(), "actClearRecycled");
    QTableView* bin = views_->RecycleList();
    const QStringList names = namesOf(bin);
    bin->selectRow(names.indexOf("away.bin"));
    EXPECT_EQ(enabled(), "actDeleteTask actRestoreDelInfo actDelFileFromRecycled actClearRecycled");
    bin->selectRow(names.indexOf("there.bin"));
    EXPECT_EQ(
        enabled(),
        "actDeleteTask actOpenFolder actOpenFile actRestoreDelInfo actDelFileFromRecycled actClearRecycled");
}

TEST_F(TaskViewsTest, ACopiedLinkFollowsTheSourceTheShareTableAndTheHash) {
    const TNetDiskHosts before = NetDiskHosts();
    TNetDiskHosts hosts = before;
    hosts.PageDomain = "varro.test";
    hosts.DownloadDomain = "cdn-varro.test";
    SetNetDiskHosts(hosts);
    TDBManager& db = *dm_->HistoryDB();
    const std::string shared = (dir_.path() / "shared.bin").string();
    TShareFileInfo info;
    info.Path = shared;
    info.FileSize = 777;
    info.Hash.fill(0xEE);
    ASSERT_TRUE(dm_->ShareTable().AddFileInfo(info, true));
    const std::string zero(40, '0');
    const std::string hash(40, 'B');
    const struct {
        const char* what;
        std::string path, source, fileHash;
        std::string expected;
    } cases[] = {
        {"net-disk page", "/d/a.bin", "http://u.varro.test/file/abc", hash, "http://u.varro.test/file/abc"},
        {"net-disk download", "/d/b.bin", "http://DL1.CDN-VARRO.TEST/x", hash, "http://DL1.CDN-VARRO.TEST/x"},
        {"file link", "/d/c.bin", "Sorrel://|file|c.bin|5|" + hash + "|/", zero,
         "Sorrel://|file|c.bin|5|" + hash + "|/"},
        {"row hash", "/d/d.bin", "http://127.0.0.1/d.bin", hash, MakeFileLink(hash, "d.bin", 0, 1234)},
        {"zero hash", "/d/e.bin", "http://127.0.0.1/e.bin", zero, "http://127.0.0.1/e.bin"},
        {"no hash", "/d/f.bin", "http://127.0.0.1/f.bin", "", "http://127.0.0.1/f.bin"},
        {"share table first", shared, "http://127.0.0.1/s.bin", zero,
         MakeFileLink(std::string(40, 'E'), "shared.bin", 0, 777)},
    };
    for (const auto& c : cases) {
        db.ExecSQL("Delete From DownFileHis");
        ASSERT_GE(db.SaveDownHistory(0, c.path, 1234, c.fileHash, 46000.5, 46000.6, c.source, "", 0, 0), 0);
        views_->ShowView(TMainFormViews::pgFinished);
        ASSERT_TRUE(loaded());
        views_->FinishedList()->selectRow(0);
        QApplication::clipboard()->clear();
        views_->Action("actCopyP2PLink")->trigger();
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.expected) << c.what;
        EXPECT_TRUE(form_->RecentUrls.startsWith(QString::fromStdString(c.expected))) << c.what;
    }
    SetNetDiskHosts(before);
}

TEST_F(TaskViewsTest, TheHashCheckOpensOnTheSelectedFinishedFile) {
    TDBManager& db = *dm_->HistoryDB();
    const std::string there = writeFile("hashed.bin", "abc");
    ASSERT_GE(db.SaveDownHistory(0, there, 3, "", 46000.5, 46000.6, "http://127.0.0.1/h", "", 0, 0), 0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(loaded());
    views_->FinishedList()->selectRow(0);
    ASSERT_TRUE(views_->Action("actCalcFileHash")->isEnabled());
    QString shownPath, shownHash;
    bool closed = false;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<TCheckHashForm*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        shownPath = dialog->findChild<QLineEdit*>("edtFilePath")->text();
        shownHash = dialog->findChild<QLineEdit*>("edtFileHash")->text();
        // A hash that never ends closes the dialog after a minute, failing the test instead of hanging it.
        if (shownHash.isEmpty() && ++ticks < 6000) return;
        closed = true;
        dialog->reject();
    });
    poll.start(10);
    views_->Action("actCalcFileHash")->trigger();
    poll.stop();
    ASSERT_TRUE(closed);
    EXPECT_EQ(shownPath.toStdString(), there);
    // SHA-1 of "abc".
    EXPECT_EQ(shownHash, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST_F(TaskViewsTest, AMissingFinishedFileOffersDownloadAgainDeleteOrClose) {
    TDBManager& db = *dm_->HistoryDB();
    const std::string gone = (dir_.path() / "gone.zip").string();
    ASSERT_GE(db.SaveDownHistory(0, gone, 9, "", 46000.5, 46000.6, "http://127.0.0.1/gone.zip",
                                 "http://127.0.0.1/", 0, 0),
              0);
    service_.Answer(201, [](const Bytes&) { return intReply(201, 77); });
    const struct {
        int choice;
        bool rowStays;
        int adds;
    } cases[] = {{QMessageBox::Cancel, true, 0}, {QMessageBox::No, false, 0}, {QMessageBox::Yes, false, 1}};
    for (const auto& c : cases) {
        if (db.FindDownHistoryId(gone) < 0)
            db.SaveDownHistory(0, gone, 9, "", 46000.5, 46000.6, "http://127.0.0.1/gone.zip",
                               "http://127.0.0.1/", 0, 0);
        views_->ShowView(TMainFormViews::pgFinished);
        ASSERT_TRUE(loaded());
        views_->FinishedList()->selectRow(0);
        QString offered;
        views_->OnMissingFile = [&](const QString& path) {
            offered = path;
            return c.choice;
        };
        service_.Clear();
        views_->Action("actOpenFile")->trigger();
        drain();
        EXPECT_EQ(offered.toStdString(), gone);
        EXPECT_EQ(db.FindDownHistoryId(gone) >= 0, c.rowStays) << c.choice;
        EXPECT_EQ(views_->FinishedList()->model()->rowCount(), c.rowStays ? 1 : 0) << c.choice;
        EXPECT_EQ(service_.Count(201), c.adds) << c.choice;
    }
    // The add carried the row: its destination and its addresses.
    const auto adds = service_.Received(201);
    ASSERT_EQ(adds.size(), 1u);
    const std::string body(adds[0].begin(), adds[0].end());
    EXPECT_NE(body.find(gone), std::string::npos);
    EXPECT_NE(body.find("http://127.0.0.1/gone.zip"), std::string::npos);
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
}

TEST_F(TaskViewsTest, TheUploadViewIsSwitchedByTheTitleAndPollsTheUploads) {
    service_.Answer(216, [](const Bytes&) { return intReply(216, 2); });
    service_.Answer(215, [](const Bytes& body) {
        const uint32_t i = u32At(body, 4);
        return textReply(
            215, "TaskID=" + std::to_string(50 + i) + "\r\nFileName=/share/up" + std::to_string(i) +
                     ".bin\r\nFileSize=1 MB\r\nUserID=42\r\nSpeed=3 KB/s\r\nUpBytes=9 KB\r\nNATType=1");
    });
    QTabWidget* tabs = views_->DetailTabs();
    EXPECT_FALSE(tabs->isTabVisible(TMainFormViews::tabUploads));
    auto* title = form_->findChild<QLabel*>("lblTitle");
    ASSERT_NE(title, nullptr);
    // Without both keys the title's double click is the window's own (maximise), not the view's.
    QTest::mouseDClick(title->parentWidget(), Qt::LeftButton, Qt::ShiftModifier, title->geometry().center());
    EXPECT_FALSE(views_->UploadView());
    form_->findChild<QPushButton*>("btnRestore")->click();
    QTest::mouseDClick(title->parentWidget(), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
                       title->geometry().center());
    ASSERT_TRUE(views_->UploadView());
    EXPECT_TRUE(tabs->isTabVisible(TMainFormViews::tabUploads));
    // The share manager comes up with the view, a window of its own.
    ASSERT_NE(views_->ShareForm(), nullptr);
    EXPECT_TRUE(views_->ShareForm()->isVisible());
    EXPECT_TRUE(views_->ShareForm()->isWindow());
    EXPECT_EQ(views_->ShareForm()->windowTitle(), QStringLiteral("共享管理"));
    EXPECT_TRUE(views_->Action("actFileInfo")->isVisible());
    EXPECT_FALSE(views_->Action("actFileInfo")->isEnabled());
    tabs->setCurrentIndex(TMainFormViews::tabUploads);
    tick();
    auto* uploads = form_->findChild<QTreeWidget*>("lvUploads");
    ASSERT_EQ(uploads->topLevelItemCount(), 2);
    EXPECT_EQ(uploads->topLevelItem(1)->text(0), "up1.bin");
    EXPECT_EQ(uploads->topLevelItem(1)->text(2), "42");
    EXPECT_EQ(uploads->topLevelItem(1)->text(5), "1");
    // Off again: the tab goes, and nothing more is asked.
    QTest::mouseDClick(title->parentWidget(), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
                       title->geometry().center());
    EXPECT_FALSE(tabs->isTabVisible(TMainFormViews::tabUploads));
    tick();
    EXPECT_EQ(service_.Count(216), 0);
}

TEST_F(TaskViewsTest, HelpEntriesAreShownOnlyWithTheirAddresses) {
    EXPECT_FALSE(views_->Action("actHelp")->isVisible());
    EXPECT_FALSE(views_->Action("actBBS")->isVisible());
    TIniFile(dm_->SystemParam().SettingsFile()).WriteString("Help", "HelpUrl", "http://127.0.0.1:9/help");
    TSorrelMainForm other(*commands_, dm_->SystemParam(), nullptr);
    TMainFormViews* views = other.AttachViews(*dm_);
    views->PausePoll();
    QList<QUrl> opened;
    views->OnOpenUrl = [&](const QUrl& url) {
        opened << url;
        return true;
    };
    EXPECT_TRUE(views->Action("actHelp")->isVisible());
    EXPECT_TRUE(views->Action("actHelp")->isEnabled());
    EXPECT_FALSE(views->Action("actBBS")->isVisible());
    views->Action("actHelp")->trigger();
    EXPECT_EQ(opened, QList<QUrl>{QUrl("http://127.0.0.1:9/help")});
}

TEST_F(TaskViewsTest, TheSelectedTaskShowsItsDetailsAndItsBlockMap) {
    service_.SetList({{"下载", "停止"}});
    service_.Answer(213, [](const Bytes&) {
        Bytes b = head(213);
        for (uint8_t s : {255, 255, 1, 0, 0})
            b.push_back(s);
        return b;
    });
    tick();
    list_->selectRow(1);
    drain();
    EXPECT_EQ(form_->findChild<QLineEdit*>("edDestFile")->text(), "/down/file1.bin");
    EXPECT_EQ(form_->findChild<QLineEdit*>("edTempFile")->text(), "/down/x.tmp");
    EXPECT_TRUE(form_->findChild<QLabel*>("lblFileSize")->text().contains("10,485,760"));
    views_->DetailTabs()->setCurrentIndex(TMainFormViews::tabBlocks);
    tick();
    EXPECT_EQ(service_.Count(213), 1);
    TFgBlockState* grid = views_->BlockMap()->Grid();
    ASSERT_EQ(grid->CellCount(), 5);
    // The first list after a change of task is shown whole (blue or grey), later ones bring red too.
    EXPECT_EQ(grid->Cell(0), bvBlue);
    EXPECT_EQ(grid->Cell(2), bvGray);
    tick();
    EXPECT_EQ(grid->Cell(2), bvRed);
    // No selection: the map is emptied and nothing is asked.
    list_->clearSelection();
    tick();
    EXPECT_EQ(grid->CellCount(), 0);
    EXPECT_EQ(service_.Count(213), 0);
}

TEST_F(TaskViewsTest, MenusAndTrayHoldTheirEntriesInOrder) {
    const auto texts = [](QMenu& menu) {
        QStringList out;
        for (QAction* a : menu.actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out.join('|');
    };
    EXPECT_EQ(
        texts(views_->FileMenu()),
        "新建下载(&D)|打开(&O)|导入未完成的下载任务(&I)|显示/隐藏主窗口(&H)|-|全部开始(&B)|全部暂停(&S)|-|"
        "清空垃圾箱(&C)|-|退出(&X)");
    EXPECT_EQ(texts(views_->OptionMenu()), "任务完成后关机(&S)|-|配置(&O)");
    EXPECT_EQ(texts(views_->HelpMenu()), "帮助中心(&H)|用户论坛(&B)|-|关于(&A)");
    EXPECT_EQ(
        texts(form_->TrayMenu()),
        "显示/隐藏主窗口(&H)|显示/隐藏浮动窗口(&Z)|-|新建下载(&D)|-|全部开始(&B)|全部暂停(&S)|-|登录(&L)|"
        "配置(&O)|关于(&A)|-|退出程序(&X)");
    EXPECT_EQ(texts(views_->DownloadingMenu()),
              "新建下载(&D)|-|开始任务|暂停任务|删除任务|-|全部开始(&B)|全部暂停(&S)|-|上移(&U)|下移(&W)|"
              "移动到顶部(&T)|移动到底部(&M)|-|属性(&O)...");
    // In the File menu, the tray's (also the floating window's) and the download list's each letter leads
    // to one entry.
    for (QMenu* menu : {&views_->FileMenu(), &form_->TrayMenu(), &views_->DownloadingMenu()}) {
        QMap<QChar, QString> seen;
        for (QAction* a : menu->actions()) {
            const qsizetype at = a->text().indexOf(u'&');
            if (a->isSeparator() || at < 0) continue;
            const QChar letter = a->text()[at + 1].toUpper();
            EXPECT_FALSE(seen.contains(letter))
                << a->text().toStdString() << " and " << seen[letter].toStdString();
            seen.insert(letter, a->text());
        }
    }
    // Opened by its button, the File menu's letter H hides the window, as the entry does.
    int toggled = 0;
    QObject::connect(form_->TrayMenu().findChild<QAction*>("actShowHideMainForm"), &QAction::triggered,
                     [&] { ++toggled; });
    QTest::mouseClick(form_->findChild<QPushButton*>("btnFile"), Qt::LeftButton);
    ASSERT_TRUE(QtPollUntil([&] { return views_->FileMenu().isVisible(); }));
    QTest::keyClick(&views_->FileMenu(), Qt::Key_H);
    EXPECT_EQ(toggled, 1);
    EXPECT_FALSE(views_->FileMenu().isVisible());
    // The tray's start-all reaches the service.
    service_.Clear();
    form_->TrayMenu().findChild<QAction*>("miTrayStartAll")->trigger();
    EXPECT_TRUE(service_.WaitFor(208, 1));
}

TEST_F(TaskViewsTest, FinishedAndRecyclePagesShowTheHistoryByKind) {
    TDBManager* db = dm_->HistoryDB();
    ASSERT_NE(db, nullptr);
    const std::string kept = (dir_.path() / "film.mkv").string();
    test::WriteFile(kept, "x");
    ASSERT_GE(db->SaveDownHistory(1, kept, 1536, "", 46000.5, 46000.6, "http://127.0.0.1/a", "", 2048, 0), 0);
    ASSERT_GE(
        db->SaveDownHistory(2, "/down/song.mp3", 10, "", 46000.5, 46000.7, "http://127.0.0.1/b", "", 0, 0),
        0);
    ASSERT_GE(
        db->SaveDownHistory(0, "/down/misc.bin", 10, "", 46000.5, 46000.8, "http://127.0.0.1/c", "", 0, 0),
        0);
    ASSERT_GE(
        db->SaveDownHistory(4, "/down/tool.run", 10, "", 46000.5, 46000.55, "http://127.0.0.1/t", "", 0, 0),
        0);
    ASSERT_TRUE(
        db->ExecSQL("INSERT INTO DelFileList(DestFileName, FileSize, DelTime, SrcFileState) VALUES "
                    "('/gone/old.iso', 5, '2026-12-01 10:00:00', 1)"));
    QTreeWidgetItem* finished = views_->PageTree()->topLevelItem(0)->child(1);
    const struct {
        QTreeWidgetItem* node;
        QStringList names;  // newest first
    } cases[] = {{finished, {"misc.bin", "song.mp3", "film.mkv", "tool.run"}},
                 {finished->child(0), {"film.mkv"}},
                 {finished->child(1), {"song.mp3"}},
                 {finished->child(2), {}},
                 {finished->child(3), {"tool.run"}},
                 {finished->child(4), {"misc.bin"}}};
    QTableView* list = views_->FinishedList();
    for (const auto& c : cases) {
        views_->PageTree()->setCurrentItem(c.node);
        EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgFinished);
        ASSERT_TRUE(loaded());
        QStringList names;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            names << list->model()->index(r, 1).data().toString();
        EXPECT_EQ(names, c.names) << c.node->text(0).toStdString();
    }
    views_->PageTree()->setCurrentItem(finished->child(0));
    ASSERT_TRUE(loaded());
    list->selectRow(0);
    EXPECT_EQ(list->model()->index(0, 3).data().toString().toStdString(), kept);
    EXPECT_EQ(list->model()->index(0, 2).data().toString(), "1.5 KB");
    EXPECT_TRUE(views_->Action("actOpenFolder")->isEnabled());
    {
        // Without a file manager on the bus the opener gets the file's folder as its one argument.
        const std::string opener = (dir_.path() / "opener.sh").string();
        const std::string said = (dir_.path() / "opener.out").string();
        test::WriteFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + said + "'\n");
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        views_->FolderOpener = {false, opener};
        views_->Action("actOpenFolder")->trigger();
        drain();
        EXPECT_TRUE(test::PollUntil([&] { return test::ReadFile(said) == dir_.path().string(); }))
            << test::ReadFile(said);
    }

    views_->PageTree()->setCurrentItem(views_->PageTree()->topLevelItem(0)->child(2));
    ASSERT_TRUE(loaded());
    QTableView* recycle = views_->RecycleList();
    ASSERT_EQ(recycle->model()->rowCount(), 1);
    EXPECT_EQ(recycle->model()->index(0, 5).data().toString(), "已完成的任务");
    recycle->selectRow(0);
    // Its file is gone: nothing to open.
    EXPECT_FALSE(views_->Action("actOpenFolder")->isEnabled());
    EXPECT_FALSE(views_->Action("actOpenFile")->isEnabled());
}

// A finished file opened by a double click, and its folder through the row's menu, on a desktop with no
// program for either: the person is told so, once each.
TEST_F(TaskViewsTest, OpeningAFinishedFileOrFolderWithNoProgramForItSaysSo) {
    const std::string kept = writeFile("film.mkv", "x");
    ASSERT_GE(
        dm_->HistoryDB()->SaveDownHistory(1, kept, 1, "", 46000.5, 46000.6, "http://127.0.0.1/a", "", 1, 0),
        0);
    views_->FolderOpener = {false, (dir_.path() / "no-such-opener").string()};
    views_->PageTree()->setCurrentItem(views_->PageTree()->topLevelItem(0)->child(1));
    ASSERT_TRUE(loaded());
    QTableView* list = views_->FinishedList();
    ASSERT_EQ(list->model()->rowCount(), 1);
    const QPoint row = list->visualRect(list->model()->index(0, 1)).center();
    QStringList told;
    const auto answer = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        told << box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    };
    {
        // The offscreen desktop has no program to open files with.
        TModalScript script({answer});
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row);
        ASSERT_TRUE(QtPollUntil([&] { return script.Finished() == 1; }));
    }
    {
        TModalScript script({answer});
        QMenu& menu = views_->FinishedMenu();
        // The right button on the row: its menu, then the folder entry's letter.
        QTest::mouseClick(list->viewport(), Qt::RightButton, {}, row);
        QContextMenuEvent event(QContextMenuEvent::Mouse, row, list->viewport()->mapToGlobal(row));
        QApplication::sendEvent(list->viewport(), &event);
        ASSERT_TRUE(QtPollUntil([&] { return menu.isVisible(); }));
        QTest::keyClick(&menu, Qt::Key_S);
        ASSERT_TRUE(QtPollUntil([&] { return script.Finished() == 1; }));
    }
    EXPECT_EQ(told, (QStringList{QStringLiteral("没有可以打开此文件的程序。"),
                                 QStringLiteral("没有可以打开此文件夹的程序。")}));
}

TEST_F(TaskViewsTest, CtrlNAndCtrlDOpenTheNewTaskDialog) {
    for (const Qt::Key key : {Qt::Key_N, Qt::Key_D}) {
        int opened = 0;
        QTimer hand;
        QObject::connect(&hand, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<TNewTaskForm*>(QApplication::activeModalWidget())) {
                ++opened;
                dialog->reject();
            }
        });
        hand.start(5);
        form_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        QTest::keyClick(list_, key, Qt::ControlModifier);
        EXPECT_EQ(opened, 1) << key;
    }
    // A cancelled dialog sends nothing.
    EXPECT_EQ(service_.Count(201), 0);
}

}  // namespace
}  // namespace sorrel
