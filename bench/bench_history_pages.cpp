// The main window's history pages over a long history: 100 000 finished rows and 10 000 recycled
// ones in a real HisData.db (offscreen Qt). For each page: the time from choosing it in the page
// tree to its rows painted, the longest the window thread was held by one event meanwhile, and the
// client's resident memory with the page shown. Side by side in one run, alternating which goes
// first: the sqlite3 shell reading the same rows in the same order.
//   bench_history_pages [ROUNDS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "common/DBManagerUnit.h"
#include "support/TestEnv.h"

using namespace sorrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// These counts are also compared with the row count each page's model reports.
constexpr int kFinishedRows = 100000;
constexpr int kRecycledRows = 10000;

// Reads the VmRSS line of /proc/self/status, whose value is in kB, and divides by 1024 to get MiB.
// For example "VmRSS:   51200 kB" gives 50.0, because stod skips the spaces and stops at " kB". It
// returns -1 when no such line exists.
double residentMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Unlike the other helpers, an empty sample list gives 0 here. Otherwise it returns the middle
// element after sorting.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times every event the window thread handles at the top level: the longest one is the longest the
// window could not answer a person.
class TTimedApp : public QApplication {
public:
    using QApplication::QApplication;
    // depth_ counts nested notify calls and only the outermost call is timed. Events delivered
    // inside it are already part of its span, so timing them too would count that time twice. Both
    // paths decrement depth_ before returning, so it goes back to zero.
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto t0 = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        const double took = ms(Clock::now() - t0);
        // Keeps the longest top-level event and a label naming the receiver's class, its object
        // name and the numeric event type, for the final report.
        if (took > Longest) {
            Longest = took;
            LongestWhat = std::string(receiver->metaObject()->className()) + " " +
                          receiver->objectName().toStdString() + " event " +
                          std::to_string(int(event->type()));
        }
        --depth_;
        return handled;
    }
    // The caller resets Longest before each page view so it covers only that view.
    double Longest = 0;
    std::string LongestWhat;

private:
    int depth_ = 0;
};

// All 110 000 inserts run between one BEGIN and COMMIT, so the history is written in a single
// transaction.
void fillHistory(const std::string& path) {
    TDBManager db(path);
    db.ExecSQL("BEGIN");
    const char* const kinds[] = {"影视", "音乐", "文档", "软件", "其它"};
    const char* const exts[] = {"bin", "mkv", "mp3", "pdf", "run"};
    for (int i = 0; i < kFinishedRows; ++i) {
        // The type cycles from 0 to 4 and picks both the folder name and the extension. For
        // example i = 7 gives type 2, the third folder and "pdf".
        const int type = i % 5;
        char name[160];
        std::snprintf(name, sizeof name, "/home/person/下载/%s/一个相当长的文件名-%06d.%s", kinds[type], i,
                      exts[type]);
        char when[32];
        // The time fields are derived from i so the sort column varies between rows: month 1 +
        // i%12, day 1 + i%28, hour i%24, minute i%60, second (i/60)%60. For example i = 61 gives
        // month 2, day 6 and 13:01:01.
        std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, (i / 60) % 60);
        db.ExecSQL(
            "INSERT INTO DownFileHis(ResType, FileName, FileSize, FileHash, SourceUrl, RefererUrl, "
            "CreateTime, FinishTime, AvgSpeed, DownType) Values(?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
            {int64_t{type}, std::string(name), int64_t{1000000} + i, std::string(40, 'A'),
             "http://downloads.example.test/pub/files/" + std::to_string(i) + ".bin",
             std::string("http://www.example.test/page.html"), std::string(when), std::string(when),
             int64_t{100000} + i});
    }
    for (int i = 0; i < kRecycledRows; ++i) {
        char name[160];
        std::snprintf(name, sizeof name, "/home/person/下载/回收/已删除的文件-%06d.iso", i);
        char when[32];
        std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, (i / 60) % 60);
        // Even rows get a temporary name ending in .tmp and SrcFileState 0. Odd rows get an empty
        // temporary name and state 1.
        db.ExecSQL(
            "INSERT INTO DelFileList(ResType, FileName, FileSize, DestFileName, TempFileName, DelTime, "
            "SrcFileState) Values(0, ?, ?, ?, ?, ?, ?)",
            {std::string(name), int64_t{5000000} + i, std::string(name),
             i % 2 == 0 ? std::string(name) + ".tmp" : std::string(), std::string(when), int64_t{i % 2}});
    }
    db.ExecSQL("COMMIT");
}

