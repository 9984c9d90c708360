// The kill mode of bench_durability: the real SorrelSrv, driven through the client's command module as a
// person would (adds, starts, stops, moves, deletes with and without files, small files finishing while
// larger ones come slowly from nginx), killed with SIGKILL at a random moment and started again on the
// same data folder. Its download folder also holds files that are not its own: a person's files whose
// names look like ours, and a task of a second data folder that shares the folder. After the restart:
//   lost             an add answered with a handle (and not deleted) that is neither listed nor finished
//   orphans          a file in the download folder that is not foreign, not a finished download and not
//                    claimed by a listed task (nor kept by a delete without files), once the restart's
//                    sweep is done and every task is stopped
//   foreign removed  a foreign file gone or changed
//   wrong finishes   a finished file whose SHA-1 is not its source's
// Each failed trial prints what it found; the counts come at the end.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel::killtrials {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 50 ms (each look is a round trip to the service) until pred() holds or the limit runs out.
template <class Pred>
bool pollFor(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct TSource {
    std::string name;  // in nginx's folder, and the download's own name
    std::string url;
    std::string sha1;
};

// An add sent; handle 0 when it was not answered (the kill came first), which the service may have
// added all the same: its download may be listed or finished, never counted lost.
struct TAnswered {
    size_t source = 0;
    uint32_t handle = 0;
    bool deletedWithFiles = false;
    bool deletedKeepingFiles = false;
};

struct TListed {
    std::string url, dest, temp;
};

struct TCounts {
    int trials = 0, answered = 0, lost = 0, orphans = 0, foreignRemoved = 0, wrongFinishes = 0;
    int finished = 0, listed = 0;
};

// The service's settings in root/data with the shared download folder.
inline void writeSettings(const fs::path& root, const fs::path& down) {
    test::WriteServiceSettings(root);
    fs::remove_all(root / "down");
    TIniFile((root / "data/Syscfg.ini").string()).WriteString("TransportSet", "DownDir", down.string() + "/");
}

inline std::vector<TListed> listedTasks(TDM& dm) {
    std::vector<TListed> listed;
    const int32_t count = dm.GetTaskCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string text = dm.GetTaskInfoByIndex(i);
        if (text.empty()) continue;  // finished meanwhile
        listed.push_back({test::TaskTextValue(text, "MainUrl"), test::TaskTextValue(text, "FileName"),
                          test::TaskTextValue(text, "TempFileName")});
    }
    return listed;
}

inline std::string fileName(const std::string& path) {
    return fs::path(path).filename().string();
}

class TKillTrials {
public:
    TKillTrials(test::NginxServer& nginx, uint32_t seed) : nginx_(nginx), random_(seed) {}

    // Makes the sources and the foreign files; false (with the reason printed) when it cannot.
    bool Prepare() {
        fs::create_directories(down_);
        // Enough for the adds of one trial; the next trial uses them again (the folder is emptied).
        for (int i = 0; i < 64; ++i) {
            // Half are large and come at nginx's 4 MB/s, so downloads are under way at the kill (and wait
            // for a slot); the others finish within a moment.
            const bool large = i % 2 == 0;
            const uint64_t size = large ? (10u << 20) + uint64_t(i) * 4099 : 1024 + uint64_t(i) * 7919;
            TSource s;
            s.name = "k" + std::to_string(i) + ".bin";
            test::WritePatternFile(nginx_.www() / s.name, size);
            s.url = nginx_.Url((large ? "/slow/" : "/files/") + s.name);
            s.sha1 = test::Sha1OfFile(nginx_.www() / s.name);
            sources_.push_back(std::move(s));
        }
        for (const char* name : {"_tmp_notes.txt", "_tmp_", "report.sdd.tmp.ABC123"}) {
            test::WriteFile(down_ / name, std::string("the person's ") + name);
            fs::last_write_time(down_ / name, fs::file_time_type::clock::now() - 1h);
        }
        if (!theirTask()) return false;
        for (const auto& entry : fs::directory_iterator(down_))
            foreign_[entry.path().filename().string()] = test::Sha1OfFile(entry.path());
        std::printf("kill: foreign files:");
        for (const auto& [name, sha] : foreign_)
            std::printf(" %s", name.c_str());
        std::printf("\n");
        return true;
    }

    void Run(int trials) {
        for (int trial = 0; trial < trials; ++trial) {
            runTrial(trial);
            ++counts_.trials;
        }
        std::printf(
            "kill: %d trials, %d answered adds (%d listed, %d finished after the restart): lost %d, orphans "
            "%d, "
            "foreign removed %d, wrong finishes %d\n",
            counts_.trials, counts_.answered, counts_.listed, counts_.finished, counts_.lost, counts_.orphans,
            counts_.foreignRemoved, counts_.wrongFinishes);
    }

