// The whole service as a user meets it: SorrelSrv started as a process, driven through the client's
// command module on loopback, with nginx serving the files.
//   latency  p50/p99 of commands 205, 206, 212 and 213 with 101 tasks listed and 5 downloads running
//   stop     command 302 to process exit with 5 downloads running
//   idle     wake-ups a minute (voluntary and involuntary context switches of all its threads), CPU
//            time and resident memory of an idle service, with no task and with 20 paused ones, beside
//            aria2c --enable-rpc (RPC on loopback) holding as many paused downloads; the order rotates
//            each round and the medians are reported
//   e2e      one large download over HTTP and over FTP through the service beside curl, wget2,
//            aria2c -x5 and openssl sha1 of the file, quiet and with a CPU hog on every core: wall, CPU
//            seconds, peak resident memory and hand-offs per MiB (voluntary context switches of all
//            threads: each is a thread going to sleep to be woken by another or by the kernel), medians
//            and min-max, every file's SHA-1 checked, the order rotating each round; the service's
//            hand-offs also by thread; wget2 also with an fdatasync of its file after it (the service
//            has each download on the disk before it reports it done), curl so for FTP; then the
//            ratios as the table
// Usage: bench_service [idle seconds, default 60] [e2e MiB, default 1024] [e2e rounds, default 3]
//                      [idle | e2e | e2e-services] (a fourth argument runs that part alone;
//                      e2e-services times only the service builds, for a before/after with more rounds)
// SORREL_BENCH_BASELINE=<another SorrelSrv build> measures that program beside this build's in the same
// run (stop, idle and e2e), for before/after figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCpu.h"
#include "bench/SideBySide.h"
#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

using namespace sorrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The resident set of a process in KiB.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// A sparse file nginx serves: reads as zeros, costs no disk.
void sparseFile(const fs::path& file, uint64_t size) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
}

struct Program {
    std::string name, path;
};

std::vector<Program> programs() {
    std::vector<Program> list{{"SorrelSrv", SORREL_SRV}};
    if (const char* baseline = std::getenv("SORREL_BENCH_BASELINE"); baseline && *baseline)
        list.push_back({"baseline", baseline});
    return list;
}

void latencyAndStop(const Program& program) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    for (int i = 0; i < 5; ++i)
        sparseFile(nginx.www() / ("run" + std::to_string(i) + ".bin"), 4ull << 30);
    for (int i = 0; i < 96; ++i)
        sparseFile(nginx.www() / ("wait" + std::to_string(i) + ".bin"), 1 << 20);
    test::ServiceProcess service(root.path(), {}, program.path);
    if (!service.WaitRunning()) {
        std::printf("service did not start: %s\n", service.LogText().c_str());
        return;
    }
    auto dm = test::ConnectClient(service);
    std::vector<uint32_t> running;
    for (int i = 0; i < 5; ++i) {
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/slow/run" + std::to_string(i) + ".bin");
        int32_t handle = 0;
        dm->AddDownTask(p, false, false, &handle);
        if (handle > 0) running.push_back(uint32_t(handle));
    }
    for (int i = 0; i < 96; ++i) {
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/slow/wait" + std::to_string(i) + ".bin");
        dm->AddDownTask(p, false, false, nullptr);
    }
    test::PollUntil(
        [&] {
            int downloading = 0;
            for (uint32_t h : running)
                downloading += test::TaskTextValue(dm->GetTaskInfo(h), "DownStatus") == "下载";
            return downloading == 5;
        },
        30s);
    std::printf("tasks listed %d, running %d\n", dm->GetTaskCount(), dm->GetRunningCount());

    std::vector<double> t205, t206, t212, t213;
    auto timed = [](std::vector<double>& into, auto&& call) {
        const auto start = Clock::now();
        call();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    for (int round = 0; round < 500; ++round) {
        const uint32_t h = running[size_t(round) % running.size()];
        timed(t205, [&] { dm->GetTaskInfo(h); });
        timed(t206, [&] { dm->GetTaskInfoByIndex(round % 101); });
        timed(t212, [&] { dm->GetSourceInfo(h, -1); });
        timed(t213, [&] { dm->GetBlockStates(h); });
    }
    for (auto& [name, v] : std::vector<std::pair<const char*, std::vector<double>*>>{
             {"205", &t205}, {"206", &t206}, {"212", &t212}, {"213", &t213}})
        std::printf("command %s: p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu calls)\n", name,
                    percentile(*v, 0.5), percentile(*v, 0.99), percentile(*v, 1.0), v->size());

    const auto stopStart = Clock::now();
    dm->StopService();
    int status = 0;
    const bool ended = service.WaitExit(60s, status);
    std::printf("%s stop: 302 to exit %.1f ms with 5 downloads running (%s, status %d)\n",
                program.name.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count(),
                ended ? "ended" : "still running", status);
}