// The sqlite3 shell reading the rows the page reads, in its order, to nowhere.
double shellRead(const std::string& db, const char* sql) {
    // The time covers the fork, starting the shell, and the whole query with its output sent to
    // /dev/null. A failed run returns -1, and that value goes into the samples as it is.
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("sqlite3", "sqlite3", db.c_str(), sql, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round always runs, so the medians and max_element later always have samples to
    // work on.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test::TempFolder root;
    {
        // When the platform is unset or plain "offscreen", a one-screen config of 1600x1200 at 96
        // dpi is written and the offscreen platform is pointed at it. Any other platform value is
        // left alone. This must happen before the application object is built, because Qt reads
        // the variable at that point.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (platform == nullptr || std::string_view(platform) == "offscreen") {
            const fs::path screens = root.path() / "screens.json";
            std::ofstream(screens)
                << R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1600, )"
                << R"("height": 1200, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
            setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.string()).c_str(), 1);
        }
    }
    TTimedApp app(argc, argv);
    const std::string dataDir = (root.path() / "data").string();
    fs::create_directories(dataDir + "/Data");
    const std::string dbPath = dataDir + "/Data/HisData.db";
    // The history database is filled before the TDM is built on this data folder.
    fillHistory(dbPath);

    TDMConfig config;
    config.DataDir = dataDir;
    config.StartNetWatcher = false;
    TDM dm(config);
    dm.SystemParam().AutoStopSrv = false;
    TDMClientCommands commands(dm);
    TSorrelMainForm form(commands, dm.SystemParam(), nullptr);
    form.TrayAvailable = [] { return true; };
    TMainFormViews* views = form.AttachViews(dm);
    views->PausePoll();
    form.resize(1200, 900);
    form.show();
    form.FormCreate({});
    // Twenty rounds of event processing let the shown window settle before the baseline memory is
    // read.
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
    const double rssStart = residentMiB();

    // The finished page and the bin page are reached through children 1 and 2 of the page tree's
    // first top-level node.
    QTreeWidgetItem* top = views->PageTree()->topLevelItem(0);
    // Holds each page's inputs (node, list, shell query, expected rows) and the samples collected
    // over all rounds.
    struct TPage {
        const char* name;
        QTreeWidgetItem* node;
        QTableView* list;
        const char* sql;
        int rows;
        std::vector<double> pageMs, longestMs, shellMs;
        double rss = 0;
        std::string longestWhat;
    } pages[] = {
        {"下载完成 (100 000 rows)",
         top->child(1),
         views->FinishedList(),
         "Select * From DownFileHis order by FinishTime desc",
         kFinishedRows,
         {},
         {},
         {},
         0,
         {}},
        {"垃圾箱 (10 000 rows)",
         top->child(2),
         views->RecycleList(),
         "Select * From DelFileList order by DelTime desc",
         kRecycledRows,
         {},
         {},
         {},
         0,
         {}},
    };

    for (int round = 0; round < rounds; ++round) {
        for (TPage& page : pages) {
            const auto viewRun = [&] {
                // Back to the downloading page, then the page chosen as a click on its node would.
                views->ShowView(TMainFormViews::pgDownloading);
                QApplication::processEvents();
                bool painted = false;
                // The filter sets the flag only on a paint of a viewport whose model already has
                // rows, so painting an empty table does not end the wait. It returns false so the
                // paint still happens.
                struct TPaintWatch : QObject {
                    bool* painted;
                    QTableView* list;
                    bool eventFilter(QObject*, QEvent* e) override {
                        if (e->type() == QEvent::Paint && list->model()->rowCount() > 0) *painted = true;
                        return false;
                    }
                } watch;
                watch.painted = &painted;
                watch.list = page.list;
                page.list->viewport()->installEventFilter(&watch);
                app.Longest = 0;
                const auto t0 = Clock::now();
                // The page is chosen from a zero-delay timer, so the change runs inside the event
                // loop where notify times it. t0 is taken just before.
                QTimer::singleShot(0, [&] { views->PageTree()->setCurrentItem(page.node); });
                // Each processEvents call spends at most 5 ms, and the loop stops at the first
                // paint that shows rows.
                while (!painted)
                    QApplication::processEvents(QEventLoop::AllEvents, 5);
                page.pageMs.push_back(ms(Clock::now() - t0));
                page.longestMs.push_back(app.Longest);
                page.longestWhat = app.LongestWhat;
                page.list->viewport()->removeEventFilter(&watch);
                // A wrong row count is printed but the time is still kept.
                if (page.list->model()->rowCount() != page.rows)
                    std::fprintf(stderr, "%s: %d rows shown\n", page.name, page.list->model()->rowCount());
                // Keeps the largest resident memory seen with this page shown over all rounds.
                page.rss = std::max(page.rss, residentMiB());
            };
            const auto shellRun = [&] { page.shellMs.push_back(shellRead(dbPath, page.sql)); };
            // Even rounds view first and odd rounds run the shell first, the same way for each
            // page.
            if (round % 2 == 0) {
                viewRun();
                shellRun();
            } else {
                shellRun();
                viewRun();
            }
        }
    }

    std::printf("rounds: %d (medians; the shell reads the same rows in the same order)\n", rounds);
    for (const TPage& page : pages) {
        std::printf(
            "%-26s chosen to painted %8.1f ms   sqlite3 shell %8.1f ms   longest window-thread "
            "block %6.2f ms (max over rounds %6.2f; goal 16)\n",
            page.name, median(page.pageMs), median(page.shellMs), median(page.longestMs),
            *std::max_element(page.longestMs.begin(), page.longestMs.end()));
        // Only the last round's label is printed, because each view overwrites longestWhat.
        std::printf("%-26s the last round's longest: %s\n", "", page.longestWhat.c_str());
    }
    // The difference is taken against the memory before any history page was shown.
    std::printf(
        "client resident memory: %.1f MiB before, %.1f MiB with the finished page shown (+%.1f; goal "
        "< 40), %.1f MiB with the bin shown\n",
        rssStart, pages[0].rss, pages[0].rss - rssStart, pages[1].rss);
    return 0;
}
