// The peer block transfer on loopback.
//   rtt         the transport's framed round trip (200-byte request, 1 KB reply), p50: the way bench_udp
//               measures it, in this run
//   throughput  one SorrelSrv holder to one SorrelSrv downloader through the servers stand-in, budgets
//               unlimited: MiB/s, CPU ms per MiB of each process, and the ratio to the ceiling that the
//               request windows allow (two batches of 16 blocks in flight per round trip); the round
//               trip is measured before each round
//   udp pair    a plain UDP sender and receiver (two threads, 1060-byte datagrams of 1 KiB payload each)
//               in the same run, alternating with the throughput rounds: the machine's own ceiling for
//               the throughput figures (MiB of payload a second at the receiver, CPU per MiB of both)
//   latency     10 tasks x 20 scripted peers in one process: a block datagram's arrival on the listener
//               thread to the task taking it, p50/p99, and heap allocations per block datagram while
//               blocks flow (the peers build their datagrams without allocating)
// Usage: bench_peer [throughput MiB, default 64] [rounds, default 3] [another SorrelSrv build: its
// throughput rounds run beside this build's, taking turns at going first]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCpu.h"
#include "common/ByteOrder.h"
#include "common/Encrypt.h"
#include "common/UDPClientClass.h"
#include "platform/UniqueFd.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

#include "bench/CountAllocations.h"

using namespace sorrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds 127.0.0.last in network byte order for socket addresses and for the transport's bind and
// send calls. The default 1 gives 127.0.0.1. latency() passes 9 for its own outside address,
// 127.0.0.9.
uint32_t loopback(int last = 1) {
    return htonl((127u << 24) | uint32_t(last));
}

// Takes the samples by copy and sorts them. The index is p times the count, rounded down and
// clamped to the last element. With 2000 samples, p 0.5 picks element 1000, p 0.99 element 1980
// and p 1.0 the last. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// For an even count this is the upper of the two middle values: of four samples it returns the
// third smallest.
double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// ---------------------------------------------------------------------------------------------------
// Round trip

double roundTripMicros(int count = 2000) {
    // Two transports on free ports: b answers every datagram with 1024 bytes of ones, and a times
    // each 200-byte request until its reply comes back.
    TUDPClient a, b;
    a.UserID = 1000;
    b.UserID = 2000;
    a.SetDefaultPort(test::FreeUdpPortOn());
    b.SetDefaultPort(test::FreeUdpPortOn());
    b.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& d) {
        std::memset(d.ReplyBuffer, 1, 1024);
        d.ReplyLength = 1024;
    };
    a.SetActive(true);
    b.SetActive(true);
    const uint16_t port = uint16_t(b.DefaultPort());
    uint8_t request[200] = {}, reply[1400];
    std::vector<double> micros;
    micros.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        int32_t n = 0;
        const auto start = Clock::now();
        // Only exchanges that SendAndWait reports as answered are timed, so a lost one leaves no
        // sample; if none is answered the median is 0.
        if (a.SendAndWait(loopback(), port, request, sizeof request, reply, sizeof reply, n, 0, 0, 250))
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    a.SetActive(false);
    b.SetActive(false);
    return median(micros);
}

// ---------------------------------------------------------------------------------------------------
// Throughput between two SorrelSrv processes

struct TThroughput {
    // Seconds is wall time from adding the task to its finish event. The CPU fields are CPU
    // seconds and the sleep fields are counts, each the difference across that span for one
    // process. A default-constructed value has Done false, which Run reports as a download that
    // did not finish.
    double Seconds = 0;
    double HolderCpu = 0;
    double DownloaderCpu = 0;
    long HolderSleeps = 0;
    long DownloaderSleeps = 0;
    bool Done = false;
};