// Context switches of every thread of a process so far: each one is the process going to sleep or
// being put off the CPU, so an idle process's count is its wake-ups.
long threadSwitches(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

struct IdleRun {
    double wakeupsPerMinute = 0, cpuPercent = 0;
    long residentKiB = 0;
    bool ok = false;
};

IdleRun measureIdle(pid_t pid, int seconds) {
    std::this_thread::sleep_for(3s);  // start-up work and the first rounds done
    const double cpuBefore = ProcessCpuSeconds(pid);
    const long switchesBefore = threadSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    IdleRun run;
    run.wakeupsPerMinute = double(threadSwitches(pid) - switchesBefore) * 60.0 / seconds;
    run.cpuPercent = 100.0 * (ProcessCpuSeconds(pid) - cpuBefore) / seconds;
    run.residentKiB = residentKiB(pid);
    run.ok = true;
    return run;
}

// Addresses of a loopback port nothing listens on: paused, they are never fetched.
std::string deadUrl(uint16_t port, int i) {
    return "http://127.0.0.1:" + std::to_string(port) + "/idle" + std::to_string(i) + ".bin";
}

IdleRun idleService(const Program& program, int seconds, int paused) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path(), {}, program.path);
    if (!service.WaitRunning()) return {};
    if (paused > 0) {
        auto dm = test::ConnectClient(service);
        const uint16_t port = test::FreePort();
        for (int i = 0; i < paused; ++i) {
            TDownTaskParam p;
            p.MainUrl = deadUrl(port, i);
            int32_t handle = 0;
            if (dm->AddDownTask(p, false, false, &handle) && handle > 0) dm->StopTask(uint32_t(handle));
        }
        if (!test::PollUntil([&] { return dm->GetTaskCount() == paused && dm->GetRunningCount() == 0; }, 30s))
            return {};
    }
    return measureIdle(service.Pid(), seconds);
}

IdleRun idleAria2(int seconds, int paused) {
    test::TempFolder root;
    const uint16_t rpcPort = test::FreePort();
    const uint16_t deadPort = test::FreePort();
    {
        std::ofstream list(root.path() / "list.txt");
        for (int i = 0; i < paused; ++i)
            list << deadUrl(deadPort, i) << "\n";
    }
    // --pause holds what the list adds; RPC listens on loopback only (no --rpc-listen-all).
    std::vector<std::string> argv{"aria2c",
                                  "--no-conf",
                                  "-q",
                                  "--enable-rpc",
                                  "--rpc-listen-port=" + std::to_string(rpcPort),
                                  "--pause=true",
                                  "-d",
                                  (root.path() / "down").string()};
    if (paused > 0) argv.push_back("--input-file=" + (root.path() / "list.txt").string());
    try {
        test::ChildProcess aria2(argv, root.path() / "aria2.log");
        test::WaitForPort(rpcPort, aria2, root.path() / "aria2.log");
        return measureIdle(aria2.pid(), seconds);
    } catch (const std::exception& e) {
        std::printf("aria2c: %s\n", e.what());
        return {};
    }
}

