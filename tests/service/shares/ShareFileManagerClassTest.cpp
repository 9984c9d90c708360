// The share manager over real files and a real UserData.db, reporting to the servers stand-in run as
// real processes on loopback through a real transport.
#include "service/shares/ShareFileManagerClass.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/ByteOrder.h"
#include "common/UDPClientClass.h"
#include "platform/DateTime.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kUserId = 100077;
constexpr uint32_t kSession = 0x5EED;

uint32_t loopback() {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

// Waits for a condition that no event signals (the worker's state, a log file), with a deadline.
// The limit only ends a wait that never ends: a busy machine hashes and saves slowly.
bool awaitTrue(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The servers stand-in as a real process; it logs what it receives.
class TServers {
public:
    TServers(const test::TempFolder& dir, const std::string& name, const std::string& config = "")
        : config_(dir.File(name + ".ini")), log_(dir.File(name + ".log")) {
        Configure(config);
        process_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_SERVERS, std::vector<std::string>{"--bind", "127.0.0.1", "--port", "0", "--config",
                                                             config_, "--log", log_});
    }
    void Configure(const std::string& config) {
        std::ofstream(config_ + ".new") << config;
        std::rename((config_ + ".new").c_str(), config_.c_str());
    }
    uint16_t Port() const { return process_->Port; }
    // Bodies of the share reports received.
    std::vector<Bytes> Reports() const {
        std::vector<Bytes> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind, peer, code, length, hex;
            std::getline(fields, kind, '\t');
            std::getline(fields, peer, '\t');
            std::getline(fields, code, '\t');
            std::getline(fields, length, '\t');
            std::getline(fields, hex, '\t');
            if (kind == "RECV" && code == "13") out.push_back(fromHex(hex));
        }
        return out;
    }

private:
    std::string config_, log_;
    std::unique_ptr<test::TStandinProcess> process_;
};

// The core's side: a transport, the session values and group 1 of the address book.
class THost : public TShareFilesHost {
public:
    explicit THost(std::vector<const TServers*> servers) : servers_(std::move(servers)) {
        udp.BindAddress = loopback();
        udp.SetDefaultPort(26000 + static_cast<int32_t>(getpid() % 20000));
        udp.WorkThreadCount = 2;
        udp.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            TShareFilesManager* m = manager.load();
            if (m && data.BodyLength >= 2 && data.Body[0] == CMD_SHARE_REPORT_REPLY && data.Body[1] == 0)
                m->HandleReportReply(data);
        };
        udp.UserID = kUserId;
        udp.SetActive(true);
    }
    ~THost() override { udp.SetActive(false); }
    // No answer reaches the manager any more: called before the manager goes.
    void Detach() {
        udp.SetActive(false);
        manager = nullptr;
    }

    bool Online() override { return online.load(); }
    uint32_t UserId() override { return kUserId; }
    uint32_t SessionValue() override { return kSession; }
    double ServerTime() override { return serverTime.load(); }
    int32_t ShareServerCount() override { return static_cast<int32_t>(servers_.size()); }
    bool ShareServer(int32_t number, uint32_t& ip, uint16_t& port) override {
        if (servers_.empty()) return false;
        ip = loopback();
        port = servers_[static_cast<size_t>(number) % servers_.size()]->Port();
        return true;
    }
    bool SendToServer(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length) override {
        return udp.SendData(ip, port, body, length);
    }

    std::atomic<bool> online{true};
    std::atomic<double> serverTime{46000.5};
    TUDPClient udp;
    std::atomic<TShareFilesManager*> manager{nullptr};

private:
    std::vector<const TServers*> servers_;
};

TShareFilesOptions fastOptions() {
    TShareFilesOptions o;
    o.CycleIntervalMs = 100;
    o.SliceMs = 10;
    return o;
}

std::string hexOf(const TSHA1Digest& d) {
    return SHA1DigestToHex(d);
}

TSHA1Digest digestWithSum(uint8_t first, uint8_t last) {
    TSHA1Digest d{};
    d[0] = first;
    d[19] = last;
    return d;
}