TThroughput throughput(int64_t bytes, const std::string& program) {
    test::TempFolder root;
    std::ofstream(root / "servers.ini") << "[server]\nOutsideBase=1\n";
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS,
                                  {"--bind", "127.0.0.1", "--port", "0", "--config", root / "servers.ini",
                                   "--log", root / "servers.log"});
    const fs::path log = root.path() / "servers.log";
    // The downloader logs in first: the stand-in tells it 127.0.0.1, the holder 127.0.0.2.
    const uint16_t downPort =
        test::WriteServiceSettings(root.path() / "down", {"127.0.0.1", servers.Address, servers.Port});
    test::ServiceProcess downloader(root.path() / "down", {}, program);
    if (!downloader.WaitRunning() ||
        !test::PollUntil([&] { return test::StandinReceived(log, "127.0.0.1", downPort, 2); }, 20s))
        return {};
    const fs::path file = root.path() / "hold/down/film.bin";
    const uint16_t holdPort =
        test::WriteServiceSettings(root.path() / "hold", {"127.0.0.2", servers.Address, servers.Port});
    test::WritePatternFile(file, uint64_t(bytes));
    TSHA1Digest hash{};
    // The hash is computed before the holder starts. The same digest goes into the download URL
    // and the task parameters below, so the downloader asks for exactly the file the holder
    // shares.
    CalcFileSegmentedHash(file.string(), hash, nullptr, nullptr, true, nullptr);
    test::SeedShareList((root.path() / "hold/data").string(), {file});
    test::ServiceProcess holder(root.path() / "hold", {}, program);
    // The log search uses an upper-case copy of the hex digest, while the URL keeps the case
    // SHA1DigestToHex gives.
    std::string hex = SHA1DigestToHex(hash);
    for (char& c : hex)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!holder.WaitRunning() ||
        !test::PollUntil([&] { return test::StandinReceived(log, "127.0.0.2", holdPort, 13, hex); }, 60s)) {
        std::fprintf(stderr, "holder did not report its file\n");
        return {};
    }
    auto dm = test::ConnectClient(downloader);
    TDownTaskParam param;
    param.MainUrl = "sorrel://|file|film.bin|" + std::to_string(bytes) + "|" + SHA1DigestToHex(hash) + "|/";
    param.FileName = "film.bin";
    param.FileSize = bytes;
    param.BrenmoorHash = hash;
    TThroughput r;
    // Baselines are read right before the task is added, so each difference below covers only the
    // transfer.
    const double holdBefore = ProcessCpuSeconds(holder.Pid()),
                 downBefore = ProcessCpuSeconds(downloader.Pid());
    const long holdSleeps = ProcessSleeps(holder.Pid()), downSleeps = ProcessSleeps(downloader.Pid());
    const auto start = Clock::now();
    int32_t handle = 0;
    if (!dm->AddDownTask(param, false, false, &handle)) return {};
    // Each poll drains all pending events and any TaskFinished ends the wait. After 300 s Done
    // stays false, while the elapsed time and CPU figures are still filled in.
    r.Done = test::PollUntil(
        [&] {
            for (const TDMEvent& e : dm->TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished) return true;
            return false;
        },
        300s);
    r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.HolderCpu = ProcessCpuSeconds(holder.Pid()) - holdBefore;
    r.DownloaderCpu = ProcessCpuSeconds(downloader.Pid()) - downBefore;
    r.HolderSleeps = ProcessSleeps(holder.Pid()) - holdSleeps;
    r.DownloaderSleeps = ProcessSleeps(downloader.Pid()) - downSleeps;
    return r;
}

// ---------------------------------------------------------------------------------------------------
// Latency and allocations: 10 tasks x 20 scripted peers in one process

constexpr int kTasks = 10;
constexpr int kPeers = 20;
// 10 tasks of 2048 blocks make 20480 blocks in all: the quarter mark is block 5120 and the half
// mark block 10240.
constexpr int32_t kBlocks = 2048;  // 2 MiB a task
constexpr uint32_t kOwnUser = 500;

// One function generates both the source files that are hashed and the bytes the scripted peers
// send, so every served block matches its task's hash. Example: task 2, offset 1000 gives 7000 + 3
// + 2 = 7005, truncated to 93.
uint8_t patternByte(int task, int64_t offset) {
    return uint8_t(offset * 7 + offset / 251 + task);
}