// Each subject idles in turn, the order rotating each round; medians per subject and load.
void idleBeside(const std::vector<Program>& services, int seconds, int rounds) {
    struct Subject {
        std::string name;
        std::function<IdleRun(int paused)> run;
    };
    std::vector<Subject> subjects;
    for (const Program& p : services)
        subjects.push_back({p.name, [p, seconds](int paused) { return idleService(p, seconds, paused); }});
    subjects.push_back({"aria2c --enable-rpc", [seconds](int paused) { return idleAria2(seconds, paused); }});
    for (const int paused : {0, 20}) {
        std::vector<std::vector<double>> wakeups(subjects.size()), cpu(subjects.size());
        std::vector<long> rss(subjects.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t k = 0; k < subjects.size(); ++k) {
                const size_t s = (k + size_t(round)) % subjects.size();
                const IdleRun r = subjects[s].run(paused);
                if (!r.ok) {
                    std::printf("%s idle with %d paused: did not start\n", subjects[s].name.c_str(), paused);
                    continue;
                }
                wakeups[s].push_back(r.wakeupsPerMinute);
                cpu[s].push_back(r.cpuPercent);
                rss[s] = r.residentKiB;
            }
        const double reference = median(wakeups.back());
        std::printf("idle, %d paused task%s, %d x %d s each (medians, min-max):\n", paused,
                    paused == 1 ? "" : "s", rounds, seconds);
        for (size_t s = 0; s < subjects.size(); ++s) {
            if (wakeups[s].empty()) continue;
            const double w = median(wakeups[s]);
            std::printf(
                "  %-22s %8.1f wake-ups/min (%.1f-%.1f)  %.1f x aria2c   CPU %.3f %% of a core   "
                "resident %ld KiB\n",
                subjects[s].name.c_str(), w, percentile(wakeups[s], 0), percentile(wakeups[s], 1),
                reference > 0 ? w / reference : 0.0, median(cpu[s]), rss[s]);
        }
    }
}

// ---- e2e: one large file through the service beside the tools a person would use instead ----

// The service's peak resident set so far (KiB).
long peakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

struct Outcome {
    bench::TProgramRun run;
    bool sha1Ok = false;
    std::map<std::string, long> sleepsByThread;  // the service's, by thread name
};

// The switches each thread made since `before`, summed by thread name; a thread that started after
// `before` counts whole.
std::map<std::string, long> sleepsSince(const std::map<long, TThreadSleeps>& before,
                                        const std::map<long, TThreadSleeps>& after) {
    std::map<std::string, long> byName;
    for (const auto& [tid, t] : after) {
        const auto it = before.find(tid);
        byName[t.Name] += t.Sleeps - (it == before.end() ? 0 : it->second.Sleeps);
    }
    return byName;
}

// One download through a fresh service; the file it made is checked and removed.
Outcome throughService(const Program& program, const std::string& url, const std::string& sha1) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path(), {}, program.path);
    Outcome o;
    if (!service.WaitRunning()) return o;
    auto dm = test::ConnectClient(service);
    std::map<long, TThreadSleeps> sleepsBefore, sleeps;
    ReadThreadSleeps(service.Pid(), sleepsBefore);
    const double cpuBefore = ProcessCpuSeconds(service.Pid());
    const auto start = Clock::now();
    TDownTaskParam p;
    p.MainUrl = url;
    dm->AddDownTask(p, false, false, nullptr);
    std::string path;
    auto nextSample = Clock::now();
    test::PollUntil(
        [&] {
            // Read often, so threads that end before the download does are counted nearly whole.
            if (Clock::now() >= nextSample) {
                ReadThreadSleeps(service.Pid(), sleeps);
                nextSample = Clock::now() + 10ms;
            }
            for (const TDMEvent& e : dm->TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished) path = e.Text;
            return !path.empty();
        },
        600s);
    if (path.empty()) return o;
    o.run.Wall = std::chrono::duration<double>(Clock::now() - start).count();
    o.run.Cpu = ProcessCpuSeconds(service.Pid()) - cpuBefore;
    o.run.PeakKiB = peakResidentKiB(service.Pid());
    ReadThreadSleeps(service.Pid(), sleeps);
    o.sleepsByThread = sleepsSince(sleepsBefore, sleeps);
    for (const auto& [name, n] : o.sleepsByThread)
        o.run.Sleeps += n;
    o.sha1Ok = bench::FileSha1(path) == sha1;
    fs::remove(path);
    return o;
}