TShareFileInfo record(TShareFilesManager& m, const std::string& path) {
    TShareFileInfo info;
    m.List().FindByPath(path, &info);
    return info;
}

class ShareFileManager : public ::testing::Test {
protected:
    std::string makeFile(const std::string& name, const std::string& content) {
        const std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    test::TempFolder dir;
};

// Every byte image a reader can meet is a whole share list: the header, then whole records.
bool wholeList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string bytes = out.str();
    if (bytes.size() < 4 || bytes.compare(0, 4, std::string("CF\0\x03", 4)) != 0) return false;
    if ((bytes.size() - 4) % kShareFileInfoSize != 0) return false;
    for (size_t at = 4; at < bytes.size(); at += kShareFileInfoSize) {
        const TShareFileInfo info = DecodeShareFileInfo(reinterpret_cast<const uint8_t*>(bytes.data() + at));
        if (info.FileSize <= 0 || info.Path.empty()) return false;
    }
    return true;
}

TEST_F(ShareFileManager, TheServiceAndTheClientSavingAtOnceAlwaysLeaveAWholeList) {
    THost host({});
    host.online = false;
    const std::string db = dir.File("UserData.db");
    {
        // A list large enough that saves take a while and overlap.
        TDBFileServer seed(db);
        for (int i = 0; i < 3000; ++i) {
            TShareFileInfo info;
            info.Path = dir.File("seed" + std::to_string(i) + ".bin");
            info.FileSize = i + 1;
            seed.AddFileInfo(info, false);
        }
    }
    std::vector<std::string> files;
    for (int i = 0; i < 25; ++i)
        files.push_back(makeFile("s" + std::to_string(i) + ".bin", "service " + std::to_string(i)));

    // The client: its own table over the same file, in its own process, saving again and again.
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        TDBFileServer list(db);
        for (int i = 0; i < 25; ++i) {
            TShareFileInfo info;
            info.Path = "/client/" + std::to_string(i) + ".bin";
            info.FileSize = 10;
            list.AddFileInfo(info, false);
            if (!list.SaveToFile(true)) _exit(1);
        }
        _exit(0);
    }
    std::atomic<bool> done{false};
    auto observer = std::async(std::launch::async, [&] {
        int torn = 0;
        while (!done.load())
            torn += !wholeList(db);
        return torn;
    });
    {
        TShareFilesManager m(host, db, nullptr, fastOptions());
        ASSERT_FALSE(m.List().LoadFailed());
        for (const std::string& f : files)
            EXPECT_TRUE(m.AddFile(f, hexOf(digestWithSum(1, 1)), 0));  // each add saves
    }
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(observer.get(), 0);
    // The last to save wins whole: its own records are all there, no record of either is torn.
    TDBFileServer final(db);
    ASSERT_FALSE(final.LoadFailed());
    const bool serviceLast = final.FindByPath(files.back()) >= 0;
    const bool clientLast = final.FindByPath("/client/24.bin") >= 0;
    EXPECT_TRUE(serviceLast || clientLast);
    if (serviceLast) {
        for (const std::string& f : files)
            EXPECT_GE(final.FindByPath(f), 0) << f;
    }
    EXPECT_GE(final.Count(), 3000 + 25);
}

// Downloads finishing together add their files from several threads: an add that comes while another
// thread saves leaves its save to that thread, which saves once more before it returns. Once every add
// has returned, every record is on disk.
TEST_F(ShareFileManager, AddsFromManyThreadsShareSavesAndAllReachTheDisk) {
    THost host({});
    host.online = false;
    const std::string db = dir.File("UserData.db");
    TShareFilesManager m(host, db, nullptr, fastOptions());
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::string> files;
    for (int i = 0; i < kThreads * kEach; ++i)
        files.push_back(makeFile("t" + std::to_string(i) + ".bin", "file " + std::to_string(i)));
    {
        std::vector<std::jthread> adders;
        for (int t = 0; t < kThreads; ++t)
            adders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    EXPECT_TRUE(m.AddFile(files[size_t(t * kEach + i)], hexOf(digestWithSum(t, i)), 0));
            });
    }
    TDBFileServer onDisk(db);
    ASSERT_FALSE(onDisk.LoadFailed());
    for (const std::string& f : files)
        EXPECT_GE(onDisk.FindByPath(f), 0) << f;
}