// A task manager that notes when each block reaches its task.
class TTimedManager : public TTaskManager {
public:
    // One nanosecond timestamp per task and block, 20480 slots. The listener thread stores it and
    // the scheduler swaps it back to 0, so zero means no pending arrival.
    std::vector<std::atomic<int64_t>> Arrival = std::vector<std::atomic<int64_t>>(size_t(kTasks) * kBlocks);
    // Reserved to one entry per block before the run. Samples stop at capacity, so pushing never
    // reallocates and adds nothing to the allocation count.
    std::vector<double> Micros;  // on the scheduler thread only
    // Counts every block handed to a task, including those whose slot could not be found.
    std::atomic<int64_t> Taken{0};
    // Allocations counted between a quarter and a half of all blocks: every task is downloading then,
    // none is finishing.
    std::atomic<uint64_t> AllocationsAtQuarter{0}, AllocationsAtHalf{0};
    // Filled by latency() before any peer or task exists; TaskOf reads it from both the peers'
    // threads and the scheduler.
    std::array<TSHA1Digest, kTasks> Hashes{};

    // Steady-clock nanoseconds; only differences of two of these are used.
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }
    // Linear search of the ten digests by their 20 raw bytes; -1 when none matches.
    int TaskOf(const uint8_t* hash) const {
        for (int t = 0; t < kTasks; ++t)
            if (std::memcmp(Hashes[size_t(t)].data(), hash, 20) == 0) return t;
        return -1;
    }
    // Reads the task's hash at offset 0 and the block index as four little-endian bytes at 25,
    // each five bytes lower than where TScriptedPeer puts them in its datagram. Example: task 3,
    // index 17 gives slot 3 * 2048 + 17 = 6161. An unknown hash or an index outside 0..2047 gives
    // SIZE_MAX.
    size_t Slot(const uint8_t* payload) const {
        const int task = TaskOf(payload);
        const int64_t index = int32_t(uint32_t(GetLE(payload + 25, 4)));
        if (task < 0 || task >= kTasks || index < 0 || index >= kBlocks) return SIZE_MAX;
        return size_t(task) * kBlocks + size_t(index);
    }

protected:
    // Records the delay for each block before the base class handles it, so the measured span ends
    // when the task takes the block.
    void HandBlockToTask(TDownTask& task, uint32_t ip, uint16_t port, const uint8_t* payload,
                         int32_t length) override {
        const size_t slot = Slot(payload);
        if (slot != SIZE_MAX) {
            // exchange takes the stamp and clears it in one step, so a block is timed once; a
            // repeat delivery of a taken block finds 0 and adds no sample.
            const int64_t arrived = Arrival[slot].exchange(0);
            if (arrived != 0 && Micros.size() < Micros.capacity())
                Micros.push_back(double(Now() - arrived) / 1000.0);
        }
        const int64_t taken = ++Taken;
        // Taken rises by one per call, so each mark is crossed exactly once; the two snapshots
        // frame 5120 blocks in mid-run.
        if (taken == int64_t(kTasks) * kBlocks / 4) AllocationsAtQuarter = bench::AllocationCount();
        if (taken == int64_t(kTasks) * kBlocks / 2) AllocationsAtHalf = bench::AllocationCount();
        TTaskManager::HandBlockToTask(task, ip, port, payload, length);
    }
};

// A peer serving every task's blocks: it reads block requests in place and builds each datagram in a
// buffer of its own.
class TScriptedPeer {
public:
    // The read callback captures this, so the peer must keep one address while active; latency()
    // holds each peer in a unique_ptr. One work thread answers all of this peer's requests.
    TScriptedPeer(uint32_t userId, const TTimedManager& manager) : userId_(userId), manager_(manager) {
        socket_.UserID = userId;
        socket_.WorkThreadCount = 1;
        socket_.BindAddress = loopback();
        socket_.SetDefaultPort(test::FreeUdpPortOn());
        socket_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onRequest(d); };
        socket_.SetActive(true);
    }
    // The socket is stopped first, so no request callback runs while the peer is being torn down.
    ~TScriptedPeer() { socket_.SetActive(false); }
    uint16_t Port() const { return uint16_t(socket_.DefaultPort()); }