struct Subject {
    std::string name;
    std::function<Outcome()> run;
};

struct Series {
    std::vector<double> wall, cpu, peakMiB, sleepsPerMiB;
    std::map<std::string, std::vector<double>> threadSleepsPerMiB;
    int checked = 0, runs = 0;
};

// Each subject once per round, the order rotating; a failed run is left out of the figures.
std::vector<Series> timeSubjects(const std::vector<Subject>& subjects, int rounds, uint64_t mib) {
    std::vector<Series> series(subjects.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < subjects.size(); ++k) {
            const size_t s = (k + size_t(round)) % subjects.size();
            const Outcome o = subjects[s].run();
            ++series[s].runs;
            if (o.run.Wall < 0) continue;
            series[s].checked += o.sha1Ok;
            series[s].wall.push_back(o.run.Wall);
            series[s].cpu.push_back(o.run.Cpu);
            series[s].peakMiB.push_back(double(o.run.PeakKiB) / 1024);
            series[s].sleepsPerMiB.push_back(double(o.run.Sleeps) / double(mib));
            for (const auto& [name, n] : o.sleepsByThread)
                series[s].threadSleepsPerMiB[name].push_back(double(n) / double(mib));
        }
    return series;
}

void printSeries(const std::vector<Subject>& subjects, const std::vector<Series>& series) {
    for (size_t s = 0; s < subjects.size(); ++s) {
        const bench::TSpread w = bench::Spread(series[s].wall), c = bench::Spread(series[s].cpu),
                             m = bench::Spread(series[s].peakMiB), h = bench::Spread(series[s].sleepsPerMiB);
        std::printf(
            "  %-14s wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f)  peak RSS %6.1f MiB "
            "(%.1f-%.1f)  hand-offs/MiB %7.1f (%.1f-%.1f)  SHA-1 %d/%d\n",
            subjects[s].name.c_str(), w.Median, w.Min, w.Max, c.Median, c.Min, c.Max, m.Median, m.Min, m.Max,
            h.Median, h.Min, h.Max, series[s].checked, series[s].runs);
        if (series[s].threadSleepsPerMiB.empty()) continue;
        std::printf("  %-14s hand-offs/MiB by thread (medians):", "");
        for (const auto& [name, v] : series[s].threadSleepsPerMiB)
            std::printf(" %s %.1f", name.c_str(), bench::Spread(v).Median);
        std::printf("\n");
    }
}