    const TCounts& Counts() const { return counts_; }

private:
    // A second data folder's task in the shared download folder, stopped part way (its index and data
    // file stay), and that service stopped.
    bool theirTask() {
        const fs::path root = base_ / "theirs";
        writeSettings(root, down_);
        test::WritePatternFile(nginx_.www() / "theirs.bin", 8u << 20);
        test::ServiceProcess service(root);
        if (!service.WaitRunning()) {
            std::printf("kill: the second data folder's service did not start: %s\n",
                        service.LogText().c_str());
            return false;
        }
        auto dm = test::ConnectClient(service);
        TDownTaskParam param;
        param.MainUrl = nginx_.Url("/slow/theirs.bin");
        int32_t handle = 0;
        if (!dm->AddDownTask(param, false, false, &handle) || handle <= 0) {
            std::printf("kill: the second data folder's add was not answered\n");
            return false;
        }
        pollFor([&] { return progress(dm->GetTaskInfo(uint32_t(handle))) > 1; }, 30s);
        dm->StopTask(uint32_t(handle));
        pollFor(
            [&] { return test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "DownStatus") == "停止"; },
            30s);
        service.Signal(SIGTERM);
        int status = 0;
        service.WaitExit(30s, status);
        return fs::exists(down_ / "theirs.bin.sdd") && fs::exists(down_ / "_tmp_theirs.bin");
    }

    size_t nextSource() { return next_++; }

    static double progress(const std::string& text) {
        const std::string value = test::TaskTextValue(text, "Progress");
        return value.empty() ? 0 : std::stod(value);
    }

    TAnswered& pick(std::vector<TAnswered>& sent) {
        std::vector<TAnswered*> answered;
        for (TAnswered& a : sent)
            if (a.handle != 0) answered.push_back(&a);
        return *answered[random_() % answered.size()];
    }

    static bool anyAnswered(const std::vector<TAnswered>& sent) {
        return std::any_of(sent.begin(), sent.end(), [](const TAnswered& a) { return a.handle != 0; });
    }

    // Commands until the kill: a few adds first, so downloads are under way, then a random mix.
    void drive(TDM& dm, std::vector<TAnswered>& answered, const std::atomic<bool>& killed) {
        for (int op = 0; op < 60 && !killed; ++op) {
            const int kind = op < 3 ? 0 : int(random_() % 10);
            if (kind <= 3 || !anyAnswered(answered)) {
                if (next_ == sources_.size()) continue;  // each source once a trial: no names taken
                TAnswered a;
                a.source = nextSource();
                TDownTaskParam param;
                param.MainUrl = sources_[a.source].url;
                int32_t handle = 0;
                if (dm.AddDownTask(param, false, false, &handle) && handle > 0) a.handle = uint32_t(handle);
                answered.push_back(a);
            } else if (kind == 4) {
                dm.StartTask(pick(answered).handle);
            } else if (kind == 5) {
                dm.StopTask(pick(answered).handle);
            } else if (kind == 6) {
                dm.MoveTask(pick(answered).handle, int32_t(random_() % 4));
            } else {
                TAnswered& a = pick(answered);
                const bool withFiles = kind != 9;
                dm.DeleteTask(a.handle, withFiles);
                (withFiles ? a.deletedWithFiles : a.deletedKeepingFiles) = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 150));
        }
    }

    bool finishedRight(const TAnswered& a) {
        const fs::path file = down_ / sources_[a.source].name;
        return fs::exists(file) && test::Sha1OfFile(file) == sources_[a.source].sha1;
    }

    // The names in the download folder that are not accounted for.
    std::vector<std::string> orphansNow(TDM& dm, const std::vector<TAnswered>& answered) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(down_))
            names.push_back(entry.path().filename().string());
        std::set<std::string> claimed;
        for (const TListed& t : listedTasks(dm)) {
            claimed.insert(fileName(t.dest) + ".sdd");
            claimed.insert(fileName(t.temp));
        }
        for (const TAnswered& a : answered) {
            const std::string& name = sources_[a.source].name;
            claimed.insert(name);  // its finished file (checked for its content apart)
            if (a.deletedKeepingFiles) {
                claimed.insert(name + ".sdd");
                claimed.insert("_tmp_" + name);
            }
        }
        std::vector<std::string> found;
        for (const std::string& name : names)
            if (!foreign_.count(name) && !claimed.count(name)) found.push_back(name);
        return found;
    }

    void runTrial(int trial) {
        const fs::path root = base_ / ("a" + std::to_string(trial));
        writeSettings(root, down_);
        std::vector<TAnswered> answered;
        next_ = 0;
        std::uniform_int_distribution<int> moment(200, 5000);
        const int killAfterMs = moment(random_);
        {
            test::ServiceProcess service(root);
            if (!service.WaitRunning()) {
                std::printf("kill: trial %d: the service did not start\n", trial);
                return;
            }
            auto dm = test::ConnectClient(service);
            std::atomic<bool> killed{false};
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
                service.Signal(SIGKILL);
                killed = true;
            });
            drive(*dm, answered, killed);
            killer.join();
            int status = 0;
            service.WaitExit(30s, status);
        }
        const std::vector<std::string> lines = ReadLines(root / "data/DownTask.lst");
        test::ServiceProcess service(root);
        if (!service.WaitRunning()) {
            std::printf("kill: trial %d: the service did not start again: %s\n", trial,
                        service.LogText().c_str());
            ++counts_.lost;
            return;
        }
        auto dm = test::ConnectClient(service);
        std::set<std::string> listedUrls;
        auto missing = [&] {
            listedUrls.clear();
            for (const TListed& t : listedTasks(*dm))
                listedUrls.insert(t.url);
            std::vector<size_t> gone;
            for (const TAnswered& a : answered)
                if (a.handle != 0 && !a.deletedWithFiles && !a.deletedKeepingFiles &&
                    !listedUrls.count(sources_[a.source].url) && !finishedRight(a))
                    gone.push_back(a.source);
            return gone;
        };
        pollFor([&] { return missing().empty(); }, 30s);
        const std::vector<size_t> lost = missing();
        dm->StopAllTasks();
        pollFor([&] { return dm->GetRunningCount() == 0; }, 30s);
        std::vector<std::string> orphans;
        pollFor(
            [&] {
                orphans = orphansNow(*dm, answered);
                return orphans.empty();
            },
            20s);
        int wrong = 0, finished = 0;
        for (const TAnswered& a : answered) {
            const fs::path file = down_ / sources_[a.source].name;
            if (!fs::exists(file)) continue;
            ++finished;
            if (test::Sha1OfFile(file) != sources_[a.source].sha1) ++wrong;
        }
        int foreignRemoved = 0;
        for (const auto& [name, sha] : foreign_)
            if (!fs::exists(down_ / name) || test::Sha1OfFile(down_ / name) != sha) ++foreignRemoved;
        const int answeredAdds = int(std::count_if(answered.begin(), answered.end(),
                                                   [](const TAnswered& a) { return a.handle != 0; }));
        counts_.answered += answeredAdds;
        counts_.finished += finished;
        counts_.listed += int(listedUrls.size());
        counts_.lost += int(lost.size());
        counts_.orphans += int(orphans.size());
        counts_.foreignRemoved += foreignRemoved;
        counts_.wrongFinishes += wrong;
        const bool failed = !lost.empty() || !orphans.empty() || foreignRemoved > 0 || wrong > 0;
        std::printf("kill: trial %3d: killed at %4d ms, %2d answered, %2zu listed, %2d finished%s\n", trial,
                    killAfterMs, answeredAdds, listedUrls.size(), finished, failed ? ": FAILED" : "");
        if (failed) {
            for (size_t s : lost)
                std::printf("  lost %s\n", sources_[s].url.c_str());
            for (const std::string& name : orphans)
                std::printf("  orphan %s\n", name.c_str());
            std::printf("  foreign removed %d, wrong finishes %d\n  the list after the kill:\n",
                        foreignRemoved, wrong);
            for (const std::string& line : lines)
                std::printf("    %s\n", line.c_str());
            for (const TAnswered& a : answered)
                std::printf("  sent %u %s%s%s\n", a.handle, sources_[a.source].name.c_str(),
                            a.deletedWithFiles ? " deleted with files" : "",
                            a.deletedKeepingFiles ? " deleted keeping files" : "");
            std::printf("  the restart's log:\n%s\n", service.LogText().c_str());
        }
        // Ready for the next trial: only the foreign files stay (the client goes first: it writes its
        // settings as it goes).
        dm.reset();
        service.Signal(SIGKILL);
        int status = 0;
        service.WaitExit(30s, status);
        for (const auto& entry : fs::directory_iterator(down_))
            if (!foreign_.count(entry.path().filename().string())) fs::remove_all(entry.path());
        fs::remove_all(root);
    }

    static std::vector<std::string> ReadLines(const fs::path& file) {
        std::vector<std::string> lines;
        const std::string text = fs::exists(file) ? test::ReadFile(file) : std::string();
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(line);
            at = end + 1;
        }
        return lines;
    }

    test::NginxServer& nginx_;
    std::mt19937 random_;
    test::TempFolder base_;
    fs::path down_ = base_ / "down";
    std::vector<TSource> sources_;
    size_t next_ = 0;
    std::map<std::string, std::string> foreign_;  // name, SHA-1
    TCounts counts_;
};

// Runs the trials; the process's exit status: 0 when none lost, orphaned, removed or finished wrong.
inline int RunKillTrials(test::NginxServer& nginx, int trials, uint32_t seed) {
    std::printf("kill: %d trials, seed %u\n", trials, seed);
    TKillTrials run(nginx, seed);
    if (!run.Prepare()) return 2;
    run.Run(trials);
    const TCounts& c = run.Counts();
    return c.lost + c.orphans + c.foreignRemoved + c.wrongFinishes == 0 ? 0 : 1;
}

}  // namespace sorrel::killtrials
