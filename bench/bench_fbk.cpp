// Caskel's backup of 70 000 shortcuts (70 folders of 1000 .url files): export (collect the files and
// write the .fbk) and import (read, check and write every .url under a free name into an empty
// root), side by side with tar packing and unpacking the same tree; and the archive's encoding and
// decoding alone, in memory. Medians of three runs; the two tools alternate which goes first.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FavoriteBackup.h"
#include "FbkArchive.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 70, kPerFolder = 1000, kRuns = 3;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double runProgram(const std::vector<std::string>& args) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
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

int main() {
    // The process id in the folder name keeps two benchmarks running at once from sharing one
    // tree.
    fs::path base = fs::temp_directory_path() / ("bench-caskel-" + std::to_string(::getpid()));
    fs::path fav = base / "Favorites";
    for (int d = 0; d < kFolders; ++d) {
        // Folder and file names use non-ASCII text, so both tools handle multibyte paths. All of
        // this setup happens before any timing starts.
        fs::path dir = fav / ("站点" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kPerFolder; ++f) {
            std::string url = "http://site" + std::to_string(d) + ".example/page/" + std::to_string(f);
            std::string text = caskel::ShortcutFileText(url);
            std::string name = (dir / ("链接 " + std::to_string(f) + ".url")).string();
            // The files are written with plain open and write calls. None of this counts toward
            // the export or import figures.
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)::write(fd, text.data(), text.size());
            ::close(fd);
        }
    }
    // Both outputs are overwritten on every run, so the import phase always reads what that same
    // run's export produced.
    std::string backup = (base / "b.fbk").string(), tarball = (base / "b.tar").string();
    std::vector<double> exportOurs, exportTar, importOurs, importTar;
    // Each run times one export and then one import for both tools. The import sides read the .fbk
    // and the tarball written a moment earlier.
    for (int run = 0; run < kRuns; ++run) {
        auto mineOut = [&] {
            auto start = Clock::now();
            caskel::TBackupResult r =
                caskel::CFavoriteBackup(fav.string(), backup, caskel::CFavoriteBackup::Export).Run();
            exportOurs.push_back(ms(Clock::now() - start));
            // The export counts as good only if it reports every one of the 70 000 shortcuts.
            // Otherwise its error text is printed, but the time is still kept.
            if (!r.ok || r.count != size_t(kFolders * kPerFolder))
                std::printf("export: %s\n", r.error.c_str());
        };
        auto tarOut = [&] {
            exportTar.push_back(runProgram({"tar", "-cf", tarball, "-C", fav.string(), "."}));
        };
        // Even runs time the backup first and odd runs time tar first, so neither tool always gets
        // the warmer page cache.
        if (run % 2 == 0) {
            mineOut();
            tarOut();
        } else {
            tarOut();
            mineOut();
        }
        // Both targets are deleted and recreated before each import, so every run writes into an
        // empty root with no names left over from an earlier run.
        fs::path into = base / "into", untar = base / "untar";
        fs::remove_all(into);
        fs::remove_all(untar);
        fs::create_directories(into);
        fs::create_directories(untar);
        auto mineIn = [&] {
            auto start = Clock::now();
            caskel::TBackupResult r =
                caskel::CFavoriteBackup(into.string(), backup, caskel::CFavoriteBackup::Import).Run();
            importOurs.push_back(ms(Clock::now() - start));
            // A run is reported when it returns an error or when any shortcut failed; the failure
            // count is printed with it.
            if (!r.ok || r.failed != 0) std::printf("import: %s %zu\n", r.error.c_str(), r.failed);
        };
        auto tarIn = [&] { importTar.push_back(runProgram({"tar", "-xf", tarball, "-C", untar.string()})); };
        if (run % 2 == 0) {
            mineIn();
            tarIn();
        } else {
            tarIn();
            mineIn();
        }
    }
    // The reported size is that of the .fbk left by the last run's export.
    std::printf("shortcuts: %d, .fbk %ju bytes\n", kFolders * kPerFolder,
                static_cast<uintmax_t>(fs::file_size(backup)));
    std::fflush(stdout);
    std::printf("export: Caskel %.1f ms, tar -c %.1f ms, ratio %.2f\n", median(exportOurs), median(exportTar),
                median(exportOurs) / median(exportTar));
    std::printf("import: Caskel %.1f ms, tar -x %.1f ms, ratio %.2f\n", median(importOurs), median(importTar),
                median(importOurs) / median(importTar));

    // The archive is decoded once, outside any timing, to get the list that the in-memory store
    // phase encodes.
    std::vector<caskel::CInetShortcut> list;
    std::string error;
    std::ifstream in(backup, std::ios::binary);
    caskel::LoadShortcuts(std::string(std::istreambuf_iterator<char>(in), {}), list, error);
    std::vector<double> store, load;
    std::string bytes;
    // Each run encodes the whole list and then decodes its own output, so load always checks bytes
    // that the same run produced.
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        bytes = caskel::StoreShortcuts(list);
        store.push_back(ms(Clock::now() - start));
        std::vector<caskel::CInetShortcut> back;
        start = Clock::now();
        caskel::LoadShortcuts(bytes, back, error);
        load.push_back(ms(Clock::now() - start));
    }
    std::printf("in memory: store %.1f ms, load and check %.1f ms\n", median(store), median(load));
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