private:
    // Accepts only bodies of at least 293 bytes whose first two little-endian bytes are
    // CMD_REQUEST_BLOCKS. The hash is at 4, the block count in byte 36 and four-byte indices from
    // 293 on, so 16 blocks need 293 + 64 = 357 bytes. Unknown hashes and short bodies get no
    // answer.
    void onRequest(const TRecvData& d) {
        if (d.BodyLength < 293 || GetLE(d.Body, 2) != CMD_REQUEST_BLOCKS) return;
        const int task = manager_.TaskOf(d.Body + 4);
        const int count = d.Body[36];
        if (task < 0 || task >= kTasks || d.BodyLength < 293 + 4 * count) return;
        // The 1060-byte datagram lives on the stack and is rebuilt for each index, so answering a
        // request allocates nothing.
        uint8_t datagram[36 + 1024];
        for (int i = 0; i < count; ++i) {
            const int32_t index = int32_t(uint32_t(GetLE(d.Body + 293 + 4 * i, 4)));
            // An out-of-range index is skipped; the rest of the request is still answered.
            if (index < 0 || index >= kBlocks) continue;
            datagram[0] = 2;
            std::memcpy(datagram + 5, d.Body + 4, 20);
            PutLE(datagram + 25, userId_, 4);
            datagram[29] = 0;
            PutLE(datagram + 30, uint32_t(index), 4);
            PutLE(datagram + 34, 1024, 2);
            // Payload byte b of a block is pattern byte index * 1024 + b of the task's source
            // file, the same bytes that were hashed.
            for (int b = 0; b < 1024; ++b)
                datagram[36 + b] = patternByte(task, int64_t(index) * 1024 + b);
            // The CRC is written last because it covers every byte after it, from the hash through
            // the payload: 1055 bytes.
            PutLE(datagram + 1, CalcCRC32(datagram + 5, int(sizeof datagram - 5)), 4);
            socket_.SendBuffer(d.PeerIP, d.PeerPort, datagram, int32_t(sizeof datagram));
        }
    }

    uint32_t userId_;
    // The manager must outlive the peer; in latency() the peers are declared after it and so are
    // destroyed first.
    const TTimedManager& manager_;
    TUDPClient socket_;
};

struct TLatency {
    double P50 = 0, P99 = 0, AllocationsPerBlock = 0;
    int64_t Blocks = 0;
    bool Done = false;
};