TEST_F(ShareFileManager, FilesAddedWithAHashAreReportedWithoutHashingAndTheAnswerGivesOwnerCounts) {
    TServers servers(dir, "s");
    THost host({&servers});
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    host.manager = &m;
    const std::string a = makeFile("a.bin", "alpha"), b = makeFile("b.bin", "beta");
    const TSHA1Digest ha = digestWithSum(1, 2), hb = digestWithSum(3, 4);
    EXPECT_TRUE(m.AddFile(a, hexOf(ha), 0));
    EXPECT_TRUE(m.AddFile(b, hexOf(hb), 1000));
    EXPECT_FALSE(m.AddFile(b, hexOf(hb), 1000));                     // nothing changed
    EXPECT_FALSE(m.AddFile(dir.File("missing.bin"), hexOf(ha), 5));  // no such file
    EXPECT_EQ(record(m, a).FileSize, 5);                             // its own size when none is given
    EXPECT_EQ(record(m, b).FileSize, 1000);
    EXPECT_EQ(record(m, a).ShareFileStatus, sfsUpServer);

    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue(
        [&] { return record(m, a).ShareFileStatus == sfsOK && record(m, b).ShareFileStatus == sfsOK; }));
    // The given hashes went out as they were: nothing was hashed.
    EXPECT_TRUE(SHA1DigestEqual(record(m, a).Hash, ha));
    EXPECT_EQ(record(m, a).OwnerCount, 1);
    EXPECT_DOUBLE_EQ(record(m, a).TimeStamp, 46000.5);

    const std::vector<Bytes> reports = servers.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const Bytes& r = reports[0];
    ASSERT_EQ(r.size(), 17u + 40u);
    EXPECT_EQ(r[0] | r[1] << 8, 13);
    EXPECT_EQ(GetLE(r.data() + 4, 4), kUserId);
    EXPECT_GE(GetLE(r.data() + 8, 4), 999u);  // batch ids never meet single-report ids
    EXPECT_EQ(r[12], 1);
    EXPECT_EQ(GetLE(r.data() + 13, 4), kSession);
    // From the last record to the first.
    EXPECT_TRUE(std::equal(hb.begin(), hb.end(), r.begin() + 17));
    EXPECT_TRUE(std::equal(ha.begin(), ha.end(), r.begin() + 37));
    EXPECT_EQ(m.PendingBatches(), 0u);
    host.Detach();
}

// A cycle that ran before the session was online reported nothing; going online wakes the worker, so the
// report does not wait a whole cycle interval.
TEST_F(ShareFileManager, ACycleThatRanOfflineReportsOnceTheSessionIsOnline) {
    TServers servers(dir, "s");
    THost host({&servers});
    TShareFilesOptions options = fastOptions();
    options.CycleIntervalMs = 600000;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, options);
    host.manager = &m;
    const std::string a = makeFile("a.bin", "alpha");
    EXPECT_TRUE(m.AddFile(a, hexOf(digestWithSum(1, 2)), 0));
    host.online = false;
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return m.Cycles() >= 1; }, 60s));
    EXPECT_EQ(record(m, a).ShareFileStatus, sfsUpServer);

    host.online = true;
    m.Wake();
    ASSERT_TRUE(awaitTrue([&] { return record(m, a).ShareFileStatus == sfsOK; }, 60s));
    EXPECT_EQ(servers.Reports().size(), 1u);
    host.Detach();
}

