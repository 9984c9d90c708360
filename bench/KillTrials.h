// The kill mode of bench_durability: the real SorrelSrv, driven through the client's command module as a
// person would (adds, starts, stops, moves, deletes with and without files, small files finishing while
// larger ones come slowly from nginx), killed with SIGKILL at a random moment and started again on the
// same data folder. Its download folder also holds files that are not its own: a person's files whose
// names look like ours, and a task of a second data folder that shares the folder. Trials of three
// kinds take turns:
//   one      one service, as above
//   shared   two services with data folders of their own and the same download folder, adding the
//            same names at the same time, each killed at a moment of its own, then both started again
//   full     one service whose data folder (a small file system of its own) fills part way: the
//            deletes from then on keep their files, and room comes back before or after the kill
// After the restarts:
//   lost             an add answered with a handle (and not deleted) that its service neither lists nor
//                    recorded as finished, and whose file is not there finished
//   orphans          a file in the download folder that is not foreign, not a finished download and not
//                    claimed by a listed task (nor kept by a delete without files), once the restart's
//                    sweep is done and every task is stopped
//   removed          a file gone (or another file in its place) that must stay: a foreign file, a file a
//                    delete was told to keep, a finished download, or a file a list claimed at the kill
//                    (another service's above all) whose task did not finish since
//   wrong finishes   a finished file whose SHA-1 is not its source's
// Each failed trial prints what it found; the counts and timings come at the end.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/DBManagerUnit.h"
#include "common/TaskIndexFile.h"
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

// A file that must stay, by name and what makes it the same file: a data file its inode, an index
// (replaced whole at each save) the task its header names.
struct TKeptFile {
    std::string name;
    std::string identity;
    std::string why;
};

struct TCounts {
    int trials = 0, answered = 0, lost = 0, orphans = 0, removed = 0, foreignRemoved = 0, wrongFinishes = 0;
    int finished = 0, listed = 0, keptByDeletes = 0, claimedAtKill = 0;
    std::map<std::string, int> trialsOfKind;
    std::vector<double> restartSeconds;  // from a restart to every answered add back
    std::vector<double> trialSeconds;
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

inline ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline bool readIndexHeader(const fs::path& index, TTaskIndexHeader& header) {
    std::ifstream in(index, std::ios::binary);
    std::vector<uint8_t> bytes(static_cast<size_t>(kTaskIndexHeaderSize));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return false;
    header = ReadTaskIndexHeader(bytes.data());
    return true;
}

// Empty when there is no file at path.
inline std::string identityOf(const fs::path& path) {
    if (path.filename().string().ends_with(".sdd")) {
        TTaskIndexHeader header;
        if (!readIndexHeader(path, header)) return {};
        return "task " + header.MainUrl + " made " + std::to_string(header.CreateTime);
    }
    const ino_t inode = inodeOf(path);
    return inode == 0 ? std::string() : "inode " + std::to_string(inode);
}

// The source a finished download's name comes from: "k7.bin" and "k7(1).bin" are source 7; -1 for
// other names.
inline int sourceOfName(const std::string& name) {
    if (name.size() < 5 || name[0] != 'k' || !name.ends_with(".bin")) return -1;
    size_t digits = 1;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
        ++digits;
    if (digits == 1) return -1;
    const std::string rest = name.substr(digits, name.size() - 4 - digits);
    if (!rest.empty() && (rest.front() != '(' || rest.back() != ')')) return -1;
    return std::stoi(name.substr(1, digits - 1));
}

// The harness's own mount namespace, so a trial's data folder can be a small file system of its own;
// false when it cannot be had (the full trials then run with room).
inline bool privateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class TKillTrials {
public:
    TKillTrials(test::NginxServer& nginx, uint32_t seed, bool mounts)
        : nginx_(nginx), random_(seed), mounts_(mounts) {}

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
        std::printf("\nkill: full data folders %s\n", mounts_ ? "on a small file system" : "not available");
        return true;
    }

