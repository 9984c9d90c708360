// Downloads one large file from a local nginx and a local vsftpd with our HTTP and FTP clients and with
// curl, side by side, and prints the medians of wall time and of CPU seconds per GiB for each.
//   bench_transfer [size in MiB, default 1024] [rounds, default 5] [client BufSize, default 8192]
//                  [target folder, default /dev/shm]
// Rounds alternate which of the two goes first. The output file is emptied before each timed run, so
// freeing the previous copy's pages is not counted. Our stream gathers the pieces into 1 MiB writes, as
// the service's write cache reaches the disk in large runs; curl writes what each read brings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/FtpClient.h"
#include "common/HTTPClient.h"
#include "support/TestServers.h"

extern char** environ;

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;

// Gathers the data in 1 MiB blocks before writing them to the (already empty) file.
class FileSink : public TStream {
public:
    explicit FileSink(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_CREAT, 0644)) {
        buffer_.reserve(kBlock);
    }
    ~FileSink() override {
        Flush();
        close(fd_);
    }
    int64_t Write(const void* data, int64_t count) override {
        const char* p = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), p, p + count);
        if (buffer_.size() >= kBlock) Flush();
        size_ += count;
        return count;
    }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return size_; }
    int64_t Size() const override { return size_; }

private:
    static constexpr size_t kBlock = 1024 * 1024;
    void Flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
    }
    int fd_;
    std::vector<char> buffer_;
    int64_t size_ = 0;
};

struct Run {
    double wall = 0, cpu = 0;
    int64_t bytes = 0;
};

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Outside the timed part: the previous copy's pages are freed here.
void Empty(const std::string& out) {
    std::filesystem::remove(out);
}

template <typename Fetch>
Run Ours(Fetch fetch, const std::string& out) {
    Empty(out);
    Run run;
    const double cpu = SelfCpu();
    const auto start = Clock::now();
    {
        FileSink sink(out);
        fetch(sink);
        run.bytes = sink.Size();
    }
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = SelfCpu() - cpu;
    return run;
}

Run Curl(const std::string& url, const std::string& out) {
    Empty(out);
    std::vector<std::string> argv = {"curl", "-s", "-o", out, url};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    Run run;
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return run;
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    run.bytes = static_cast<int64_t>(std::filesystem::file_size(out));
    return run;
}

// The median wall time and, on its own, the median CPU time of the runs.
Run Median(std::vector<Run> runs) {
    Run median = runs.front();
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
    median.wall = runs[runs.size() / 2].wall;
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.cpu < b.cpu; });
    median.cpu = runs[runs.size() / 2].cpu;
    return median;
}

void Report(const char* what, const Run& ours, const Run& curl) {
    const double gib = static_cast<double>(ours.bytes) / (1 << 30);
    std::printf(
        "%s: ours %.2f s wall, %.2f CPU s/GiB (%.0f MiB/s); curl %.2f s wall, %.2f CPU s/GiB (%.0f MiB/s)\n",
        what, ours.wall, ours.cpu / gib, ours.bytes / ours.wall / (1 << 20), curl.wall, curl.cpu / gib,
        curl.bytes / curl.wall / (1 << 20));
    std::printf("%s: wall ours/curl %.2f, CPU ours/curl %.2f\n", what, ours.wall / curl.wall,
                ours.cpu / curl.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    const uint32_t bufSize = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 8192;
    const std::string target = argc > 4 ? argv[4] : "/dev/shm";
    test::NginxServer nginx;
    test::VsftpdServer ftp;
    const auto file = nginx.www() / "big.bin";
    test::WritePatternFile(file, size);
    std::filesystem::create_hard_link(file, ftp.root() / "big.bin");
    const std::string out = target + "/bench_transfer-" + std::to_string(getpid()) + ".bin";

    std::vector<Run> httpOurs, httpCurl, ftpOurs, ftpCurl;
    // curl takes a URL path as relative to the login folder; "%2F" makes a full path absolute.
    const std::string ftpPath = ftp.Path("big.bin");
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.port()) +
                               (geteuid() == 0 ? ftpPath : "/%2F" + ftpPath.substr(1));
    const auto http = [&](TStream& sink) {
        THTTPClient client;
        client.SetBufSize(bufSize);
        client.Get(nginx.Url("/files/big.bin"), &sink);
    };
    const auto ftpGet = [&](TStream& sink) {
        TFtpClient client;
        client.SetBufSize(bufSize);
        client.Host = "127.0.0.1";
        client.Port = ftp.port();
        client.UserName = "anonymous";
        client.PassWord = "anonymous@example.com";
        client.Get(ftp.Path("big.bin"), &sink);
    };
    for (int i = 0; i < rounds; ++i) {
        const bool oursFirst = i % 2 == 0;
        if (oursFirst) httpOurs.push_back(Ours(http, out));
        httpCurl.push_back(Curl(nginx.Url("/files/big.bin"), out));
        if (!oursFirst) httpOurs.push_back(Ours(http, out));
        if (oursFirst) ftpOurs.push_back(Ours(ftpGet, out));
        ftpCurl.push_back(Curl(ftpUrl, out));
        if (!oursFirst) ftpOurs.push_back(Ours(ftpGet, out));
    }
    Empty(out);
    for (const auto* runs : {&httpOurs, &ftpOurs})
        for (const auto& r : *runs)
            if (r.bytes != static_cast<int64_t>(size)) {
                std::fprintf(stderr, "incomplete download: %lld of %llu bytes\n",
                             static_cast<long long>(r.bytes), static_cast<unsigned long long>(size));
                return 1;
            }
    std::printf("file %llu MiB to %s, %d rounds (alternating which goes first), medians, BufSize %u\n",
                static_cast<unsigned long long>(size >> 20), target.c_str(), rounds, bufSize);
    Report("HTTP", Median(httpOurs), Median(httpCurl));
    Report("FTP ", Median(ftpOurs), Median(ftpCurl));
    return 0;
}