TEST_F(ShareFileManager, UnhashedFilesAreHashedSavedEveryThirdFileAndLocatable) {
    THost host({});
    host.online = false;  // hashing goes on offline
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(
            makeFile("f" + std::to_string(i) + ".bin", std::string(3000 + i, static_cast<char>('a' + i))));
    {
        TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
        for (const std::string& p : paths)
            ASSERT_TRUE(m.AddFile(p, "", 0));
        EXPECT_EQ(record(m, paths[0]).ShareFileStatus, sfsCalcHash);
        m.SetEnabled(true);
        ASSERT_TRUE(awaitTrue([&] {
            for (const std::string& p : paths)
                if (record(m, p).ShareFileStatus != sfsUpServer) return false;
            return true;
        }));
        for (const std::string& p : paths) {
            TSHA1Digest expected{};
            ASSERT_TRUE(CalcFileSegmentedHash(p, expected, nullptr, nullptr, true, nullptr));
            EXPECT_TRUE(SHA1DigestEqual(record(m, p).Hash, expected)) << p;
            std::string where;
            int64_t size = 0;
            EXPECT_TRUE(m.LocateFile(expected, where, size));
            EXPECT_EQ(where, p);
            EXPECT_EQ(size, static_cast<int64_t>(fs::file_size(p)));
        }
        // The file on disk holds the first three hashed; the fourth waits for the next save.
        TDBFileServer onDisk(dir.File("UserData.db"));
        ASSERT_TRUE(onDisk.LoadFromFile());
        int hashed = 0;
        for (int i = 0; i < onDisk.Count(); ++i)
            hashed += !SHA1DigestIsZero(onDisk.GetItem(i)->Hash);
        EXPECT_EQ(hashed, 3);
        std::string where;
        int64_t size = 0;
        EXPECT_FALSE(m.LocateFile(digestWithSum(9, 9), where, size));
        EXPECT_FALSE(m.LocateFile(TSHA1Digest{}, where, size));
    }
    TDBFileServer onDisk(dir.File("UserData.db"));
    ASSERT_TRUE(onDisk.LoadFromFile());
    EXPECT_EQ(onDisk.Count(), 4);
    for (int i = 0; i < onDisk.Count(); ++i)
        EXPECT_FALSE(SHA1DigestIsZero(onDisk.GetItem(i)->Hash));
}

TEST_F(ShareFileManager, AnswersAreTakenOnlyFromTheBatchsServerAndUnansweredBatchesAreReportedAgain) {
    TServers servers(dir, "s", "[cmd.13]\nSilent=1\n");
    THost host({&servers});
    TShareFilesOptions options = fastOptions();
    options.BatchExpiryMs = 300;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, options);
    const std::string a = makeFile("a.bin", "alpha");
    ASSERT_TRUE(m.AddFile(a, hexOf(digestWithSum(7, 7)), 0));
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return servers.Reports().size() >= 1; }));
    const uint32_t id = static_cast<uint32_t>(GetLE(servers.Reports()[0].data() + 8, 4));

    auto answer = [&](uint32_t batch, uint8_t result, uint16_t fromPort) {
        Bytes body(13, 0);
        PutLE(body.data(), CMD_SHARE_REPORT_REPLY, 2);
        PutLE(body.data() + 4, batch, 4);
        body[8] = result;
        PutLE(body.data() + 9, 42, 4);
        TRecvData data;
        data.Body = body.data();
        data.BodyLength = static_cast<int32_t>(body.size());
        data.PeerIP = loopback();
        data.PeerPort = fromPort;
        m.HandleReportReply(data);
    };
    // A forged answer from another port changes nothing, nor does one for an unknown batch.
    answer(id, 1, static_cast<uint16_t>(servers.Port() + 1));
    answer(id + 1000, 1, servers.Port());
    EXPECT_NE(record(m, a).OwnerCount, 42);

    // Unanswered, the batch expires and the file goes out again.
    ASSERT_TRUE(awaitTrue([&] { return servers.Reports().size() >= 2; }));
    EXPECT_NE(record(m, a).ShareFileStatus, sfsOK);

    // The real server's answer to the pending batch is taken, with the owner count.
    servers.Configure("");
    host.manager = &m;
    ASSERT_TRUE(awaitTrue([&] { return record(m, a).ShareFileStatus == sfsOK; }));
    host.Detach();
    EXPECT_EQ(record(m, a).OwnerCount, 1);
}

