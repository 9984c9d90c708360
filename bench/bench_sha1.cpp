// SHA-1 and content-hash throughput on a 1 GiB file, side by side with openssl and sha1sum in one run.
// Usage: bench_sha1 [size in MiB, default 1024] [folder for the test file, default the temp folder]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/SHA1.h"
#include "common/SHA1Compress.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times one call of run with the steady clock, so changes to the system clock do not skew the
// result.
double seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of n runs, in MB/s (10^6 bytes).
double bestRate(int64_t bytes, int n, const std::function<void()>& run) {
    // The huge start makes the first run always the best so far; with n of 0 the rate comes out
    // near zero. Example: 1 GiB (1073741824 bytes) best done in 0.5 s gives 2147 MB/s.
    double best = 1e30;
    for (int i = 0; i < n; ++i)
        best = std::min(best, seconds(run));
    return static_cast<double>(bytes) / best / 1e6;
}

// The generator has a fixed seed, so every run writes the same bytes; the block is 2^18 words, 1
// MiB.
void makeFile(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint32_t> block(1 << 18);
    std::mt19937 rng(1);
    for (int64_t done = 0; done < size;) {
        for (auto& w : block)
            w = rng();
        // Each write is a full 1 MiB block or what is left: a 1.5 MiB file takes 1 MiB, then 0.5
        // MiB.
        const auto n = static_cast<size_t>(std::min<int64_t>(size - done, int64_t(block.size() * 4)));
        // A short or failed write aborts the benchmark rather than timing a truncated file.
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
        done += static_cast<int64_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// Reads in 1 MiB chunks and throws the data away until end of file or an error; it both warms the
// page cache and serves as the plain-read baseline.
void readAll(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// A length of 0 means to the end of the file; the pages were fsynced in makeFile, so they are
// clean and can be dropped, making the next read come from disk.
void dropFromCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Output goes to /dev/null so the terminal is not in the timing; a failing command is reported,
// but its time still counts.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null").c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
}

void ours(const std::string& path) {
    sorrel::TSHA1Digest d;
    if (!sorrel::CalcFileSHA1(path, d, nullptr, nullptr, true)) std::abort();
}

void content(const std::string& path, bool noYield) {
    sorrel::TSHA1Digest d;
    if (!sorrel::CalcFileSegmentedHash(path, d, nullptr, nullptr, noYield, nullptr)) std::abort();
}

// The content hash with one reader, as a stream caller gets it.
void contentOneReader(const std::string& path) {
    sorrel::TFileReadStream file(path);
    sorrel::TSHA1Digest d;
    if (!sorrel::CalcStreamSegmentedHash(file, d, nullptr, nullptr, true, nullptr)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // The size is in MiB: 1024 gives 1073741824 bytes.
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const int64_t size = mib * 1024 * 1024;
    // The process id in the name keeps runs in parallel from writing the same file.
    const std::string path = (folder / ("sorrel-sha1-bench-" + std::to_string(::getpid()) + ".bin")).string();
    makeFile(path, size);
    // Warms the page cache so the first timed command does not pay for the disk.
    readAll(path);
    std::printf("file: %lld MiB, CPU SHA extensions: %s\n", static_cast<long long>(mib),
                sorrel::SHA1UsesCpuExtensions() ? "yes" : "no");

    // Single quotes keep a path with spaces as one shell argument.
    const std::string quoted = "'" + path + "'";
    // OpenSSL's capability mask: bit 29 of the second word is the SHA extensions.
    const double opensslNi = bestRate(size, 3, [&] { run("openssl sha1 " + quoted); });
    const double opensslNoNi =
        bestRate(size, 3, [&] { run("OPENSSL_ia32cap=:~0x20000000 openssl sha1 " + quoted); });
    const double sha1sumRate = bestRate(size, 3, [&] { run("sha1sum " + quoted); });
    const double oursNi = bestRate(size, 3, [&] { ours(path); });
    // Portable mode is switched back off before the content-hash runs, so those use the default
    // code path.
    sorrel::SHA1ForcePortable(true);
    const double oursPortable = bestRate(size, 3, [&] { ours(path); });
    sorrel::SHA1ForcePortable(false);

    std::printf("\nwhole-file SHA-1, file in the page cache (MB/s, best of 3)\n");
    std::printf("  openssl sha1 (SHA extensions)        %8.0f\n", opensslNi);
    std::printf("  openssl sha1 (SHA extensions masked) %8.0f\n", opensslNoNi);
    std::printf("  sha1sum                              %8.0f\n", sha1sumRate);
    std::printf("  CalcFileSHA1, SHA extensions         %8.0f  (%.2f x openssl)\n", oursNi,
                oursNi / opensslNi);
    std::printf("  CalcFileSHA1, portable               %8.0f  (%.2f x openssl, %.2f x openssl masked)\n",
                oursPortable, oursPortable / opensslNi, oursPortable / opensslNoNi);

    const double readHot = bestRate(size, 3, [&] { readAll(path); });
    const double contentHot = bestRate(size, 3, [&] { content(path, true); });
    const double contentHotOne = bestRate(size, 3, [&] { contentOneReader(path); });
    // Two cold rounds; the cache is dropped before each timed run so none reads what the previous
    // one left cached.
    double readCold = 1e30, contentCold = 1e30, contentColdOne = 1e30;
    for (int i = 0; i < 2; ++i) {
        dropFromCache(path);
        readCold = std::min(readCold, seconds([&] { readAll(path); }));
        dropFromCache(path);
        contentCold = std::min(contentCold, seconds([&] { content(path, true); }));
        dropFromCache(path);
        contentColdOne = std::min(contentColdOne, seconds([&] { contentOneReader(path); }));
    }
    // Re-warms the cache after the cold runs, so the run with pauses reads from memory.
    readAll(path);
    // A single run with noYield false; its pauses are estimated as its time minus the one-reader
    // page-cache time.
    const double paused = seconds([&] { content(path, false); });
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("\ncontent hash (MB/s)\n");
    std::printf("  plain read, page cache                 %8.0f\n", readHot);
    std::printf("  content hash, page cache, one reader   %8.0f\n", contentHotOne);
    std::printf("  content hash, page cache, no pauses    %8.0f\n", contentHot);
    // mb divided by seconds gives MB/s; the ratio readCold / contentCold is the hash's rate over
    // the plain read's.
    std::printf("  plain read, from disk                  %8.0f\n", mb / readCold);
    std::printf("  content hash, from disk, one reader    %8.0f  (%.2f x plain read)\n", mb / contentColdOne,
                readCold / contentColdOne);
    std::printf("  content hash, from disk, no pauses     %8.0f  (%.2f x plain read)\n", mb / contentCold,
                readCold / contentCold);
    // mb / contentHotOne is seconds: 1073.7 MB at 2000 MB/s is 0.54 s, so a 3.0 s run has about
    // 2.5 s of pauses.
    std::printf("  content hash, page cache, with pauses  %8.0f  (%.1f s, %.1f s of it pauses)\n",
                mb / paused, paused, paused - mb / contentHotOne);
    ::unlink(path.c_str());
    return 0;
}
