// The UDP message transport against plain sockets on loopback, side by side in one run:
// - request/reply round trip (200-byte request, 1 KB reply): p50 and p99, and the CPU time of the
//   whole process (every thread: echo, listeners, work threads, requester) per round trip;
// - the highest one-way rate of single-fragment messages that arrives without a loss;
// - heap allocations per received single-fragment datagram.
// The plain baseline is two threads doing sendto/recvfrom, with the same 32 KB receive buffer.
// The transport's round trip runs with and without the request's look for its reply before it
// sleeps (microseconds as the argument). Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true so the cases alternate, and read the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "common/UDPClientClass.h"

#include "bench/CountAllocations.h"

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;

constexpr int kRequest = 200;
constexpr int kReply = 1024;
constexpr int kMessage = 200;
constexpr int kRecvBuf = 32768;

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct PlainSocket {
    int fd;
    sockaddr_in address{};
    PlainSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = loopback();
        socklen_t len = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        int size = kRecvBuf;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~PlainSocket() { ::close(fd); }
    uint16_t Port() const { return ntohs(address.sin_port); }
    void SendTo(const sockaddr_in& to, const void* data, size_t n) const {
        ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

// User and system CPU time of all the process's threads so far, in microseconds.
double processCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void reportCpu(benchmark::State& state, double cpuMicros) {
    if (state.iterations() > 0) state.counters["cpu_us_per_rt"] = cpuMicros / double(state.iterations());
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// ---------------------------------------------------------------------------------------------------
// Round trip

void BM_PlainRoundTrip(benchmark::State& state) {
    PlainSocket client, server;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t in[2048], out[kReply] = {};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        while (!stop) {
            len = sizeof from;
            if (::recvfrom(server.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                server.SendTo(from, out, sizeof out);
        }
    });
    uint8_t request[kRequest] = {}, reply[2048];
    std::vector<double> micros;
    micros.reserve(1 << 20);
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        const auto start = Clock::now();
        client.SendTo(server.address, request, sizeof request);
        ::recv(client.fd, reply, sizeof reply, 0);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportCpu(state, processCpuMicros() - cpuBefore);
    stop = true;
    echo.join();
    reportPercentiles(state, micros);
}

void BM_TransportRoundTrip(benchmark::State& state) {
    TUDPClient a, b;
    for (TUDPClient* t : {&a, &b})
        t->ReplySpin = std::chrono::microseconds(state.range(0));
    a.UserID = 1000;
    b.UserID = 2000;
    a.SetDefaultPort(freePort());
    b.SetDefaultPort(freePort());
    b.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& d) {
        std::memset(d.ReplyBuffer, 1, kReply);
        d.ReplyLength = kReply;
    };
    a.SetActive(true);
    b.SetActive(true);
    const uint16_t port = static_cast<uint16_t>(b.DefaultPort());
    uint8_t request[kRequest] = {}, reply[1400];
    std::vector<double> micros;
    micros.reserve(1 << 20);
    int64_t failures = 0;
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        int32_t n = 0;
        const auto start = Clock::now();
        if (!a.SendAndWait(loopback(), port, request, kRequest, reply, sizeof reply, n, 0, 0, 250))
            ++failures;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportCpu(state, processCpuMicros() - cpuBefore);
    reportPercentiles(state, micros);
    state.counters["failures"] = static_cast<double>(failures);
}

// ---------------------------------------------------------------------------------------------------
// One-way rate: raise a paced sender's rate until the receiver loses something.

// Sends count datagrams at about rate per second through send(), in 1 ms slices.
void paced(int64_t rate, int64_t count, const std::function<void()>& send) {
    const int64_t perSlice = std::max<int64_t>(1, rate / 1000);
    const auto start = Clock::now();
    for (int64_t sent = 0, slice = 0; sent < count; ++slice) {
        for (int64_t i = 0; i < perSlice && sent < count; ++i, ++sent)
            send();
        const auto next = start + std::chrono::microseconds((slice + 1) * 1000 * perSlice * 1000 / rate);
        while (Clock::now() < next) {
        }
    }
}

// The highest rate (from 5k/s up by 20 %) at which a 0.25 s burst arrives whole in one of three
// tries (the tries keep a busy machine's scheduling hiccups from ending the climb early).
template <typename Trial>
int64_t losslessRate(Trial trial) {
    int64_t best = 0;
    for (int64_t rate = 5000; rate < 5000000; rate = rate * 6 / 5) {
        const int64_t count = rate / 4;
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt)
            whole = trial(rate, count) >= count;
        if (!whole) break;
        best = rate;
    }
    return best;
}

void BM_PlainOneWayRate(benchmark::State& state) {
    for (auto _ : state) {
        PlainSocket sender, receiver;
        const int64_t best = losslessRate([&](int64_t rate, int64_t count) {
            std::atomic<int64_t> received{0};
            std::atomic<bool> stop{false};
            std::thread reader([&] {
                uint8_t buffer[2048];
                while (!stop || received < count) {
                    if (::recv(receiver.fd, buffer, sizeof buffer, 0) > 0)
                        ++received;
                    else if (stop)
                        break;
                }
            });
            uint8_t message[kMessage + 16] = {};
            paced(rate, count, [&] { sender.SendTo(receiver.address, message, sizeof message); });
            stop = true;
            reader.join();
            return received.load();
        });
        state.counters["lossless_msgs_per_s"] = static_cast<double>(best);
    }
}

void BM_TransportOneWayRate(benchmark::State& state) {
    for (auto _ : state) {
        TUDPClient receiver;
        receiver.SetDefaultPort(freePort());
        std::atomic<int64_t> received{0};
        receiver.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData&) {
            received.fetch_add(1, std::memory_order_relaxed);
        };
        receiver.SetActive(true);
        TUDPClient sender;
        sender.SetDefaultPort(freePort());
        sender.WorkThreadCount = 1;
        sender.SetActive(true);
        const uint16_t port = static_cast<uint16_t>(receiver.DefaultPort());
        const int64_t best = losslessRate([&](int64_t rate, int64_t count) {
            received = 0;
            uint8_t message[kMessage] = {};
            paced(rate, count, [&] { sender.SendData(loopback(), port, message, kMessage); });
            // Let the work threads drain what is queued: done when the count stops moving.
            for (int64_t last = -1; received.load() != last;) {
                last = received.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return received.load();
        });
        state.counters["lossless_msgs_per_s"] = static_cast<double>(best);
    }
}

// ---------------------------------------------------------------------------------------------------
// Allocations on the receive path

void BM_TransportReceiveAllocations(benchmark::State& state) {
    TUDPClient receiver;
    receiver.SetDefaultPort(freePort());
    std::atomic<int64_t> received{0};
    receiver.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData&) { received.fetch_add(1); };
    receiver.SetActive(true);
    // A ready framed datagram from a plain socket, so only the receiver's work is counted.
    TUDPClient framer;
    PlainSocket capture, sender;
    framer.SetDefaultPort(freePort());
    framer.SetActive(true);
    uint8_t message[kMessage] = {};
    framer.SendData(loopback(), capture.Port(), message, kMessage);
    uint8_t datagram[1400];
    const ssize_t size = ::recv(capture.fd, datagram, sizeof datagram, 0);
    sockaddr_in to = capture.address;
    to.sin_port = htons(static_cast<uint16_t>(receiver.DefaultPort()));

    constexpr int64_t kBatch = 1000;
    uint64_t allocations = 0;
    int64_t total = 0;
    for (auto _ : state) {
        const int64_t start = received.load();
        const int64_t target = start + kBatch;
        const uint64_t before = bench::AllocationCount();
        for (int64_t i = 0; i < kBatch; ++i) {
            sender.SendTo(to, datagram, static_cast<size_t>(size));
            // Stay a little ahead of the receiver so its socket buffer never overflows.
            while (received.load() < start + i - 32)
                std::this_thread::yield();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (received.load() < target && Clock::now() < deadline)
            std::this_thread::yield();
        allocations += bench::AllocationCount() - before;
        total += kBatch;
    }
    state.counters["allocs_per_datagram"] = static_cast<double>(allocations) / static_cast<double>(total);
}

BENCHMARK(BM_PlainRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TransportRoundTrip)
    ->ArgNames({"reply_spin_us"})
    ->Arg(0)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(BM_PlainOneWayRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportOneWayRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportReceiveAllocations)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
