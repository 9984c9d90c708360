// The main window's downloading list against the real SorrelSrv holding 100 tasks, with 30 rows on
// screen (offscreen Qt): requests per poll tick, the longest time a tick holds the window thread (from
// the tick through its snapshot shown and the rows it changed painted; goal under 16 ms at p99), the time
// until a tick's rows are shown, the latency of one row request, and the client's resident memory. Side by
// side in one run, alternating which goes first: a view tick, and the same requests made bare (one
// count and one row request per visible row) without the view. Then the same view ticks with the
// service stopped (SIGSTOP), where every request goes unanswered, and a person's own request to the
// stopped service (moving the selected row up, all four tries unanswered): how long the window could not
// take a click or a key from the action until its answer was taken (the action's own call, during which
// input waits, or the longest hold of the loop after it, whichever is longer; goal under 16 ms).
//   bench_views [TICKS]
#include <arpa/inet.h>
#include <sys/socket.h>

#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "platform/UniqueFd.h"
#include "support/LoopBlockProbe.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestServers.h"

using namespace sorrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * double(v.size() - 1) + 0.5))];
}

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-44s median %8.3f  p99 %8.3f  max %8.3f ms  (n=%zu)\n", what, percentile(v, 50),
                percentile(v, 99), percentile(v, 100), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SORREL_ALLOW_ROOT", "1", 0);
    signal(SIGPIPE, SIG_IGN);
    const int ticks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    test::TempFolder root;
    {
        // The offscreen platform's default screen (800 x 600) caps the window below 30 rows.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (platform == nullptr || std::string_view(platform) == "offscreen") {
            const fs::path screens = root.path() / "screens.json";
            std::ofstream(screens)
                << R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1600, )"
                << R"("height": 1400, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
            setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.string()).c_str(), 1);
        }
    }
    QApplication app(argc, argv);

    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    {
        // A large sparse file: every task has plenty left to fetch.
        std::ofstream(nginx.www() / "big.bin").close();
        fs::resize_file(nginx.www() / "big.bin", 1ull << 30);
    }
    test::ServiceProcess service(root.path());
    if (!service.WaitRunning()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.LogText().c_str());
        return 1;
    }
    TDM dm(test::ClientConfigFor((root.path() / "data").string()));
    dm.SystemParam().AutoStopSrv = false;
    TDMClientCommands commands(dm);
    TSorrelMainForm form(commands, dm.SystemParam(), nullptr);
    TMainFormViews* views = form.AttachViews(dm);
    views->PausePoll();
    form.resize(1100, 900);
    form.show();
    form.FormCreate({});
    for (int i = 0; i < 100 && dm.GetTaskCount() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QApplication::processEvents();
    const double rssEmpty = residentMiB();

    // 100 tasks; all but three stopped, so the list holds running and stopped rows.
    int added = 0;
    for (int i = 0; i < 100; ++i) {
        TDownTaskParam param;
        param.MainUrl = nginx.Url("/slow/big.bin?n=" + std::to_string(i));
        param.FileName = "big-" + std::to_string(i) + ".bin";
        int32_t handle = 0;
        added += dm.AddDownTask(param, false, false, &handle) ? 1 : 0;
    }
    dm.StopAllTasks();
    for (int i = 0; i < 3; ++i) {
        const std::string row = dm.GetTaskInfoByIndex(i);
        const auto id = std::strtoul(TaskTextValue(row, "TaskID").c_str(), nullptr, 10);
        if (id != 0) dm.StartTask(static_cast<uint32_t>(id));
    }

    QTableView* list = views->DownloadingList();
    TTaskListModel& model = views->DownloadingModel();
    const auto visibleRows = [&] {
        const int first = list->rowAt(0);
        int last = list->rowAt(list->viewport()->height() - 1);
        if (last < 0) last = model.rowCount() - 1;
        return first < 0 ? 0 : last - first + 1;
    };
    views->RefreshTick();
    QApplication::processEvents();
    // Exactly 30 rows on screen: the list's viewport made 30 rows high.
    const int rowHeight = list->verticalHeader()->defaultSectionSize();
    for (int attempt = 0; attempt < 5 && visibleRows() != 30; ++attempt) {
        form.resize(form.width(), form.height() + 30 * rowHeight - list->viewport()->height());
        QApplication::processEvents();
    }
    std::printf("service tasks: %d added, %d listed\n", added, dm.GetTaskCount());

    std::vector<double> tickMs, blockMs, bareMs, requestMs, paintMs;
    std::vector<int> requestsPerTick;
    test::LoopBlockProbe probe;
    // One tick as the timer runs it: asked, its snapshot shown, the rows painted. The probe sees every
    // hold of the window thread meanwhile.
    const auto runTick = [&](std::vector<double>& shownMs, std::vector<double>& heldMs) {
        probe.Restart();
        const auto t0 = Clock::now();
        views->RefreshTick();
        while (views->PollPending() && Clock::now() - t0 < std::chrono::seconds(5))
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The rows the snapshot changed are painted by the update it asked for.
        QApplication::processEvents();
        shownMs.push_back(ms(Clock::now() - t0));
        heldMs.push_back(probe.TakeLongestMs());
        // For scale: one full paint of the 30 rows, outside the tick.
        const auto p0 = Clock::now();
        list->viewport()->repaint();
        paintMs.push_back(ms(Clock::now() - p0));
    };
    const auto viewTick = [&] {
        runTick(tickMs, blockMs);
        requestsPerTick.push_back(model.RequestsThisTick());
    };
    const auto bareTick = [&] {
        const auto t0 = Clock::now();
        const int32_t count = dm.GetTaskCount();
        for (int i = 0; i < std::min(count, 30); ++i) {
            const auto r0 = Clock::now();
            dm.GetTaskInfoByIndex(i);
            requestMs.push_back(ms(Clock::now() - r0));
        }
        bareMs.push_back(ms(Clock::now() - t0));
    };
    for (int i = 0; i < ticks; ++i) {
        if (i % 2 == 0) {
            viewTick();
            bareTick();
        } else {
            bareTick();
            viewTick();
        }
        QApplication::processEvents();
    }
    const double rssFull = residentMiB();

    const auto [minReq, maxReq] = std::minmax_element(requestsPerTick.begin(), requestsPerTick.end());
    std::printf("row requests per tick: min %d max %d (rows on screen %d; plus one count request)\n", *minReq,
                *maxReq, visibleRows());
    report("window thread longest hold per view tick", blockMs);
    report("one full paint of the 30 rows (for scale)", paintMs);
    report("view tick until its rows are shown", tickMs);
    report("the same requests made bare", bareMs);
    report("one row request (206)", requestMs);

    // The service stopped: every tick's first request goes unanswered.
    std::vector<double> stoppedShownMs, stoppedBlockMs;
    if (::kill(service.Pid(), SIGSTOP) == 0) {
        for (int i = 0; i < std::max(20, ticks / 4); ++i)
            runTick(stoppedShownMs, stoppedBlockMs);
        // A person's own request to the stopped service: the move of the selected row.
        std::vector<double> personHeldMs, personAnsweredMs;
        list->selectRow(1);
        QApplication::processEvents();
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            probe.Restart();
            views->MoveSelectedTask(0);
            const double call = ms(Clock::now() - t0);
            while (views->RequestsWaiting() && Clock::now() - t0 < std::chrono::seconds(30))
                QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            personAnsweredMs.push_back(ms(Clock::now() - t0));
            personHeldMs.push_back(std::max(call, probe.TakeLongestMs()));
        }
        ::kill(service.Pid(), SIGCONT);
        report("service stopped: longest hold per tick", stoppedBlockMs);
        report("service stopped: tick until shown silent", stoppedShownMs);
        std::printf("service stopped: the views name it silent: %s\n", dm.ServiceSilent() ? "yes" : "no");
        report("a person's request waits: window held", personHeldMs);
        report("a person's request waits: until answered", personAnsweredMs);
    }
    std::printf("client resident memory: %.1f MiB with the window and no tasks, %.1f MiB with %d tasks\n",
                rssEmpty, rssFull, dm.GetTaskCount());
    dm.StopAllTasks();
    return 0;
}