    void Run(int trials) {
        for (int trial = 0; trial < trials; ++trial) {
            const auto began = std::chrono::steady_clock::now();
            runTrial(trial);
            counts_.trialSeconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            ++counts_.trials;
        }
        const auto median = [](std::vector<double> v) {
            if (v.empty()) return 0.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const auto worst = [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
        };
        std::printf("kill: %d trials (", counts_.trials);
        for (const auto& [kind, n] : counts_.trialsOfKind)
            std::printf(" %s %d", kind.c_str(), n);
        std::printf(
            " ), %d answered adds (%d listed, %d finished after the restarts), %d files kept by deletes, %d "
            "claimed by lists at the kills: lost %d, removed %d (foreign %d), orphans %d, wrong finishes "
            "%d\n",
            counts_.answered, counts_.listed, counts_.finished, counts_.keptByDeletes, counts_.claimedAtKill,
            counts_.lost, counts_.removed, counts_.foreignRemoved, counts_.orphans, counts_.wrongFinishes);
        std::printf(
            "kill: restart until every answered add is back: median %.2f s, worst %.2f s; a trial: "
            "median %.1f s, worst %.1f s\n",
            median(counts_.restartSeconds), worst(counts_.restartSeconds), median(counts_.trialSeconds),
            worst(counts_.trialSeconds));
    }

    const TCounts& Counts() const { return counts_; }

private:
    // One service of a trial: its data folder, its own random moments and what was sent to it.
    struct TParty {
        std::string label;
        fs::path root;
        std::mt19937 random;
        size_t next = 0;
        int killAfterMs = 0;
        bool fullData = false;
        std::vector<TAnswered> answered;
        std::vector<TKeptFile> kept;     // files a delete was told to keep, as they were just before it
        std::vector<std::string> lines;  // its list after the kill
        std::unique_ptr<test::ServiceProcess> service;
        std::unique_ptr<TDM> dm;
    };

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

    static double progress(const std::string& text) {
        const std::string value = test::TaskTextValue(text, "Progress");
        return value.empty() ? 0 : std::stod(value);
    }

    static TAnswered& pick(TParty& party) {
        std::vector<TAnswered*> answered;
        for (TAnswered& a : party.answered)
            if (a.handle != 0 && !a.deletedWithFiles && !a.deletedKeepingFiles) answered.push_back(&a);
        return *answered[party.random() % answered.size()];
    }

    // Answered and not deleted.
    static bool anyAnswered(const std::vector<TAnswered>& sent) {
        return std::any_of(sent.begin(), sent.end(), [](const TAnswered& a) {
            return a.handle != 0 && !a.deletedWithFiles && !a.deletedKeepingFiles;
        });
    }

    // Fills the data folder until it takes no more bytes.
    static void fill(const fs::path& data) {
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }

    // The task's files as they are now, before a delete that keeps them.
    void noteKept(TParty& party, uint32_t handle) {
        const std::string text = party.dm->GetTaskInfo(handle);
        if (text.empty()) return;
        const std::string dest = test::TaskTextValue(text, "FileName");
        const std::string temp = test::TaskTextValue(text, "TempFileName");
        for (const std::string& name : {fileName(dest) + ".sdd", fileName(temp)}) {
            if (name == ".sdd" || name.empty()) continue;
            // An empty temporary file is only a waiting task's claim on its name: it holds nothing to
            // keep, and goes with the task.
            std::error_code ec;
            if (name == fileName(temp) && fs::is_regular_file(down_ / name, ec) &&
                fs::file_size(down_ / name, ec) == 0)
                continue;
            if (std::string identity = identityOf(down_ / name); !identity.empty())
                party.kept.push_back({name, std::move(identity), party.label + " kept it at a delete"});
        }
    }

    // Commands until the kill: a few adds first, so downloads are under way, then a random mix. A full
    // party's data folder fills at a random command; from then on its deletes keep their files, and
    // room comes back a while later in some trials.
    void drive(TParty& party, const std::atomic<bool>& killed) {
        const int fillAt = party.fullData ? 3 + int(party.random() % 8) : -1;
        const int roomAt =
            party.fullData && party.random() % 2 == 0 ? fillAt + 4 + int(party.random() % 8) : -1;
        for (int op = 0; op < 60 && !killed; ++op) {
            if (op == fillAt) fill(party.root / "data");
            if (op == roomAt) fs::remove(party.root / "data/filler");
            const bool full = fillAt >= 0 && op >= fillAt && (roomAt < 0 || op < roomAt);
            const int kind = op < 3 ? 0 : int(party.random() % 10);
            if (kind <= 3 || !anyAnswered(party.answered)) {
                if (party.next == sources_.size()) continue;  // each source once a trial and party
                TAnswered a;
                a.source = party.next++;
                TDownTaskParam param;
                param.MainUrl = sources_[a.source].url;
                int32_t handle = 0;
                if (party.dm->AddDownTask(param, false, false, &handle) && handle > 0)
                    a.handle = uint32_t(handle);
                party.answered.push_back(a);
            } else if (kind == 4) {
                party.dm->StartTask(pick(party).handle);
            } else if (kind == 5) {
                party.dm->StopTask(pick(party).handle);
            } else if (kind == 6) {
                party.dm->MoveTask(pick(party).handle, int32_t(party.random() % 4));
            } else {
                TAnswered& a = pick(party);
                const bool withFiles = kind != 9 && !full;
                if (!withFiles) noteKept(party, a.handle);
                party.dm->DeleteTask(a.handle, withFiles);
                (withFiles ? a.deletedWithFiles : a.deletedKeepingFiles) = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(party.random() % 150));
        }
    }

    // Every answered add of the party is listed or was recorded finished by its service.
    std::vector<size_t> missing(TParty& party, std::set<std::string>& listedUrls) {
        listedUrls.clear();
        for (const TListed& t : listedTasks(*party.dm))
            listedUrls.insert(t.url);
        std::vector<size_t> gone;
        std::unique_ptr<TDBManager> history;
        for (const TAnswered& a : party.answered) {
            if (a.handle == 0 || a.deletedWithFiles || a.deletedKeepingFiles ||
                listedUrls.count(sources_[a.source].url))
                continue;
            if (!history)
                history = std::make_unique<TDBManager>((party.root / "data/Data/HisData.db").string());
            auto rows = history->OpenQuery("SELECT ID FROM DownFileHis WHERE SourceUrl = ?",
                                           {sources_[a.source].url});
            // Or its file is there, right (a finish its full data folder could not record): another
            // service's download of the same source may stand for it, which hides, never invents, a loss.
            if ((!rows || rows->Count() == 0) && !finishedRight(a.source)) gone.push_back(a.source);
        }
        return gone;
    }

    // The names in the download folder that are not accounted for.
    std::vector<std::string> orphansNow(const std::vector<TParty*>& parties) {
        std::set<std::string> claimed;
        std::set<size_t> sent;
        std::set<size_t> keptSources;  // deleted keeping their files, whatever names they had
        for (TParty* party : parties) {
            for (const TListed& t : listedTasks(*party->dm)) {
                claimed.insert(fileName(t.dest) + ".sdd");
                claimed.insert(fileName(t.temp));
            }
            for (const TKeptFile& k : party->kept)
                claimed.insert(k.name);
            for (const TAnswered& a : party->answered) {
                sent.insert(a.source);
                if (a.deletedKeepingFiles) keptSources.insert(a.source);
            }
        }
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(down_)) {
            const std::string name = entry.path().filename().string();
            const int source = sourceOfName(name);
            // A finished download (its content is checked apart).
            if (source >= 0 && sent.count(size_t(source))) continue;
            if (const int of = sourceOfName(destOf(name)); of >= 0 && keptSources.count(size_t(of))) continue;
            if (!foreign_.count(name) && !claimed.count(name)) found.push_back(name);
        }
        return found;
    }