// Runs one task manager with ten tasks in this process against twenty scripted peers. The
// transport stamps each block's arrival, the scheduler takes the block and records the delay, and
// the figures are read once all tasks finish or 120 s pass. Done is false when they did not all
// finish.
TLatency latency() {
    test::TempFolder root;
    fs::create_directories(root.path() / "down");
    fs::create_directories(root.path() / "Data");
    TTimedManager manager;
    // One sample slot per block, so Micros never grows while blocks flow.
    manager.Micros.reserve(size_t(kTasks) * kBlocks);
    TUDPClient transport;
    transport.UserID = kOwnUser;
    transport.BindAddress = loopback();
    transport.SetDefaultPort(test::FreeUdpPortOn());
    transport.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& d) {
        manager.DispatchPeerCommand(PeerCommandCode(d.Body, d.BodyLength), d.PeerIP, d.PeerPort, d.Body,
                                    d.BodyLength);
    };
    // The arrival is stamped before the datagram is queued, so the measured delay includes its
    // wait in the queue. Datagrams shorter than 31 bytes are queued unstamped.
    transport.OnUDPClientFTPData = [&](TUDP&, const uint8_t* b, int32_t n, uint32_t ip, uint16_t port) {
        const size_t slot = n >= 31 ? manager.Slot(b) : SIZE_MAX;
        if (slot != SIZE_MAX) manager.Arrival[slot] = TTimedManager::Now();
        manager.QueueRawDatagram(b, n, ip, port);
    };
    transport.SetActive(true);
    manager.SetDownListFileName(root / "Data/DownTask.lst");
    // Outgoing messages go through SendData when the manager asks for encryption and through
    // SendBuffer otherwise.
    manager.OnUDPSendBuffer = [&](TTaskManager&, uint32_t ip, uint16_t port, const uint8_t* b, int32_t n,
                                  bool encrypt) {
        return encrypt ? transport.SendData(ip, port, b, n) : transport.SendBuffer(ip, port, b, n);
    };
    TSessionIdentity me;
    me.UserId = kOwnUser;
    me.OutsideIp = loopback(9);
    me.OutsidePort = uint16_t(transport.DefaultPort());
    manager.SetSessionIdentity(me, 1);
    // Set to kTasks, the number of tasks added below.
    manager.SetMaxDownTaskCount(kTasks);
    std::atomic<int> finished{0};
    // Counted atomically because the poll below reads it from this thread.
    manager.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };

    // Each task's file differs, so each has a content hash of its own.
    for (int t = 0; t < kTasks; ++t) {
        // Each task's 2 MiB file is written only to be hashed and is then removed; the peers
        // regenerate the bytes from patternByte on request.
        const fs::path source = root.path() / ("source" + std::to_string(t));
        std::string bytes(size_t(kBlocks) * 1024, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(patternByte(t, int64_t(i)));
        std::ofstream(source, std::ios::binary) << bytes;
        CalcFileSegmentedHash(source.string(), manager.Hashes[size_t(t)], nullptr, nullptr, true, nullptr);
        fs::remove(source);
    }
    // Created after the hashes are in place, since each peer's request handler looks hashes up in
    // them.
    std::vector<std::unique_ptr<TScriptedPeer>> peers;
    for (int p = 0; p < kPeers; ++p)
        peers.push_back(std::make_unique<TScriptedPeer>(1000 + uint32_t(p), manager));
    manager.SetActive(true);
    std::vector<std::shared_ptr<TDownTask>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        TDownTaskParam p;
        p.FileSize = int64_t(kBlocks) * 1024;
        p.BrenmoorHash = manager.Hashes[size_t(t)];
        p.FileName = "t" + std::to_string(t) + ".bin";
        p.DestFileName = root / ("down/" + p.FileName);
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = "sorrel://|file|" + p.FileName + "|" + std::to_string(p.FileSize) + "|" +
                    SHA1DigestToHex(p.BrenmoorHash) + "|/";
        auto task = manager.AddDownTask(p, "");
        // A task that cannot be added ends the run with a default TLatency, Done false.
        if (!task) return {};
        tasks.push_back(task);
    }
    {
        // Held by the bench, so no list lock: a task's lock is never waited for under it.
        for (auto& task : tasks)
            for (int p = 0; p < kPeers; ++p) {
                // Every task gets all twenty peers as sources, each with a complete query reply
                // for that task's hash, so downloading can begin without a look-up or query
                // exchange.
                TPeerEntry entry;
                entry.UserId = 1000 + uint32_t(p);
                entry.OutsideIp = entry.LocalIp = loopback();
                entry.OutsidePort = entry.LocalPort = peers[size_t(p)]->Port();
                entry.ClientVersion = 1171;
                task->AddPeerSource(entry);
                TQueryFileReply reply;
                reply.Hash = task->Record().BrenmoorHash;
                reply.UserId = entry.UserId;
                reply.State = qsComplete;
                task->TakeQueryReply(entry.OutsideIp, entry.OutsidePort, reply);
            }
    }
    TLatency r;
    r.Done = test::PollUntil([&] { return finished.load() == kTasks; }, 120s);
    manager.SetActive(false);
    transport.SetActive(false);
    r.Blocks = manager.Taken.load();
    r.P50 = percentile(manager.Micros, 0.5);
    r.P99 = percentile(manager.Micros, 0.99);
    // Zero means the half mark was never reached. Otherwise the difference covers 5120 blocks, so
    // 512 allocations between the marks give 0.1 a block.
    if (manager.AllocationsAtHalf.load() != 0)
        r.AllocationsPerBlock =
            double(manager.AllocationsAtHalf.load() - manager.AllocationsAtQuarter.load()) /
            double(int64_t(kTasks) * kBlocks / 4);
    return r;
}

// ---------------------------------------------------------------------------------------------------
// A plain UDP sender and receiver

double threadCpuSeconds() {
    // CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so the sender and receiver threads
    // are each measured on their own.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct TUdpPair {
    double Rate = 0;       // MiB of payload a second at the receiver
    double CpuPerMiB = 0;  // ms, sender and receiver together
};