TEST_F(ShareFileManager, ARefusedBatchLeavesItsRecordsAwaitingAnswer) {
    TServers servers(dir, "s", "[cmd.13]\nRefuse=1\n");
    THost host({&servers});
    TShareFilesOptions options = fastOptions();
    options.BatchExpiryMs = 600000;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, options);
    host.manager = &m;
    const std::string a = makeFile("a.bin", "alpha");
    ASSERT_TRUE(m.AddFile(a, hexOf(digestWithSum(7, 7)), 0));
    m.SetEnabled(true);
    ASSERT_TRUE(
        awaitTrue([&] { return m.Cycles() > 0 && m.PendingBatches() == 0 && !servers.Reports().empty(); }));
    host.Detach();
    EXPECT_EQ(record(m, a).ShareFileStatus, sfsUping);
}

TEST_F(ShareFileManager, AReReportRequestSendsReportedFilesAgainAtMostOnceAnInterval) {
    TServers servers(dir, "s");
    THost host({&servers});
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    host.manager = &m;
    const std::string a = makeFile("a.bin", "alpha");
    ASSERT_TRUE(m.AddFile(a, hexOf(digestWithSum(5, 6)), 0));
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return record(m, a).ShareFileStatus == sfsOK; }));
    ASSERT_EQ(servers.Reports().size(), 1u);

    // Inside the interval since the first (full) report: nothing goes out again.
    m.RequestReport(false);
    const uint64_t cycles = m.Cycles();
    ASSERT_TRUE(awaitTrue([&] { return m.Cycles() >= cycles + 2; }));
    EXPECT_EQ(servers.Reports().size(), 1u);
    EXPECT_EQ(record(m, a).ShareFileStatus, sfsOK);

    // Forgetting the last full report lets the next one send every reported file.
    m.RequestReport(true);
    ASSERT_TRUE(awaitTrue([&] { return servers.Reports().size() == 2; }));
    ASSERT_TRUE(awaitTrue([&] { return record(m, a).ShareFileStatus == sfsOK; }));
    EXPECT_EQ(record(m, a).OwnerCount, 1);  // the same owner counted once

    // A removed file is neither reported nor found.
    m.RemoveFile(a);
    std::string where;
    int64_t size = 0;
    EXPECT_FALSE(m.LocateFile(digestWithSum(5, 6), where, size));
    host.Detach();
}

TEST_F(ShareFileManager, SixtyOneFilesGoOutInTwoDatagramsOfSixtyAndOne) {
    TServers servers(dir, "s");
    THost host({&servers});
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    host.manager = &m;
    for (int i = 0; i < 61; ++i)
        ASSERT_TRUE(m.AddFile(makeFile("f" + std::to_string(i), "x"),
                              hexOf(digestWithSum(static_cast<uint8_t>(i + 1), 0)), 0));
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return servers.Reports().size() == 2; }));
    host.Detach();
    // The stand-in takes datagrams on several threads, so the two may be logged in either order.
    std::vector<size_t> sizes{servers.Reports()[0].size(), servers.Reports()[1].size()};
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes[1], 17u + 60 * 20);
    EXPECT_EQ(sizes[0], 17u + 20);
}

