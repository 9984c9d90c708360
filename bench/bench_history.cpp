// History database: 10 000 upserts and a full read through TDBManager, side by side in one run with the
// sqlite3 command line running the same statements in one transaction. Rounds alternate which goes
// first; medians are reported.
// Usage: bench_history [rows, default 10000] [rounds, default 5] [folder, default the temp folder]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/DBManagerUnit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the callable once and returns its wall time in seconds as a double.
double seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone. With the default 5
// rounds it returns index 2, the middle value. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Gives each row its own file name, for example i = 7 gives .../file-7.bin, and both tools use the
// same names.
std::string name(int i) {
    return "/home/user/Downloads/file-" + std::to_string(i) + ".bin";
}

// Deletes any earlier database so every round starts from a new file. A negative return from
// SaveDownHistory aborts the whole program instead of recording a time.
void ours(const std::string& path, int rows, double& upserts, double& read) {
    fs::remove(path);
    sorrel::TDBManager db(path);
    const sorrel::TDateTime now = sorrel::Now();
    upserts = seconds([&] {
        for (int i = 0; i < rows; ++i) {
            if (db.SaveDownHistory(1, name(i), 1000000 + i, "0123456789ABCDEF0123456789ABCDEF01234567", now,
                                   now, "http://127.0.0.1/" + std::to_string(i), "", 1000, 0) < 0) {
                std::abort();
            }
        }
    });
    // The read time covers running the query and building the table. It aborts if the row count
    // differs from the number of rows saved, which ties the read to the upsert phase.
    read = seconds([&] {
        auto table = db.OpenQuery("Select * From DownFileHis");
        if (!table || table->Count() != rows) std::abort();
    });
}

// The sqlite3 program reads a script: the same look-up and insert per row, inside one transaction.
void cli(const std::string& folder, const std::string& path, int rows, double& upserts, double& read) {
    // Building and dropping a TDBManager on the new path creates the schema, so the script finds
    // DownFileHis. This step is outside the timing.
    fs::remove(path);
    { sorrel::TDBManager create(path); }
    const std::string script = folder + "/history.sql";
    {
        std::ofstream out(script);
        out << "BEGIN;\n";
        for (int i = 0; i < rows; ++i) {
            // For each row the script does a look-up by name, the insert, and the same look-up
            // again, all between a single BEGIN and COMMIT.
            out << "Select ID From DownFileHis Where FileName = '" << name(i) << "';\n"
                << "INSERT INTO DownFileHis(ResType, FileName, FileSize, FileHash,SourceUrl, RefererUrl, "
                   "CreateTime, FinishTime, AvgSpeed, DownType) Values(1, '"
                << name(i) << "', " << 1000000 + i
                << ", '0123456789ABCDEF0123456789ABCDEF01234567', 'http://127.0.0.1/" << i
                << "', '', '2026-12-13 10:00:00', '2026-12-13 10:00:00', 1000, 0);\n"
                << "Select ID From DownFileHis Where FileName = '" << name(i) << "';\n";
        }
        out << "COMMIT;\n";
    }
    // The child replaces stdin with the script and stdout with /dev/null, so printing results
    // costs no terminal time. If a redirect or the exec fails, the child exits with 127, and the
    // parent reports that as a failure and ends the benchmark.
    auto run = [&](const std::string& input) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!freopen(input.c_str(), "r", stdin) || !freopen("/dev/null", "w", stdout)) _exit(127);
            execlp("sqlite3", "sqlite3", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "sqlite3 failed (is the sqlite3 package installed?)\n");
            std::exit(1);
        }
    };
    // The upsert figure includes the fork, starting sqlite3, and running the whole script.
    upserts = seconds([&] { run(script); });
    const std::string query = folder + "/read.sql";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // run reads it.
    std::ofstream(query) << "Select * From DownFileHis;\n";
    read = seconds([&] { run(query); });
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are positional: the row count, then the round count, then the folder for the work
    // directory.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string folder = argc > 3 ? argv[3] : fs::temp_directory_path().string();
    // The process id keeps concurrent benchmarks in separate work folders.
    const std::string work = folder + "/bench-history-" + std::to_string(getpid());
    fs::create_directories(work);
    std::vector<double> ourUpserts, ourRead, cliUpserts, cliRead;
    for (int r = 0; r < rounds; ++r) {
        double u = 0, rd = 0, cu = 0, cr = 0;
        // Even rounds run TDBManager first and odd rounds run the shell first, so neither side
        // always gets the warmer cache.
        if (r % 2 == 0) {
            ours(work + "/ours.db", rows, u, rd);
            cli(work, work + "/cli.db", rows, cu, cr);
        } else {
            cli(work, work + "/cli.db", rows, cu, cr);
            ours(work + "/ours.db", rows, u, rd);
        }
        // The comma operator stores all four samples of this round in one statement.
        ourUpserts.push_back(u), ourRead.push_back(rd), cliUpserts.push_back(cu), cliRead.push_back(cr);
    }
    fs::remove_all(work);
    const double u = median(ourUpserts), cu = median(cliUpserts), rd = median(ourRead), cr = median(cliRead);
    std::printf("%d rows, %d rounds, medians\n", rows, rounds);
    // The per-row figure divides seconds by rows and scales to microseconds; for example 2.5 s
    // over 10 000 rows is 250 us/row. A ratio above 1 means TDBManager took longer.
    std::printf("upserts   TDBManager (one transaction each) %8.3f s  %8.1f us/row\n", u, u / rows * 1e6);
    std::printf("upserts   sqlite3 CLI (one transaction)    %8.3f s  %8.1f us/row  ratio %.2f\n", cu,
                cu / rows * 1e6, u / cu);
    std::printf("full read TDBManager                       %8.3f s\n", rd);
    std::printf("full read sqlite3 CLI                      %8.3f s  ratio %.2f\n", cr, rd / cr);
}
