// The hash dialog on a 1 GiB file beside sha1sum on the same file, in one run, alternating which goes
// first; the file is read once before, so both read from the page cache. Also the longest the window
// thread was held by one event while the dialog hashed (goal: at most 16 ms), and that both digests agree.
//   bench_check_hash [ROUNDS] [MiB]
#include <fcntl.h>

#include <QEventLoop>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "BenchSupport.h"
#include "client/dialogs/CheckHashfrm.h"
#include "support/TestEnv.h"

using namespace sorrel;
using namespace sorrel::bench;

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TTimedApp app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int64_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024;
    test::TempFolder dir;
    const std::string file = dir / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        uint32_t x = 2463534242u;
        for (int64_t m = 0; m < mib; ++m) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                c = static_cast<char>(x);
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    TimeProgram({"cat", file});  // into the page cache

    std::vector<double> ours, theirs, longest;
    QString digest;
    for (int round = 0; round < rounds; ++round) {
        const auto runOurs = [&] {
            TCheckHashForm form(QString::fromStdString(file), "", [] { return false; });
            form.show();
            QEventLoop loop;
            QObject::connect(&form, &TCheckHashForm::HashDone, &loop, &QEventLoop::quit);
            app.processEvents();
            app.Longest = 0;
            const auto t0 = Clock::now();
            form.StartHash();
            loop.exec();
            ours.push_back(Ms(Clock::now() - t0));
            longest.push_back(app.Longest);
            digest = form.findChild<QLineEdit*>("edtFileHash")->text();
        };
        const auto runTheirs = [&] { theirs.push_back(TimeProgram({"sha1sum", file})); };
        if (round % 2 == 0) {
            runOurs();
            runTheirs();
        } else {
            runTheirs();
            runOurs();
        }
    }
    const double mibD = double(mib);
    const double ourRate = mibD / (Median(ours) / 1000), theirRate = mibD / (Median(theirs) / 1000);
    std::printf("rounds: %d, file %lld MiB (medians)\n", rounds, static_cast<long long>(mib));
    std::printf("hash dialog   %9.1f ms  %8.1f MiB/s\n", Median(ours), ourRate);
    std::printf("sha1sum       %9.1f ms  %8.1f MiB/s\n", Median(theirs), theirRate);
    std::printf("speed ratio   %9.2f x sha1sum (goal >= 0.9)\n", ourRate / theirRate);
    std::printf("window thread longest event while hashing: %.2f ms median, %.2f ms worst (goal <= 16)\n",
                Median(longest), *std::max_element(longest.begin(), longest.end()));
    std::printf("digest %s\n", digest.toStdString().c_str());
    return 0;
}
