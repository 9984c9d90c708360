// The conversion of a previous version's data folder at start-up: a history of 10 000 and of 100 000
// XML records (half finished downloads, half deleted tasks) with 1000 XML task indexes. Reports the
// median time of the history's conversion and of the whole run for each size, run alternately, and the
// growth from the smaller history to the larger (goal: linear, the larger within 1.2 x of ten times the
// smaller).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/legacy/LoadDBConvert.h"
#include "support/LegacyData.h"
#include "support/TestEnv.h"

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct TTimes {
    double History = 0;
    double Whole = 0;
};

// One conversion of a fresh folder; only the conversion is timed.
TTimes convertOnce(int records, int indexes) {
    test::TempFolder dir;
    const std::string data = dir.path().string();
    test::WriteLegacyFolder(data, 0, records / 2, records / 2, indexes);
    TLoadDBConversion conversion{TOldDataPaths(data)};
    conversion.LoadTaskHis = true;
    conversion.LoadDownHis = true;
    Clock::time_point historyEnd;
    conversion.OnProgress = [&](const std::string& status, int) {
        if (status == kStatusTaskIndexes && historyEnd == Clock::time_point{}) historyEnd = Clock::now();
    };
    const auto t0 = Clock::now();
    const TConvertReport report = conversion.Run();
    const auto t1 = Clock::now();
    if (report.DownRecords + report.DeletedRecords != records || report.TaskIndexes != indexes) {
        std::fprintf(stderr, "conversion incomplete: %d + %d records, %d indexes\n", report.DownRecords,
                     report.DeletedRecords, report.TaskIndexes);
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(historyEnd - t0).count(),
            std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int small = 10000, large = 100000, indexes = 1000;
    std::vector<double> smallHistory, largeHistory, smallWhole, largeWhole;
    for (int r = 0; r < rounds; ++r) {
        // Alternately first, so neither size always meets a warm or a cold cache.
        for (int k = 0; k < 2; ++k) {
            const bool doSmall = (r + k) % 2 == 0;
            const TTimes t = convertOnce(doSmall ? small : large, indexes);
            (doSmall ? smallHistory : largeHistory).push_back(t.History);
            (doSmall ? smallWhole : largeWhole).push_back(t.Whole);
        }
    }
    const double hs = median(smallHistory), hl = median(largeHistory);
    std::printf("history %6d records + %d indexes: history %8.1f ms, whole run %8.1f ms (median of %d)\n",
                small, indexes, hs, median(smallWhole), rounds);
    std::printf("history %6d records + %d indexes: history %8.1f ms, whole run %8.1f ms (median of %d)\n",
                large, indexes, hl, median(largeWhole), rounds);
    const double growth = hl / (10 * hs);
    std::printf("history growth: %.2f x of ten times the smaller run (goal: at most 1.20) %s\n", growth,
                growth <= 1.2 ? "met" : "NOT met");
    return 0;
}