    // What must stay through the restarts: the files each list claims at the kill (its indexes and the
    // data files they name) and the finished downloads.
    std::vector<TKeptFile> claimedAtKill(const std::vector<TParty*>& parties) {
        std::vector<TKeptFile> files;
        for (TParty* party : parties) {
            for (const std::string& index : party->lines) {
                std::string identity = identityOf(index);
                if (identity.empty()) continue;
                files.push_back({fileName(index), std::move(identity), party->label + "'s list claims it"});
                TTaskIndexHeader header;
                if (!readIndexHeader(index, header) || header.TempFileName.empty()) continue;
                if (std::string data = identityOf(header.TempFileName); !data.empty())
                    files.push_back({fileName(header.TempFileName), std::move(data),
                                     party->label + "'s listed index names it"});
            }
        }
        for (const auto& entry : fs::directory_iterator(down_)) {
            const std::string name = entry.path().filename().string();
            if (sourceOfName(name) >= 0)
                files.push_back({name, identityOf(entry.path()), "a finished download"});
        }
        return files;
    }

    // A finished file of the source, under its name or a numbered one, with the source's content.
    bool finishedRight(size_t source) {
        for (const auto& entry : fs::directory_iterator(down_))
            if (sourceOfName(entry.path().filename().string()) == int(source) &&
                test::Sha1OfFile(entry.path()) == sources_[source].sha1)
                return true;
        return false;
    }

    // The download a task's file is for: "_tmp_k1.bin" and "k1.bin.sdd" are for "k1.bin".
    static std::string destOf(std::string name) {
        if (name.starts_with("_tmp_")) name = name.substr(5);
        if (name.ends_with(".sdd")) name.resize(name.size() - 4);
        return name;
    }

    // A claimed file may go only by its task's finish: the download of its name is there then.
    bool finishedSince(const std::string& name) const {
        const std::string dest = destOf(name);
        return sourceOfName(dest) >= 0 && fs::exists(down_ / dest);
    }

