// The sharing window's folder scan (the count of every file, then the walk that adds the media files to
// the share table, saved once) over a tree of 100 000 files beside `find -type f` on the same tree, in
// one run, alternating which goes first; both walk a tree already in the cache.
//   bench_share_scan [ROUNDS] [FILES]
#include <fcntl.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "BenchSupport.h"
#include "client/links/ShareScan.h"
#include "common/DBFileManagerClass.h"
#include "support/TestEnv.h"

using namespace sorrel;
using namespace sorrel::bench;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int files = argc > 2 ? std::max(100, std::atoi(argv[2])) : 100000;
    test::TempFolder dir;
    const fs::path tree = dir.path() / "tree";
    // 100 files a folder, ten folders a level; one file in fifty is a media file large enough to share
    // (sparse, so the tree costs no disk).
    for (int i = 0; i < files; ++i) {
        const int folder = i / 100;
        const fs::path where = tree / std::to_string(folder / 10) / std::to_string(folder % 10);
        if (i % 100 == 0) fs::create_directories(where);
        const bool media = i % 50 == 0;
        const fs::path file = where / (std::to_string(i) + (media ? ".mkv" : ".dat"));
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (media && ftruncate(fd, 300000) != 0) std::perror("ftruncate");
        ::close(fd);
    }
    TimeProgram({"find", tree.string(), "-type", "f"});  // into the cache

    std::vector<double> ours, theirs;
    int64_t added = 0, total = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto runOurs = [&] {
            const std::string tableFile = dir / ("UserData" + std::to_string(round) + ".db");
            TDBFileServer table(tableFile);
            TShareFolderScan scan(table, tree.string(), 100);
            std::atomic<bool> ended{false};
            scan.OnTerminate = [&](TShareFolderScan&) { ended = true; };
            const auto t0 = Clock::now();
            scan.Start();
            while (!ended)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ours.push_back(Ms(Clock::now() - t0));
            added = scan.Added();
            total = scan.Total();
        };
        const auto runTheirs = [&] { theirs.push_back(TimeProgram({"find", tree.string(), "-type", "f"})); };
        if (round % 2 == 0) {
            runOurs();
            runTheirs();
        } else {
            runTheirs();
            runOurs();
        }
    }
    std::printf("rounds: %d, %d files, %lld counted, %lld media files added (medians)\n", rounds, files,
                static_cast<long long>(total), static_cast<long long>(added));
    std::printf("folder scan   %9.1f ms\n", Median(ours));
    std::printf("find -type f  %9.1f ms\n", Median(theirs));
    std::printf("time ratio    %9.2f x find (goal <= 2)\n", Median(ours) / Median(theirs));
    return 0;
}