// The file's data made durable, as the service makes each download's before it says it is done;
// seconds taken, or -1.
double syncFile(const fs::path& file) {
    const auto start = Clock::now();
    const TUniqueFd fd(::open(file.c_str(), O_RDONLY));
    if (fd.Get() < 0 || ::fdatasync(fd.Get()) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A program that writes the file at out; checked and removed after. With `durable`, the wall also
// counts an fdatasync of the file once the program is done: the download as the service delivers it.
Subject tool(const std::string& name, std::vector<std::string> argv, const fs::path& out,
             const std::string& sha1, bool durable = false) {
    return {name, [argv, out, sha1, durable] {
                Outcome o;
                fs::remove(out);
                o.run = bench::RunMeasured(argv);
                if (durable && o.run.Wall >= 0) {
                    const double synced = syncFile(out);
                    o.run.Wall = synced < 0 ? -1 : o.run.Wall + synced;
                }
                o.sha1Ok = bench::FileSha1(out.string()) == sha1;
                fs::remove(out);
                return o;
            }};
}

struct Figures {
    std::map<std::string, bench::TSpread> wall, cpu, peak, sleeps;
};

Figures figuresOf(const std::vector<Subject>& subjects, const std::vector<Series>& series) {
    Figures f;
    for (size_t s = 0; s < subjects.size(); ++s) {
        f.wall[subjects[s].name] = bench::Spread(series[s].wall);
        f.cpu[subjects[s].name] = bench::Spread(series[s].cpu);
        f.peak[subjects[s].name] = bench::Spread(series[s].peakMiB);
        f.sleeps[subjects[s].name] = bench::Spread(series[s].sleepsPerMiB);
    }
    return f;
}

// HTTP (nginx) and FTP (vsftpd), each without and with a CPU hog on every core: the service beside
// curl, wget2 (HTTP only: it has no FTP), aria2c -x5 and openssl sha1 of the same file (the second pass
// a person would make to check a download), then the ratios of the table.
void endToEnd(uint64_t mib, int rounds, bool withTools) {
    test::TempFolder root;
    test::NginxServer nginx;
    test::VsftpdServer ftp;
    test::WritePatternFile(nginx.www() / "big.bin", mib << 20);
    fs::create_hard_link(nginx.www() / "big.bin", ftp.root() / "big.bin");
    const std::string served = (nginx.www() / "big.bin").string();
    const std::string sha1 = bench::FileSha1(served);
    const std::string httpUrl = nginx.Url("/files/big.bin");
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + ftp.Path("big.bin");
    const fs::path out = root.path() / "big.bin";
    const std::vector<Program> services = programs();
    std::map<std::string, std::map<std::string, Figures>> all;  // load -> protocol -> figures
    for (const bool hog : {false, true}) {
        const std::string load = hog ? "hog" : "quiet";
        for (const bool http : {true, false}) {
            const std::string url = http ? httpUrl : ftpUrl;
            std::vector<Subject> subjects;
            for (const Program& p : services)
                subjects.push_back({p.name, [p, url, sha1] { return throughService(p, url, sha1); }});
            // Each subject in turn beside the hog (when asked for), then the figures printed.
            auto timeAndPrint = [&] {
                std::vector<Series> series;
                {
                    bench::TCpuHog cpuHog(hog);
                    series = timeSubjects(subjects, rounds, mib);
                }
                std::printf("%lu MiB over %s, %s (%d rounds, medians, min-max):\n", (unsigned long)mib,
                            http ? "HTTP" : "FTP", hog ? "a CPU hog on every core" : "quiet", rounds);
                printSeries(subjects, series);
                return series;
            };
            if (!withTools) {
                timeAndPrint();
                continue;
            }
            subjects.push_back(tool("curl", {"curl", "-s", "-o", out.string(), url}, out, sha1));
            if (!http)
                subjects.push_back(
                    tool("curl + sync", {"curl", "-s", "-o", out.string(), url}, out, sha1, true));
            if (http) subjects.push_back(tool("wget2", {"wget2", "-q", "-O", out.string(), url}, out, sha1));
            if (http)
                subjects.push_back(
                    tool("wget2 + sync", {"wget2", "-q", "-O", out.string(), url}, out, sha1, true));
            subjects.push_back(tool("aria2c -x5",
                                    {"aria2c", "-q", "-x5", "-s5", "--allow-overwrite=true", "-d",
                                     root.path().string(), "-o", "big.bin", url},
                                    out, sha1));
            subjects.push_back({"openssl sha1", [served] {
                                    Outcome o;
                                    o.run = bench::RunMeasured({"openssl", "sha1", served});
                                    o.sha1Ok = true;
                                    return o;
                                }});
            const std::vector<Series> series = timeAndPrint();
            all[load][http ? "HTTP" : "FTP"] = figuresOf(subjects, series);
        }
    }
    if (!withTools) return;
    // The table: each service's figures as ratios.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Program& p : services) {
        std::printf("\n%s, %lu MiB | quiet | hog\n", p.name.c_str(), (unsigned long)mib);
        auto row = [&](const char* figure, auto&& value) {
            std::printf("  %-44s |", figure);
            for (const char* load : {"quiet", "hog"})
                std::printf(" %s |", value(all[load]).c_str());
            std::printf("\n");
        };
        auto text = [](const char* format, double a, double b = 0, double c = 0) {
            char buffer[160];
            std::snprintf(buffer, sizeof buffer, format, a, b, c);
            return std::string(buffer);
        };
        row("HTTP wall x wget2, x curl, x aria2c -x5", [&](auto& f) {
            Figures& h = f["HTTP"];
            const double w = h.wall[p.name].Median;
            return text("%.2f x, %.2f x, %.2f x", ratio(w, h.wall["wget2"].Median),
                        ratio(w, h.wall["curl"].Median), ratio(w, h.wall["aria2c -x5"].Median));
        });
        row("HTTP wall x (wget2 + fdatasync of the file)", [&](auto& f) {
            Figures& h = f["HTTP"];
            return text("%.2f x", ratio(h.wall[p.name].Median, h.wall["wget2 + sync"].Median));
        });
        row("HTTP CPU x (curl + openssl sha1), x curl", [&](auto& f) {
            Figures& h = f["HTTP"];
            const double c = h.cpu[p.name].Median;
            return text("%.2f x, %.2f x (%.2f s)",
                        ratio(c, h.cpu["curl"].Median + h.cpu["openssl sha1"].Median),
                        ratio(c, h.cpu["curl"].Median), c);
        });
        row("FTP wall x (curl + fdatasync of the file)", [&](auto& f) {
            Figures& t = f["FTP"];
            return text("%.2f x", ratio(t.wall[p.name].Median, t.wall["curl + sync"].Median));
        });
        row("FTP wall x curl, CPU x (curl + openssl sha1)", [&](auto& f) {
            Figures& h = f["FTP"];
            return text("%.2f x, %.2f x", ratio(h.wall[p.name].Median, h.wall["curl"].Median),
                        ratio(h.cpu[p.name].Median, h.cpu["curl"].Median + h.cpu["openssl sha1"].Median));
        });
        row("hand-offs/MiB HTTP, x curl, x wget2; FTP, x curl", [&](auto& f) {
            Figures& h = f["HTTP"];
            Figures& t = f["FTP"];
            const double hs = h.sleeps[p.name].Median, ts = t.sleeps[p.name].Median;
            return text("%.1f, %.2f x, %.2f x", hs, ratio(hs, h.sleeps["curl"].Median),
                        ratio(hs, h.sleeps["wget2"].Median)) +
                   text("; %.1f, %.2f x", ts, ratio(ts, t.sleeps["curl"].Median));
        });
        row("peak RSS MiB, HTTP median (max), FTP median (max)", [&](auto& f) {
            return text("%.0f (%.0f), %.0f", f["HTTP"].peak[p.name].Median, f["HTTP"].peak[p.name].Max,
                        f["FTP"].peak[p.name].Median) +
                   text(" (%.0f)", f["FTP"].peak[p.name].Max);
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string part = argc > 4 ? argv[4] : "";
    const bool idleOnly = part == "idle";
    const bool e2eOnly = part == "e2e" || part == "e2e-services";
    setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    const std::vector<Program> services = programs();
    if (!idleOnly && !e2eOnly)
        for (int round = 0; round < (services.size() > 1 ? 2 : 1); ++round)
            for (size_t k = 0; k < services.size(); ++k)
                latencyAndStop(services[(k + size_t(round)) % services.size()]);
    // Three periods of a third each, so a change in the machine's load falls on every subject.
    if (!e2eOnly) idleBeside(services, std::max(1, idleSeconds / 3), 3);
    if (mib > 0 && !idleOnly) endToEnd(mib, rounds, part != "e2e-services");
    return 0;
}