    bool start(TParty& party) {
        party.service = std::make_unique<test::ServiceProcess>(party.root);
        if (!party.service->WaitRunning()) return false;
        party.dm = test::ConnectClient(*party.service);
        return true;
    }

    void stop(TParty& party) {
        // The client goes first: it writes its settings as it goes.
        party.dm.reset();
        if (!party.service) return;
        party.service->Signal(SIGKILL);
        int status = 0;
        party.service->WaitExit(30s, status);
        party.service.reset();
    }

    void runTrial(int trial) {
        const char* kind = trial % 3 == 1 ? "shared" : trial % 3 == 2 ? "full" : "one";
        ++counts_.trialsOfKind[kind];
        std::vector<std::unique_ptr<TParty>> owned;
        for (int i = 0; i < (trial % 3 == 1 ? 2 : 1); ++i) {
            auto party = std::make_unique<TParty>();
            party->label = i == 0 ? "A" : "B";
            party->root = base_ / ((i == 0 ? "a" : "b") + std::to_string(trial));
            party->random.seed(uint32_t(random_()));
            party->killAfterMs = std::uniform_int_distribution<int>(200, 5000)(party->random);
            party->fullData = trial % 3 == 2 && mounts_;
            if (party->fullData) {
                fs::create_directories(party->root / "data");
                if (::mount("tmpfs", (party->root / "data").c_str(), "tmpfs", 0, "size=2m") != 0) {
                    std::printf("kill: trial %d: no small file system for the data folder\n", trial);
                    party->fullData = false;
                }
            }
            writeSettings(party->root, down_);
            owned.push_back(std::move(party));
        }
        std::vector<TParty*> parties;
        for (auto& p : owned)
            parties.push_back(p.get());

        // Driven at the same time, each killed at its own moment.
        std::vector<std::thread> drivers;
        for (TParty* party : parties) {
            if (!start(*party)) {
                std::printf("kill: trial %d: %s did not start\n", trial, party->label.c_str());
                for (TParty* p : parties)
                    stop(*p);
                cleanUp(parties);
                return;
            }
        }
        for (TParty* party : parties) {
            drivers.emplace_back([this, party] {
                std::atomic<bool> killed{false};
                std::thread killer([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(party->killAfterMs));
                    party->service->Signal(SIGKILL);
                    killed = true;
                });
                drive(*party, killed);
                killer.join();
                int status = 0;
                party->service->WaitExit(30s, status);
            });
        }
        for (std::thread& t : drivers)
            t.join();
        for (TParty* party : parties) {
            party->dm.reset();
            party->service.reset();
            party->lines = ReadLines(party->root / "data/DownTask.lst");
            fs::remove(party->root / "data/filler");  // room again by the restart
        }
        const std::vector<TKeptFile> atKill = claimedAtKill(parties);

        // Started again together: each one's start-up sweep runs beside the other's files.
        const auto restarted = std::chrono::steady_clock::now();
        for (TParty* party : parties)
            if (!start(*party)) {
                std::printf("kill: trial %d: %s did not start again: %s\n", trial, party->label.c_str(),
                            party->service->LogText().c_str());
                ++counts_.lost;
                for (TParty* p : parties)
                    stop(*p);
                cleanUp(parties);
                return;
            }
        std::vector<std::set<std::string>> listedUrls(parties.size());
        std::vector<std::vector<size_t>> lost(parties.size());
        for (size_t i = 0; i < parties.size(); ++i) {
            pollFor([&] { return missing(*parties[i], listedUrls[i]).empty(); }, 30s);
            lost[i] = missing(*parties[i], listedUrls[i]);
        }
        counts_.restartSeconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
        for (TParty* party : parties) {
            party->dm->StopAllTasks();
            pollFor([&] { return party->dm->GetRunningCount() == 0; }, 30s);
        }
        std::vector<std::string> orphans;
        pollFor(
            [&] {
                orphans = orphansNow(parties);
                return orphans.empty();
            },
            20s);

