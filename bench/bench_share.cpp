// The share list and the share manager, side by side in one run (the order alternates each round;
// medians of the rounds):
// - store: loading and saving a list of 50 000 records against reading the same bytes with one read and
//   writing them with one write (to a temporary file, fsynced and renamed, as the list does); 50 000
//   adds against appending the same records to a plain vector;
// - lock: the longest wait to take the share list's lock (so the longest hold) while the report pass,
//   the hashing pass's search and the revalidation walk 50 000 records of real files, and the latency
//   of LocateFile meanwhile (p50, p99, max);
// - hashing: a task downloading a file from a local nginx while the share manager hashes a folder,
//   against the same download alone.
// Usage: bench_share [rounds, default 5] [folder for the files, default /tmp] [download MiB, default 512]
//                    [hashed folder MiB, default 256]
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ByteOrder.h"
#include "common/DBFileManagerClass.h"
#include "common/UDPClientClass.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "service/shares/ShareFileManagerClass.h"
#include "service/task/DownTask.h"
#include "support/TestServers.h"
#include "tests/service/DownTaskHarness.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRecords = 50000;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// Runs the jobs in an order rotated by the round, so none always goes first.
void alternate(int round, std::vector<std::function<void()>> jobs) {
    std::rotate(jobs.begin(), jobs.begin() + (round % int(jobs.size())), jobs.end());
    for (auto& job : jobs)
        job();
}

TSHA1Digest hashOf(int i) {
    TSHA1Digest d{};
    std::memcpy(d.data(), &i, sizeof i);
    d[19] = 0x5A;
    return d;
}

TShareFileInfo recordOf(const std::string& path, int i) {
    TShareFileInfo info;
    info.Path = path;
    info.FileSize = 1000 + i;
    info.Hash = hashOf(i);
    info.OwnerCount = 1;
    info.TimeStamp = 46000;
    info.ShareFileStatus = sfsOK;
    return info;
}

std::string readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n != st.st_size) bytes.clear();
    return bytes;
}

void benchStore(const std::string& folder, int rounds) {
    const std::string list = folder + "/UserData.db", plain = folder + "/plain.db";
    std::vector<std::string> paths;
    for (int i = 0; i < kRecords; ++i)
        paths.push_back("/home/user/Shared/folder " + std::to_string(i % 97) + "/file " + std::to_string(i) +
                        ".bin");
    {
        TDBFileServer seed(list);
        for (int i = 0; i < kRecords; ++i)
            seed.AddFileInfo(recordOf(paths[size_t(i)], i), false);
    }
    const std::string image = readWhole(list);
    std::vector<double> load, loadPlain, save, savePlain, adds, addsPlain;
    for (int r = 0; r < rounds; ++r) {
        alternate(r, {
                         [&] {
                             const auto t = Clock::now();
                             TDBFileServer table(list);
                             load.push_back(msSince(t));
                             if (table.Count() != kRecords) std::printf("  (load lost records)\n");
                             const auto s = Clock::now();
                             table.SaveToFile(true);
                             save.push_back(msSince(s));
                         },
                         [&] {
                             const auto t = Clock::now();
                             const std::string bytes = readWhole(list);
                             loadPlain.push_back(msSince(t));
                             const auto s = Clock::now();
                             ReplaceFileAtomically(plain, bytes, 0600);
                             savePlain.push_back(msSince(s));
                         },
                     });
        alternate(
            r, {
                   [&] {
                       fs::remove(folder + "/adds.db");
                       TDBFileServer table(folder + "/adds.db");
                       const auto t = Clock::now();
                       for (int i = 0; i < kRecords; ++i)
                           table.AddFileInfo(recordOf(paths[size_t(i)], i), false);
                       adds.push_back(msSince(t));
                       table.Clear();  // not saved: only the adds are timed
                   },
                   [&] {
                       std::vector<std::unique_ptr<TShareFileInfo>> table;
                       const auto t = Clock::now();
                       for (int i = 0; i < kRecords; ++i)
                           table.push_back(std::make_unique<TShareFileInfo>(recordOf(paths[size_t(i)], i)));
                       addsPlain.push_back(msSince(t));
                   },
               });
    }
    std::printf("store: %d records (%.1f MB), %d rounds, medians\n", kRecords, double(image.size()) / 1e6,
                rounds);
    std::printf("  load  %8.2f ms   one read            %8.2f ms   ratio %.1f\n", median(load),
                median(loadPlain), median(load) / median(loadPlain));
    std::printf("  save  %8.2f ms   one write+fsync+mv  %8.2f ms   ratio %.1f\n", median(save),
                median(savePlain), median(save) / median(savePlain));
    std::printf("  adds  %8.2f ms   vector push_back    %8.2f ms   ratio %.1f\n", median(adds),
                median(addsPlain), median(adds) / median(addsPlain));
    fs::remove(list);
    fs::remove(plain);
    fs::remove(folder + "/adds.db");
}

