// The clipboard monitor under 1000 clipboard changes in about a second (offscreen Qt, one change every
// millisecond from a timer, every other change a repeat of the link before): links offered against the
// distinct links copied (none missed, none twice), and the window thread's longest block per change.
// Side by side in one run, alternating which goes first: the same changes with the monitor watching and
// with it off.
//   bench_clipboard [CHANGES] [ROUNDS]
#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/window/ClipboardMonitor.h"
#include "client/window/MainForm.h"
#include "common/SystemOptionUnit.h"
#include "support/IdleCommands.h"
#include "support/TestEnv.h"

using namespace sorrel;
using Clock = std::chrono::steady_clock;

namespace {

struct TRun {
    double seconds = 0, longestMs = 0;
    size_t offered = 0, twice = 0;
};

TRun run(TSorrelMainForm& form, TClipboardMonitor& monitor, bool watching, int changes, int round) {
    form.RecentUrls.clear();
    std::vector<std::string> offered;
    monitor.OnOffer = [&](const std::string& url) { offered.push_back(url); };
    monitor.SetWatching(watching);
    TRun result;
    int sent = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const int link = sent / 2;  // every other change repeats the link before
        const auto began = Clock::now();
        QGuiApplication::clipboard()->setText(QString("http://h.test/r%1/f%2.zip").arg(round).arg(link));
        QApplication::processEvents();
        result.longestMs = std::max(result.longestMs,
                                    std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (++sent == changes) timer.stop();
    });
    const auto began = Clock::now();
    timer.start();
    while (timer.isActive())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<std::string> sorted = offered;
    std::sort(sorted.begin(), sorted.end());
    result.twice = size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    result.twice = offered.size() - result.twice;
    result.offered = offered.size();
    monitor.SetWatching(false);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const int changes = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    test::TempFolder dir;
    test::TIdleCommands commands;
    TSystemParam settings(dir / "Syscfg.ini", TSettingsOwner::Client);
    TSorrelMainForm form(commands, settings, nullptr);
    auto* monitor = new TClipboardMonitor(form, *QGuiApplication::clipboard());

    std::vector<double> onLongest, offLongest, onSeconds, offSeconds;
    size_t missed = 0, twice = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool watching = (pass == 0) == (r % 2 == 0);
            const TRun result = run(form, *monitor, watching, changes, r * 2 + pass);
            if (watching) {
                onLongest.push_back(result.longestMs);
                onSeconds.push_back(result.seconds);
                missed += size_t(changes / 2) - (result.offered - result.twice);
                twice += result.twice;
            } else {
                offLongest.push_back(result.longestMs);
                offSeconds.push_back(result.seconds);
            }
        }
    }
    std::printf("clipboard: %d changes (%d distinct links) per round, %d rounds, medians\n", changes,
                changes / 2, rounds);
    std::printf("  monitor on : %.2f s, longest window-thread block per change %.3f ms\n", median(onSeconds),
                median(onLongest));
    std::printf("  monitor off: %.2f s, longest window-thread block per change %.3f ms\n", median(offSeconds),
                median(offLongest));
    std::printf("  links missed: %zu, offered twice: %zu (goal 0 and 0; block goal under 16 ms)\n", missed,
                twice);
    return missed == 0 && twice == 0 ? 0 : 1;
}