TEST_F(ShareFileManager, TheHashByteSumPicksTheServer) {
    TServers even(dir, "even"), odd(dir, "odd");
    THost host({&even, &odd});
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    host.manager = &m;
    const TSHA1Digest evenHash = digestWithSum(2, 4), oddHash = digestWithSum(2, 5);
    ASSERT_TRUE(m.AddFile(makeFile("e.bin", "e"), hexOf(evenHash), 0));
    ASSERT_TRUE(m.AddFile(makeFile("o.bin", "o"), hexOf(oddHash), 0));
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return !even.Reports().empty() && !odd.Reports().empty(); }));
    ASSERT_EQ(odd.Reports()[0].size(), 37u);
    EXPECT_TRUE(std::equal(oddHash.begin(), oddHash.end(), odd.Reports()[0].begin() + 17));
    ASSERT_EQ(even.Reports()[0].size(), 37u);
    EXPECT_TRUE(std::equal(evenHash.begin(), evenHash.end(), even.Reports()[0].begin() + 17));

    // A single report goes to the same pick, with mark 0 and an id below 999.
    EXPECT_TRUE(m.ReportSingle(oddHash));
    EXPECT_FALSE(m.ReportSingle(TSHA1Digest{}));
    ASSERT_TRUE(awaitTrue([&] { return odd.Reports().size() == 2; }));
    const Bytes single = odd.Reports()[1];
    ASSERT_EQ(single.size(), 37u);
    EXPECT_EQ(single[12], 0);
    EXPECT_LT(GetLE(single.data() + 8, 4), 999u);
    host.Detach();
}

TEST_F(ShareFileManager, AtStartAChangedFileIsHashedAgainAndAMissingOneDropped) {
    THost host({});
    host.online = false;
    const std::string kept = makeFile("kept.bin", "one"), gone = makeFile("gone.bin", "two");
    TSHA1Digest before{};
    {
        TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
        ASSERT_TRUE(m.AddFile(kept, "", 0));
        ASSERT_TRUE(m.AddFile(gone, "", 0));
        m.SetEnabled(true);
        ASSERT_TRUE(awaitTrue([&] { return record(m, kept).ShareFileStatus == sfsUpServer; }));
        before = record(m, kept).Hash;
    }
    std::ofstream(kept, std::ios::binary) << "changed content";
    fs::last_write_time(kept, fs::last_write_time(kept) + 5s);
    fs::remove(gone);
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    m.SetEnabled(true);
    TSHA1Digest expected{};
    ASSERT_TRUE(CalcFileSegmentedHash(kept, expected, nullptr, nullptr, true, nullptr));
    ASSERT_TRUE(awaitTrue([&] { return SHA1DigestEqual(record(m, kept).Hash, expected); }));
    EXPECT_FALSE(SHA1DigestEqual(before, expected));
    EXPECT_EQ(record(m, kept).FileSize, 15);
    EXPECT_LT(m.List().FindByPath(gone), 0);
}

TEST_F(ShareFileManager, RevalidationSortsEveryRecordByItsFileAndTheTwelveHourRule) {
    THost host({});
    host.serverTime = 46000.0;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());  // never enabled
    struct TCase {
        const char* name;
        double timeStamp;
        uint8_t status;
        bool hashed, touched, deleted;
        int expected;  // a status, or -1: removed
    };
    const double hour = 1.0 / 24;
    const std::vector<TCase> cases = {
        {"fresh", 46000.0 - 11 * hour, sfsOK, true, false, false, sfsOK},
        {"stale", 46000.0 - 13 * hour, sfsOK, true, false, false, sfsUpServer},
        {"ahead", 46000.0 + 13 * hour, sfsOK, true, false, false, sfsUpServer},
        {"never reported", 0, sfsUping, true, false, false, sfsUpServer},
        {"answer awaited", 46000.0, sfsUping, true, false, false, sfsOK},
        {"no hash", 46000.0, sfsOK, false, false, false, sfsCalcHash},
        {"interrupted", 46000.0, sfsCalcing, true, false, false, sfsCalcHash},
        {"changed", 46000.0, sfsOK, true, true, false, sfsCalcHash},
        {"deleted", 46000.0, sfsOK, true, false, true, -1},
    };
    for (const TCase& c : cases) {
        const std::string path = makeFile(std::string(c.name) + ".bin", c.name);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        TDateTime written = 0;
        ASSERT_TRUE(
            UnixTimeToLocalDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), written));
        TShareFileInfo info;
        info.Path = path;
        info.FileSize = 5;
        info.TimeStamp = c.timeStamp;
        info.ShareFileStatus = c.status;
        info.LastWriteTime = c.touched ? written - 1 : written;
        if (c.hashed) info.Hash = digestWithSum(1, 2);
        ASSERT_TRUE(m.List().AddFileInfo(info, false));
        if (c.deleted) fs::remove(path);
    }
    m.Revalidate();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TShareFileInfo info;
        const int at = m.List().FindByPath(dir.File(std::string(c.name) + ".bin"), &info);
        if (c.expected < 0) {
            EXPECT_LT(at, 0);
        } else {
            ASSERT_GE(at, 0);
            EXPECT_EQ(info.ShareFileStatus, c.expected);
        }
    }
}

