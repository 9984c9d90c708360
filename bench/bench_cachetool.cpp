// Wendle's walks over a tree of 100 000 files, side by side with find(1) on the same tree:
//   search: SearchCache with a type filter and a time window  vs  find -type f -name '*jpg' -amin ...
//   clean:  CleanCache                                        vs  find -mindepth 1 -delete
// and, in the dialog (offscreen), the longest gap between two 1 ms timer ticks while a search hands
// its 100 000 rows to the list, and the time from the second press to the end of the search.
// Each figure is the median of three runs; the two tools alternate which goes first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CacheFileModel.h"
#include "CacheToolDlg.h"
#include "CacheWalk.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A hundred folders of a thousand files give the 100 000 entries; every printed figure is the
// median of kRuns runs.
constexpr int kFolders = 100, kPerFolder = 1000, kRuns = 3;

// Odd-numbered files end in .jpg and even ones in .bin, so half of each folder, 50 000 files in
// all, matches the "jpg" filter. Each file holds one byte, and a file that cannot be opened is
// left out. O_TRUNC lets the same call rebuild the tree over earlier files before every clean run.
void makeTree(const fs::path& root) {
    for (int d = 0; d < kFolders; ++d) {
        fs::path dir = root / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kPerFolder; ++f) {
            std::string name = (dir / ("entry" + std::to_string(f) + (f % 2 ? ".jpg" : ".bin"))).string();
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "x", 1);
                ::close(fd);
            }
        }
    }
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The series must not be empty; with an even size it takes the upper middle, and with three runs
// it takes index 1, the second smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time spans fork, exec and the child's whole run until waitpid returns, so the cost of
// starting find is counted too. Only stdout goes to /dev/null; stderr still reaches the terminal.
// A child whose exec fails exits with 127, and its time is returned like any other.
double runProgram(const std::vector<std::string>& args) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The process id in the folder name keeps two benchmarks running at once apart.
    fs::path base = fs::temp_directory_path() / ("bench-wendle-" + std::to_string(::getpid()));
    fs::path tree = base / "cache";
    makeTree(tree);
    std::printf("tree: %d files in %d folders\n", kFolders * kPerFolder, kFolders);

    // The window is one day on each side of this single reading. find's -amin -1440 asks for
    // access within the last 1440 minutes, one day, so files just written pass both tools' tests.
    time_t now = ::time(nullptr);
    std::vector<double> ours, finds;
    size_t found = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto mine = [&] {
            wendle::TSearchOptions options;
            options.filter = "jpg";
            options.anyTime = false;
            options.start = now - 86400;
            options.end = now + 86400;
            std::atomic<bool> cancel{false};
            size_t n = 0;
            auto start = Clock::now();
            // Each row is only counted; found keeps the count of the last run for the report.
            wendle::SearchCache(tree.string(), options, cancel, [&](wendle::TCacheFile&&) { ++n; });
            ours.push_back(ms(Clock::now() - start));
            found = n;
        };
        auto theirs = [&] {
            finds.push_back(
                runProgram({"find", tree.string(), "-type", "f", "-name", "*jpg", "-amin", "-1440"}));
        };
        // Parity picks the order: runs 0 and 2 start with SearchCache, and run 1 starts with find.
        if (run % 2 == 0) {
            mine();
            theirs();
        } else {
            theirs();
            mine();
        }
    }
    std::printf("search: SearchCache %.1f ms (%zu found), find %.1f ms, ratio %.2f\n", median(ours), found,
                median(finds), median(ours) / median(finds));

    // The dialog: longest gap between timer ticks while rows arrive, and the cancel latency.
    {
        // The registry goes into the private folder, and CacheFolder is set before any dialog is
        // made, so each dialog searches this tree.
        setenv("SORREL_REGISTRY_DIR", base.c_str(), 1);
        sorrel::SetRegistryProgram("Wendle");
        sorrel::RegKey key;
        key.Create(sorrel::HKEY_CURRENT_USER, "Software\\Wendle", sorrel::KEY_ALL_ACCESS);
        key.SetValue("CacheFolder", sorrel::REG_SZ, tree.string());
        std::vector<double> gaps, totals, cancels;
        for (int run = 0; run < kRuns; ++run) {
            wendle::CCacheToolDlg dlg;
            dlg.show();
            QElapsedTimer clock;
            qint64 last = 0, worst = 0;
            QTimer tick;
            tick.setInterval(1);
            // Gaps are in nanoseconds. last starts at 0, so the first gap is measured from
            // clock.start().
            QObject::connect(&tick, &QTimer::timeout, [&] {
                qint64 t = clock.nsecsElapsed();
                worst = std::max(worst, t - last);
                last = t;
            });
            QSignalSpy done(&dlg, &wendle::CCacheToolDlg::SearchFinished);
            clock.start();
            tick.start();
            dlg.OnSearch();
            // wait runs the event loop until SearchFinished or 120 s, so the ticks keep firing
            // while rows arrive.
            done.wait(120000);
            tick.stop();
            gaps.push_back(worst / 1e6);
            totals.push_back(clock.nsecsElapsed() / 1e6);
            if (dlg.Model()->rowCount() != kFolders * kPerFolder)
                std::printf("rows: %d\n", dlg.Model()->rowCount());

            // Cancel once the first rows have arrived, while the walk is surely running.
            QSignalSpy cancelled(&dlg, &wendle::CCacheToolDlg::SearchFinished);
            bool pressed = false;
            // The first rowsInserted presses search a second time and restarts the clock, so the
            // figure runs from that press to SearchFinished. pressed lets only one press happen.
            auto connection = QObject::connect(dlg.Model(), &QAbstractItemModel::rowsInserted, [&] {
                if (pressed) return;
                pressed = true;
                clock.restart();
                dlg.OnSearch();
            });
            // This press starts the walk, and the handler's press ends it.
            dlg.OnSearch();
            cancelled.wait(120000);
            QObject::disconnect(connection);
            cancels.push_back(clock.nsecsElapsed() / 1e6);
        }
        std::printf(
            "dialog search of all files: %.1f ms, longest gap between UI events %.1f ms, "
            "cancel to end %.2f ms\n",
            median(totals), median(gaps), median(cancels));
    }

    std::vector<double> cleanOurs, cleanFind;
    for (int run = 0; run < kRuns; ++run) {
        auto mine = [&] {
            // Each side rebuilds the tree outside its timing, so both delete the same 100 000
            // files.
            makeTree(tree);
            std::atomic<bool> cancel{false};
            wendle::TCleanCounts counts;
            auto start = Clock::now();
            wendle::CleanCache(tree.string(), cancel, counts);
            cleanOurs.push_back(ms(Clock::now() - start));
        };
        auto theirs = [&] {
            makeTree(tree);
            // -mindepth 1 keeps the cache folder itself and deletes only what is inside it.
            cleanFind.push_back(runProgram({"find", tree.string(), "-mindepth", "1", "-delete"}));
        };
        if (run % 2 == 0) {
            mine();
            theirs();
        } else {
            theirs();
            mine();
        }
    }
    std::printf("clean: CleanCache %.1f ms, find -delete %.1f ms, ratio %.2f\n", median(cleanOurs),
                median(cleanFind), median(cleanOurs) / median(cleanFind));
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing.
    fs::remove_all(base, ec);
    return 0;
}