// A session that is online with two share servers; what it would send is only counted.
class TCountingHost : public TShareFilesHost {
public:
    bool Online() override { return true; }
    uint32_t UserId() override { return 7; }
    uint32_t SessionValue() override { return 1; }
    double ServerTime() override { return 46000.1; }
    int32_t ShareServerCount() override { return 2; }
    bool ShareServer(int32_t number, uint32_t& ip, uint16_t& port) override {
        ip = htonl(0x7F000001);
        port = static_cast<uint16_t>(40000 + number % 2);
        return true;
    }
    bool SendToServer(uint32_t ip, uint16_t port, const uint8_t* body, int32_t) override {
        ++Sent;
        std::lock_guard guard(lock);
        Batches.push_back({ip, port, static_cast<uint32_t>(GetLE(body + 8, 4))});
        return true;
    }
    struct TBatch {
        uint32_t Ip;
        uint16_t Port;
        uint32_t Id;
    };
    std::atomic<int> Sent{0};
    std::mutex lock;
    std::vector<TBatch> Batches;  // what went out, to answer
};

struct THolds {
    double longestWaitMs = 0;
    std::vector<double> locateUs;
};

// Runs a pass while one thread takes and leaves the list's lock in a loop (its longest wait is the
// longest hold) and another looks content hashes up.
THolds measureHolds(TShareFilesManager& m, const std::function<void()>& pass) {
    std::atomic<bool> done{false};
    THolds holds;
    std::thread prober([&] {
        while (!done.load()) {
            const auto t = Clock::now();
            m.List().Lock(true);
            const double waited = msSince(t);
            m.List().Lock(false);
            holds.longestWaitMs = std::max(holds.longestWaitMs, waited);
            // A probe every 100 us: a hold longer than that is met; the pass is not starved.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread looker([&] {
        std::mt19937 random(1);
        std::string path;
        int64_t size = 0;
        while (!done.load()) {
            const auto t = Clock::now();
            m.LocateFile(hashOf(static_cast<int>(random() % kRecords)), path, size);
            holds.locateUs.push_back(msSince(t) * 1000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    pass();
    done = true;
    prober.join();
    looker.join();
    return holds;
}

void setAll(TShareFilesManager& m, uint8_t status) {
    m.List().Lock(true);
    for (int i = 0; i < m.List().Count(); ++i)
        m.List().GetItem(i)->ShareFileStatus = status;
    m.List().Lock(false);
}

void benchLock(const std::string& folder, int rounds) {
    const std::string files = folder + "/bench_share-files";
    fs::create_directories(files);
    const std::string db = folder + "/bench_share-UserData.db";
    fs::remove(db);
    // Written as one image: the adds are timed elsewhere.
    std::string image(reinterpret_cast<const char*>(kShareListHeader), 4);
    uint8_t bytes[kShareFileInfoSize];
    for (int i = 0; i < kRecords; ++i) {
        const std::string path = files + "/f" + std::to_string(i) + ".bin";
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        TShareFileInfo info = recordOf(path, i);
        struct stat st {};
        stat(path.c_str(), &st);
        TDateTime when = 0;
        UnixTimeToLocalDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), when);
        info.LastWriteTime = when;
        EncodeShareFileInfo(info, bytes);
        image.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    ReplaceFileAtomically(db, image, 0600);
    TCountingHost host;
    TShareFilesOptions options;
    options.CycleIntervalMs = 3600000;
    TShareFilesManager m(host, db, nullptr, options);
    // The worker's first cycle runs and then it idles for the hour: the passes below run on this thread
    // and pass the open gate.
    m.SetEnabled(true);
    while (m.Cycles() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct TPass {
        TPass(const char* n, std::function<void()> p, std::function<void()> r)
            : name(n), prepare(std::move(p)), run(std::move(r)) {}
        const char* name;
        std::function<void()> prepare, run;
        std::vector<double> longest, p50, p99, worst, ms;
    };
    std::vector<TPass> passes;
    passes.emplace_back(
        "report pass, all to report", [&] { setAll(m, sfsUpServer); }, [&] { m.ReportPass(); });
    passes.emplace_back(
        "report pass, none due", [&] { setAll(m, sfsOK); }, [&] { m.ReportPass(); });
    passes.emplace_back(
        "hashing pass, none to hash", [&] { setAll(m, sfsOK); }, [&] { m.HashPass(); });
    passes.emplace_back(
        "revalidation", [] {}, [&] { m.Revalidate(); });
    // Accepted answers (14) to 20 batches of 60: each settles its records and saves the whole list.
    passes.emplace_back(
        "20 answers of 60",
        [&] {
            setAll(m, sfsUpServer);
            {
                std::lock_guard guard(host.lock);
                host.Batches.clear();
            }
            m.ReportPass();
        },
        [&] {
            std::vector<TCountingHost::TBatch> batches;
            {
                std::lock_guard guard(host.lock);
                batches = host.Batches;
            }
            // The first batches hold the records nearest the table's end; these come from the middle.
            const size_t first = batches.size() / 2;
            for (size_t b = first; b < batches.size() && b < first + 20; ++b) {
                uint8_t body[9 + 4 * 60] = {};
                PutLE(body, CMD_SHARE_REPORT_REPLY, 2);
                PutLE(body + 4, batches[b].Id, 4);
                body[8] = 1;
                TRecvData data;
                data.Body = body;
                data.BodyLength = sizeof body;
                data.PeerIP = batches[b].Ip;
                data.PeerPort = batches[b].Port;
                m.HandleReportReply(data);
            }
        });
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::function<void()>> jobs;
        for (TPass& pass : passes)
            jobs.push_back([&] {
                // The pass only: the statuses are set before the clock starts.
                pass.prepare();
                const auto t = Clock::now();
                THolds holds = measureHolds(m, pass.run);
                pass.ms.push_back(msSince(t));
                pass.longest.push_back(holds.longestWaitMs);
                pass.p50.push_back(percentile(holds.locateUs, 0.5));
                pass.p99.push_back(percentile(holds.locateUs, 0.99));
                pass.worst.push_back(percentile(holds.locateUs, 1.0));
            });
        alternate(r, jobs);
    }
    std::printf("lock: %d records of real files, %d rounds, medians (%d datagrams counted)\n", kRecords,
                rounds, host.Sent.load());
    for (TPass& pass : passes)
        std::printf(
            "  %-28s pass %8.1f ms  longest hold %8.2f ms  LocateFile p50 %7.1f us p99 %8.1f us max "
            "%8.1f "
            "us\n",
            pass.name, median(pass.ms), median(pass.longest), median(pass.p50), median(pass.p99),
            median(pass.worst));
    if (m.List().Count() != kRecords) std::printf("  (records lost: %d left)\n", m.List().Count());
    fs::remove_all(files);
    fs::remove(db);
}

// The test host with the real range workers (the harness's own hands data in itself).
class TRealWorkersHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override {
        return TDownTaskHost::NewServerWorker(task, source);
    }
};

// One task fetching url into folder; its wall time in seconds, or 0 when it failed.
double download(const std::string& url, int64_t size, const std::string& folder) {
    const std::string name = "bench_share-" + std::to_string(getpid()) + ".bin";
    const std::string list = folder + "/bench_share-" + std::to_string(getpid()) + ".lst";
    fs::remove(folder + "/" + name);
    TRealWorkersHost host(list);
    host.Running = 1;
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 1;
    p.CheckFile = 1;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = url;
    const auto start = Clock::now();
    bool ok = false;
    {
        auto task = TDownTask::Create(host, "", p);
        if (!task || !task->CreateFiles()) return 0;
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = url;
        info.Resume = 1;
        info.Origin = 1;
        task->AddSourceInfo(info, true);
        auto lastRefill = Clock::now();
        while (host.Finished().empty() && task->State() != tsFailed) {
            task->ManageSources();
            if (Clock::now() - lastRefill > std::chrono::seconds(1)) {
                task->RefillBudgets();
                lastRefill = Clock::now();
            }
            host.WaitFinished(1, 100);
        }
        task->WaitForFinish();
        ok = task->State() == tsFinished;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(folder + "/" + name);
    fs::remove(folder + "/_tmp_" + name);  // left by a failed run
    fs::remove(p.IndexFileName);
    fs::remove(list);
    return ok ? wall : 0;
}

// The name of the i-th file of the hashed folder.
std::string sharedName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%d.bin", i);
    return name;
}

void benchHashing(const std::string& folder, int rounds, int64_t downloadSize, int64_t hashedSize) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "big.bin", uint64_t(downloadSize));
    const std::string url = nginx.Url("/files/big.bin");
    const std::string shared = folder + "/bench_share-shared";
    fs::create_directories(shared);
    constexpr int kSharedFiles = 64;
    for (int i = 0; i < kSharedFiles; ++i)
        test::WritePatternFile(fs::path(shared) / sharedName(i), uint64_t(hashedSize / kSharedFiles));
    std::vector<double> alone, hashing;
    int64_t hashedDuring = 0;
    for (int r = 0; r < rounds; ++r) {
        alternate(r, {
                         [&] { alone.push_back(download(url, downloadSize, folder)); },
                         [&] {
                             const std::string db = folder + "/bench_share-hash.db";
                             fs::remove(db);
                             TCountingHost host;
                             TShareFilesManager m(host, db, nullptr);
                             for (int i = 0; i < kSharedFiles; ++i)
                                 m.AddFile(shared + "/" + sharedName(i), "", 0);
                             m.SetEnabled(true);
                             hashing.push_back(download(url, downloadSize, folder));
                             // Files whose hash was done while the download ran.
                             m.List().Lock(true);
                             for (int i = 0; i < m.List().Count(); ++i)
                                 if (!SHA1DigestIsZero(m.List().GetItem(i)->Hash))
                                     hashedDuring += m.List().GetItem(i)->FileSize;
                             m.List().Lock(false);
                             fs::remove(db);
                         },
                     });
    }
    const double a = median(alone), h = median(hashing);
    const double mib = double(downloadSize) / 1048576.0;
    std::printf(
        "hashing: %.0f MiB from nginx while the share manager hashes %d files of %.0f MiB, %d rounds,"
        " medians\n",
        mib, kSharedFiles, double(hashedSize) / kSharedFiles / 1048576.0, rounds);
    std::printf("  download alone          %7.2f s  %7.1f MiB/s\n", a, a > 0 ? mib / a : 0);
    std::printf(
        "  download while hashing  %7.2f s  %7.1f MiB/s   ratio %.2f   (%.0f MiB hashed meanwhile, all "
        "rounds)\n",
        h, h > 0 ? mib / h : 0, a > 0 ? h / a : 0, double(hashedDuring) / 1048576.0);
    fs::remove_all(shared);
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) {
    using namespace sorrel;
    const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 5, 1);
    // Everything the run writes goes into a folder of its own, removed at the end.
    std::string folder = std::string(argc > 2 ? argv[2] : "/tmp") + "/bench_share-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    const int64_t downloadSize = int64_t(argc > 3 ? std::atoll(argv[3]) : 512) << 20;
    const int64_t hashedSize = int64_t(argc > 4 ? std::atoll(argv[4]) : 256) << 20;
    const char* only = std::getenv("BENCH_SHARE_ONLY");  // store, lock or hashing
    auto wanted = [&](const char* part) { return only == nullptr || std::strcmp(only, part) == 0; };
    if (wanted("store")) benchStore(folder, rounds);
    if (wanted("lock")) benchLock(folder, rounds);
    if (wanted("hashing")) benchHashing(folder, rounds, downloadSize, hashedSize);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