TEST_F(ShareFileManager, ADisabledWorkerWaitsAtItsGateWithoutHoldingTheList) {
    THost host({});
    host.online = false;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());
    const std::string first = makeFile("first.bin", "one"), second = makeFile("second.bin", "two");
    ASSERT_TRUE(m.AddFile(first, "", 0));
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return record(m, first).ShareFileStatus == sfsUpServer; }));
    m.SetEnabled(false);
    const uint64_t cycles = m.Cycles();
    ASSERT_TRUE(m.AddFile(second, "", 0));  // wakes the worker, which must stay at the gate
    // Another thread takes the list's lock at once: the waiting worker does not hold it.
    auto taker = std::async(std::launch::async, [&] {
        m.List().Lock(true);
        m.List().Lock(false);
    });
    ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
    // Nothing signals "still waiting": a few idle slices pass and nothing moves. The cycle that was
    // under way may end, and may have hashed the new file (however long that takes on a busy
    // machine); no further.
    ASSERT_TRUE(awaitTrue([&] { return record(m, second).ShareFileStatus != sfsCalcing; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(m.Cycles(), cycles + 1);
    const uint8_t held = record(m, second).ShareFileStatus;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(record(m, second).ShareFileStatus, held);
    EXPECT_LE(m.Cycles(), cycles + 1);
    m.SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return record(m, second).ShareFileStatus == sfsUpServer; }));
}

TEST_F(ShareFileManager, AFileChangedWhileHashedIsHashedAgainAndADeletedOneIsDropped) {
    THost host({});
    host.online = false;
    const std::string changing = makeFile("changing.bin", std::string(100000, 'a'));
    const std::string leaving = makeFile("leaving.bin", "bye");
    // Grown after the pass read it: the bytes the reader has not seen must not be left out of the hash.
    TShareFilesOptions options = fastOptions();
    std::atomic<int> reads{0};
    options.AfterHashRead = [&](const std::string& path) {
        if (path == changing && reads.fetch_add(1) == 0)
            std::ofstream(changing, std::ios::binary | std::ios::app) << "appended";
    };
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, options);
    ASSERT_TRUE(m.AddFile(leaving, hexOf(digestWithSum(3, 3)), 0));
    ASSERT_TRUE(m.AddFile(changing, "", 0));
    m.SetEnabled(true);
    // The worker runs at the lowest priority: on a busy machine a pass may take long.
    ASSERT_TRUE(awaitTrue([&] { return record(m, changing).ShareFileStatus == sfsUpServer; }, 120s));
    TSHA1Digest expected{};
    ASSERT_TRUE(CalcFileSegmentedHash(changing, expected, nullptr, nullptr, true, nullptr));
    EXPECT_TRUE(SHA1DigestEqual(record(m, changing).Hash, expected));
    EXPECT_EQ(record(m, changing).FileSize, 100000 + 8);
    EXPECT_EQ(reads.load(), 2);

    // A shared file deleted under the running manager leaves the list and is no longer found.
    std::string where;
    int64_t size = 0;
    ASSERT_TRUE(m.LocateFile(digestWithSum(3, 3), where, size));
    fs::remove(leaving);
    ASSERT_TRUE(awaitTrue([&] { return m.List().FindByPath(leaving) < 0; }, 120s));
    EXPECT_FALSE(m.LocateFile(digestWithSum(3, 3), where, size));
}

