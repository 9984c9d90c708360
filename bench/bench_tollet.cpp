// The link helper against the web stand-in: time from an address typed into the link box to the three
// links shown, beside a bare GET of the same request (the floor: what the network and the stand-in
// take), and the GUI thread's longest block meanwhile, seen as the longest gap between the ticks of a
// 1 ms timer. Rounds alternate which of the two goes first; medians are reported.
//   bench_tollet [rounds]
#include <time.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/StandinProcess.h"
#include "tools/linkhelper/TolletWindow.h"

namespace {

const char* kToken = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// CPU time the calling thread has used, in ms: what the GUI thread itself spends, whatever the machine's
// load does to the wall clock.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the event loop until done says so; false after ten seconds.
template <typename Done>
bool runUntil(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    char folder[] = "/tmp/bench-tollet-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string config = std::string(folder) + "/web.ini";
    std::ofstream(config)
        << "[tollet]\nToken=" << kToken
        << "\n[pick:abc123]\nFileName=文件.txt\nSha1=0123456789ABCDEF0123456789ABCDEF01234567\n"
           "Url1=http://dl.unicom.localhost/d?file=%CE%C4%BC%FE.txt&key2=k1\n"
           "Url2=http://dl.telecom.localhost/d?file=%CE%C4%BC%FE.txt&key2=k2\n"
           "Url3=http://dl.backup.localhost/d?file=%CE%C4%BC%FE.txt&key2=k3\nUrlKey3=key3\n";
    sorrel::test::TStandinProcess web(
        SORREL_STANDIN_WEB, {"--port", "0", "--config", config, "--log", std::string(folder) + "/web.log"});

    tollet::TTolletSettings settings;
    settings.ApiBase = "http://127.0.0.1:" + std::to_string(web.Port);
    settings.Token = kToken;
    tollet::TTolletWindow window(settings, tollet::MakeDownloadTargets(settings));
    window.show();
    int shown = 0;
    window.OnAnalysed = [&] { ++shown; };
    QLineEdit* link = window.findChild<QLineEdit*>("编辑框1");
    QLineEdit* backup = window.findChild<QLineEdit*>("编辑框4");
    const QString typed = "http://127.0.0.1/file/abc123";
    const QUrl request(
        QString::fromStdString(tollet::BuildRequestAddress(settings.ApiBase, "abc123", settings.Token)));
    QNetworkAccessManager bare;

    // The GUI thread's longest block: the longest gap between two ticks of a 1 ms timer.
    QElapsedTimer tickClock;
    qint64 lastTick = 0, longestGapNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = tickClock.nsecsElapsed();
        longestGapNs = std::max(longestGapNs, now - lastTick);
        lastTick = now;
    });

    auto startTicks = [&] {
        tickClock.start();
        lastTick = 0;
        longestGapNs = 0;
        ticker.start();
    };
    auto longestBlockMs = [&] {
        ticker.stop();
        return std::max(longestGapNs, tickClock.nsecsElapsed() - lastTick) / 1e6;
    };

    std::vector<double> windowMs, bareMs, blockMs, bareBlockMs, windowCpuMs, bareCpuMs;
    for (int round = 0; round < rounds + 5; ++round) {
        const bool measured = round >= 5;  // the first rounds warm up connections and caches
        auto viaWindow = [&] {
            link->clear();
            backup->clear();
            const int before = shown;
            startTicks();
            const double cpu = threadCpuMs();
            QElapsedTimer clock;
            clock.start();
            link->setText(typed);
            const bool ok = runUntil([&] { return shown > before; });
            const double elapsed = clock.nsecsElapsed() / 1e6;
            const double block = longestBlockMs();
            const double usedCpu = threadCpuMs() - cpu;
            if (!ok || !backup->text().startsWith("http://dl.backup.localhost/")) {
                std::fprintf(stderr, "no links shown\n");
                std::exit(1);
            }
            if (measured) {
                windowMs.push_back(elapsed);
                blockMs.push_back(block);
                windowCpuMs.push_back(usedCpu);
            }
        };
        auto viaBareGet = [&] {
            startTicks();
            const double cpu = threadCpuMs();
            QElapsedTimer clock;
            clock.start();
            QNetworkReply* reply = bare.get(QNetworkRequest(request));
            bool finished = false;
            QObject::connect(reply, &QNetworkReply::finished, [&] { finished = true; });
            runUntil([&] { return finished; });
            reply->readAll();
            const double elapsed = clock.nsecsElapsed() / 1e6;
            const double block = longestBlockMs();
            reply->deleteLater();
            if (measured) {
                bareMs.push_back(elapsed);
                bareBlockMs.push_back(block);
                bareCpuMs.push_back(threadCpuMs() - cpu);
            }
        };
        if (round % 2) {
            viaWindow();
            viaBareGet();
        } else {
            viaBareGet();
            viaWindow();
        }
    }
    web.Stop();
    std::filesystem::remove_all(folder);
    const double w = median(windowMs), b = median(bareMs);
    std::printf("rounds: %d\n", rounds);
    std::printf("typed to three links shown, median: %.3f ms\n", w);
    std::printf("bare GET of the same request, median: %.3f ms (ratio %.2f)\n", b, b > 0 ? w / b : 0.0);
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    auto share = [](const std::vector<double>& v, double limit) {
        return 100.0 * std::count_if(v.begin(), v.end(), [&](double x) { return x >= limit; }) / v.size();
    };
    std::printf("GUI thread CPU time per round, median: window %.3f ms, bare GET %.3f ms\n",
                median(windowCpuMs), median(bareCpuMs));
    std::printf("GUI thread longest block per round (goal under 16 ms):\n");
    std::printf("  window: median %.3f ms, worst %.3f ms, rounds at or over 16 ms: %.1f%%\n", median(blockMs),
                worst(blockMs), share(blockMs, 16));
    std::printf(
        "  bare GET (the same loop doing nothing of the window): median %.3f ms, worst %.3f ms, "
        "rounds at or over 16 ms: %.1f%%\n",
        median(bareBlockMs), worst(bareBlockMs), share(bareBlockMs, 16));
    return 0;
}
