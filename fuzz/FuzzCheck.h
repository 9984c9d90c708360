// What the fuzz targets share: a failed property stops the run as a crash, so libFuzzer keeps the
// input that broke it; targets that read files get a scratch folder of their own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// A folder for this process's files, in memory when /dev/shm exists, removed when the process ends.
inline const std::string& FuzzScratchFolder() {
    struct Folder {
        std::string path;
        Folder() {
            const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
            path = base + "/sorrel-fuzz-XXXXXX";
            if (!mkdtemp(path.data())) std::abort();
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// Replaces the file with the bytes.
inline void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}