// Online with one share server; keeps what would be sent.
class TCapturingHost : public TShareFilesHost {
public:
    bool Online() override { return true; }
    uint32_t UserId() override { return kUserId; }
    uint32_t SessionValue() override { return kSession; }
    double ServerTime() override { return 46000.5; }
    int32_t ShareServerCount() override { return 1; }
    bool ShareServer(int32_t, uint32_t& ip, uint16_t& port) override {
        ip = loopback();
        port = 9;
        return true;
    }
    bool SendToServer(uint32_t, uint16_t, const uint8_t* body, int32_t length) override {
        std::lock_guard guard(lock);
        sent.emplace_back(body, body + length);
        return true;
    }
    std::mutex lock;
    std::vector<Bytes> sent;
};

TEST_F(ShareFileManager, AReportPassOverManyRecordsDropsGoneFilesAndReportsTheRestInOrder) {
    // More records than one hold of the lock walks, with gone files on both sides of the holds' edges.
    TCapturingHost host;
    TShareFilesManager m(host, dir.File("UserData.db"), nullptr, fastOptions());  // never enabled
    constexpr int kFiles = 1300;
    std::vector<TSHA1Digest> expected;  // from the last record to the first
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = makeFile("r" + std::to_string(i) + ".bin", "x");
        TSHA1Digest hash{};
        PutLE(hash.data(), static_cast<uint32_t>(i + 1), 4);
        TShareFileInfo info;  // straight into the list: AddFile would save the list each time
        info.Path = path;
        info.FileSize = 1;
        info.Hash = hash;
        info.ShareFileStatus = sfsUpServer;
        ASSERT_TRUE(m.List().AddFileInfo(info, false));
        if (i % 100 == 7 || i == 511 || i == 512 || i == kFiles - 1)
            fs::remove(path);
        else
            expected.insert(expected.begin(), hash);
    }
    m.ReportPass();
    EXPECT_EQ(m.List().Count(), static_cast<int>(expected.size()));
    std::vector<TSHA1Digest> reported;
    for (const Bytes& body : host.sent) {
        ASSERT_LE(body.size(), 17u + 60 * 20);
        for (size_t at = 17; at + 20 <= body.size(); at += 20) {
            TSHA1Digest hash{};
            std::copy(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at) + 20,
                      hash.begin());
            reported.push_back(hash);
        }
    }
    EXPECT_EQ(host.sent.size(), (expected.size() + 59) / 60);
    EXPECT_TRUE(reported == expected);
    m.List().Lock(true);
    for (int i = 0; i < m.List().Count(); ++i)
        EXPECT_EQ(m.List().GetItem(i)->ShareFileStatus, sfsUping);
    m.List().Lock(false);
}

TEST_F(ShareFileManager, TheWorkerRunsAtLowPriorityAndEndsPromptlyWhileHashing) {
    THost host({});
    host.online = false;
    const std::string big = dir.File("big.bin");
    { std::ofstream(big, std::ios::binary).put('x'); }
    fs::resize_file(big, int64_t{1} << 30);  // sparse: reading it costs little, the pauses do
    auto m = std::make_unique<TShareFilesManager>(host, dir.File("UserData.db"), nullptr, fastOptions());
    ASSERT_TRUE(m->AddFile(big, "", 0));
    m->SetEnabled(true);
    ASSERT_TRUE(awaitTrue([&] { return record(*m, big).ShareFileStatus == sfsCalcing; }));
    // Some thread of this process now runs at the lowest priority: the worker.
    bool lowered = false;
    for (const auto& e : fs::directory_iterator("/proc/self/task"))
        if (getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(e.path().filename()))) == 19)
            lowered = true;
    EXPECT_TRUE(lowered);
    const auto start = Clock::now();
    m.reset();
    // A hang, not a speed figure: at the lowest priority on a busy machine the worker is seldom given
    // the processor to see the stop, while hashing the rest of the gigabyte takes minutes.
    EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace sorrel