        std::vector<std::string> removed;
        const auto mustStay = [&](const TKeptFile& f, bool finishExcuses) {
            if (identityOf(down_ / f.name) == f.identity) return;
            if (finishExcuses && finishedSince(f.name)) return;
            removed.push_back(f.name + " (" + f.why + ")");
        };
        for (const TKeptFile& f : atKill)
            mustStay(f, f.why != "a finished download");
        int keptByDeletes = 0;
        for (TParty* party : parties) {
            keptByDeletes += int(party->kept.size());
            // A task that finished before its delete came has given its files up to the finish.
            for (const TKeptFile& f : party->kept)
                mustStay(f, true);
        }
        int foreignRemoved = 0;
        for (const auto& [name, sha] : foreign_)
            if (!fs::exists(down_ / name) || test::Sha1OfFile(down_ / name) != sha) {
                ++foreignRemoved;
                removed.push_back(name + " (foreign)");
            }
        int wrong = 0, finished = 0;
        for (const auto& entry : fs::directory_iterator(down_)) {
            const int source = sourceOfName(entry.path().filename().string());
            if (source < 0 || size_t(source) >= sources_.size()) continue;
            ++finished;
            if (test::Sha1OfFile(entry.path()) != sources_[size_t(source)].sha1) ++wrong;
        }
        int answeredAdds = 0, listed = 0, lostCount = 0;
        for (size_t i = 0; i < parties.size(); ++i) {
            answeredAdds += int(std::count_if(parties[i]->answered.begin(), parties[i]->answered.end(),
                                              [](const TAnswered& a) { return a.handle != 0; }));
            listed += int(listedUrls[i].size());
            lostCount += int(lost[i].size());
        }
        counts_.answered += answeredAdds;
        counts_.finished += finished;
        counts_.listed += listed;
        counts_.keptByDeletes += keptByDeletes;
        counts_.claimedAtKill += int(atKill.size());
        counts_.lost += lostCount;
        counts_.orphans += int(orphans.size());
        counts_.removed += int(removed.size());
        counts_.foreignRemoved += foreignRemoved;
        counts_.wrongFinishes += wrong;
        const bool failed = lostCount > 0 || !orphans.empty() || !removed.empty() || wrong > 0;
        std::printf("kill: trial %3d (%-6s): killed at", trial, kind);
        for (TParty* party : parties)
            std::printf(" %4d ms", party->killAfterMs);
        std::printf(", %2d answered, %2d listed, %2d finished, %d kept by deletes%s\n", answeredAdds, listed,
                    finished, keptByDeletes, failed ? ": FAILED" : "");
        if (failed) {
            for (size_t i = 0; i < parties.size(); ++i)
                for (size_t s : lost[i])
                    std::printf("  %s lost %s\n", parties[i]->label.c_str(), sources_[s].url.c_str());
            for (const std::string& name : orphans)
                std::printf("  orphan %s\n", name.c_str());
            for (const std::string& name : removed)
                std::printf("  removed %s\n", name.c_str());
            std::printf("  wrong finishes %d\n  the download folder after the restarts:", wrong);
            for (const auto& entry : fs::directory_iterator(down_))
                std::printf(" %s", entry.path().filename().string().c_str());
            std::printf("\n");
            for (TParty* party : parties) {
                std::printf("  %s's list after the kill:\n", party->label.c_str());
                for (const std::string& line : party->lines)
                    std::printf("    %s\n", line.c_str());
                for (const TAnswered& a : party->answered)
                    std::printf("  %s sent %u %s%s%s\n", party->label.c_str(), a.handle,
                                sources_[a.source].name.c_str(),
                                a.deletedWithFiles ? " deleted with files" : "",
                                a.deletedKeepingFiles ? " deleted keeping files" : "");
                std::printf("  %s's restart log:\n%s\n", party->label.c_str(),
                            party->service->LogText().c_str());
            }
        }
        for (TParty* party : parties)
            stop(*party);
        cleanUp(parties);
    }

    // Ready for the next trial: only the foreign files stay.
    void cleanUp(const std::vector<TParty*>& parties) {
        for (const auto& entry : fs::directory_iterator(down_))
            if (!foreign_.count(entry.path().filename().string())) fs::remove_all(entry.path());
        for (TParty* party : parties) {
            if (party->fullData) ::umount2((party->root / "data").c_str(), MNT_DETACH);
            fs::remove_all(party->root);
        }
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
    bool mounts_ = false;
    test::TempFolder base_;
    fs::path down_ = base_ / "down";
    std::vector<TSource> sources_;
    std::map<std::string, std::string> foreign_;  // name, SHA-1
    TCounts counts_;
};

// Runs the trials; the process's exit status: 0 when none lost, orphaned, removed or finished wrong.
// mounts: the process has a mount namespace of its own (privateMounts, called before any thread).
inline int RunKillTrials(test::NginxServer& nginx, int trials, uint32_t seed, bool mounts) {
    std::printf("kill: %d trials, seed %u\n", trials, seed);
    TKillTrials run(nginx, seed, mounts);
    if (!run.Prepare()) return 2;
    run.Run(trials);
    const TCounts& c = run.Counts();
    return c.lost + c.orphans + c.removed + c.wrongFinishes == 0 ? 0 : 1;
}

}  // namespace sorrel::killtrials