// A baseline for the machine: one thread sends count datagrams of 1060 bytes over loopback to a
// receiver thread as fast as the socket takes them. The receiver times the span from first to last
// arrival.
TUdpPair plainUdp(int64_t bytes) {
    constexpr int kDatagram = 1060;
    constexpr int kPayload = 1024;
    TUniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    TUniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A 4 MiB receive buffer is asked for; the result is not checked, and the kernel may grant a
    // different size.
    int big = 4 << 20;
    ::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = loopback();
    socklen_t len = sizeof at;
    // Binding to port 0 lets the kernel choose a port; getsockname writes it back into at, which
    // the sender then uses as its destination.
    if (::bind(rx.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(rx.Get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return {};
    // Payload is counted as 1024 bytes per datagram: 64 MiB gives 65536 datagrams.
    const int64_t count = bytes / kPayload;
    std::atomic<double> receiverCpu{0};
    std::atomic<int64_t> received{0};
    // Written only by the receiver thread and read after join, which orders the reads after the
    // writes.
    Clock::time_point first{}, last{};
    std::thread receiver([&] {
        const double cpu0 = threadCpuSeconds();
        uint8_t buffer[2048];
        pollfd p{rx.Get(), POLLIN, 0};
        int64_t got = 0;
        // Ends when every datagram has arrived, or after 300 ms without one, which is how lost
        // datagrams end the loop.
        while (got<count&& ::poll(&p, 1, 300)> 0) {
            if (::recv(rx.Get(), buffer, sizeof buffer, 0) <= 0) break;
            // Timing starts at the first arrival, so waiting for the sender to start is not
            // counted; N datagrams span N - 1 gaps.
            if (got++ == 0) first = Clock::now();
            last = Clock::now();
        }
        received = got;
        receiverCpu = threadCpuSeconds() - cpu0;
    });
    const double senderCpu0 = threadCpuSeconds();
    uint8_t datagram[kDatagram] = {2};
    // Each datagram is sent until sendto accepts it; the retries count toward the sender's CPU
    // time.
    for (int64_t i = 0; i < count; ++i) {
        // A full socket buffer: the sender waits a moment, as a paced sender would.
        while (::sendto(tx.Get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&at), sizeof at) <
               0)
            std::this_thread::yield();
    }
    const double senderCpu = threadCpuSeconds() - senderCpu0;
    receiver.join();
    TUdpPair r;
    const double mib = double(received.load()) * kPayload / (1024.0 * 1024.0);
    const double seconds = std::chrono::duration<double>(last - first).count();
    // No datagram, or only one, leaves both figures 0.
    if (mib <= 0 || seconds <= 0) return r;
    r.Rate = mib / seconds;
    // Example: 0.5 s of sender and 0.3 s of receiver CPU for 64 MiB give 12.5 ms per MiB.
    r.CpuPerMiB = (senderCpu + receiverCpu.load()) * 1000 / mib;
    return r;
}

// One service build's rounds.
struct TServiceRuns {
    std::string Name;
    std::string Program;
    // Each vector gains one entry per finished round; a round whose download does not finish adds
    // to none of them.
    std::vector<double> Rates, Ratios, HoldCpu, DownCpu, Rtts, HoldSleeps, DownSleeps;

    // The round trip is measured right before the transfer, so the ceiling reflects the machine in
    // that round.
    void Run(int round, int64_t mib) {
        const double rtt = roundTripMicros();
        const TThroughput t = throughput(mib * 1024 * 1024, Program);
        if (!t.Done) {
            std::printf("%s round %d: the download did not finish\n", Name.c_str(), round + 1);
            return;
        }
        const double rate = double(mib) / t.Seconds;
        // Two batches of 16 one-KiB blocks in flight per round trip.
        const double ceiling = (32.0 / 1024.0) / (rtt / 1e6);
        Rtts.push_back(rtt);
        Rates.push_back(rate);
        Ratios.push_back(rate / ceiling);
        // CPU seconds become ms per MiB: 0.8 s over 64 MiB gives 12.5 ms.
        HoldCpu.push_back(t.HolderCpu * 1000 / double(mib));
        DownCpu.push_back(t.DownloaderCpu * 1000 / double(mib));
        HoldSleeps.push_back(double(t.HolderSleeps) / double(mib));
        DownSleeps.push_back(double(t.DownloaderSleeps) / double(mib));
        std::printf(
            "%s round %d: %lld MiB in %.2f s = %.1f MiB/s; round trip %.1f us, ceiling %.1f MiB/s, ratio "
            "%.3f; CPU per MiB holder %.1f ms, downloader %.1f ms; thread sleeps per MiB holder %.0f, "
            "downloader %.0f\n",
            Name.c_str(), round + 1, static_cast<long long>(mib), t.Seconds, rate, rtt, ceiling,
            rate / ceiling, HoldCpu.back(), DownCpu.back(), HoldSleeps.back(), DownSleeps.back());
    }

    void Report(const std::vector<double>& udpRates, const std::vector<double>& udpCpu) const {
        // A build with no finished round prints nothing.
        if (Rates.empty()) return;
        std::printf(
            "%s medians: %.1f MiB/s (%.1f-%.1f), round trip %.1f us, ratio to the window ceiling %.3f, CPU "
            "per "
            "MiB holder %.1f ms (%.1f-%.1f), downloader %.1f ms (%.1f-%.1f); thread sleeps per MiB holder "
            "%.0f, "
            "downloader %.0f (a wake-up for each 16-block request: 64 a MiB)\n",
            Name.c_str(), median(Rates), *std::min_element(Rates.begin(), Rates.end()),
            *std::max_element(Rates.begin(), Rates.end()), median(Rtts), median(Ratios), median(HoldCpu),
            *std::min_element(HoldCpu.begin(), HoldCpu.end()),
            *std::max_element(HoldCpu.begin(), HoldCpu.end()), median(DownCpu),
            *std::min_element(DownCpu.begin(), DownCpu.end()),
            *std::max_element(DownCpu.begin(), DownCpu.end()), median(HoldSleeps), median(DownSleeps));
        // Compared with the medians of all plain UDP rounds in the run, which every build shares;
        // skipped when there are none or their rate median is 0.
        if (udpRates.empty() || median(udpRates) <= 0) return;
        std::printf(
            "%s beside the plain UDP pair: rate %.3f of it (goal 0.5), CPU per MiB of both services %.2f "
            "times its (goal 2)\n",
            Name.c_str(), median(Rates) / median(udpRates),
            (median(HoldCpu) + median(DownCpu)) / median(udpCpu));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    // Runs once, before any throughput or UDP round.
    const TLatency l = latency();
    std::printf(
        "latency (%d tasks x %d peers, %lld blocks%s): arrival -> task p50 %.1f us, p99 %.1f us; "
        "heap allocations per block datagram %.3f\n",
        kTasks, kPeers, static_cast<long long>(l.Blocks), l.Done ? "" : ", INCOMPLETE", l.P50, l.P99,
        l.AllocationsPerBlock);

    std::vector<double> udpRates, udpCpu;
    // The seven empty braces are the sample vectors, one per field after Program.
    std::vector<TServiceRuns> services{{"throughput", SORREL_SRV, {}, {}, {}, {}, {}, {}, {}}};
    if (argc > 3) services.push_back({"other build", argv[3], {}, {}, {}, {}, {}, {}, {}});
    for (int round = 0; round < rounds; ++round) {
        // The plain pair and each build take turns at going first.
        const size_t runs = services.size() + 1;
        for (size_t k = 0; k < runs; ++k) {
            const size_t which = (size_t(round) + k) % runs;
            if (which < services.size()) {
                services[which].Run(round, mib);
                continue;
            }
            const TUdpPair u = plainUdp(mib * 1024 * 1024);
            udpRates.push_back(u.Rate);
            udpCpu.push_back(u.CpuPerMiB);
            std::printf("udp pair round %d: %.1f MiB/s, CPU per MiB %.2f ms\n", round + 1, u.Rate,
                        u.CpuPerMiB);
        }
    }
    // Printed only when at least one UDP round ran.
    if (!udpRates.empty())
        std::printf("udp pair medians: %.1f MiB/s (%.1f-%.1f), CPU per MiB %.2f ms (%.2f-%.2f)\n",
                    median(udpRates), *std::min_element(udpRates.begin(), udpRates.end()),
                    *std::max_element(udpRates.begin(), udpRates.end()), median(udpCpu),
                    *std::min_element(udpCpu.begin(), udpCpu.end()),
                    *std::max_element(udpCpu.begin(), udpCpu.end()));
    for (const TServiceRuns& s : services)
        s.Report(udpRates, udpCpu);
    return 0;
}
