// Searching and emptying the browser cache folder, on any thread, without Qt.
//
// Walks go depth first through openat/fstatat and never follow a symbolic link: a link is an entry
// of its own (skipped by the search, unlinked itself by the cleaning), so nothing outside the cache
// is listed or deleted. A folder that cannot be listed is neither a file nor deleted. Access times are
// the files' true st_atim. Each walk checks the cancel flag before every entry and stops at once when
// it is set. Counters are atomics so another thread may read them while a walk runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace wendle {

struct TCacheFile {
    std::string path;  // full path
    std::string name;  // file name with its extension
    std::string ext;   // extension without the dot, empty when there is none
    uint64_t size = 0;
    time_t accessTime = 0;  // seconds since the epoch
};

struct TSearchOptions {
    std::string filter = "*";  // "*" or the last characters of the name, compared ignoring ASCII case
    bool anyTime = true;
    time_t start = 0;  // the window, both bounds excluded
    time_t end = 0;
};

struct TCleanCounts {
    std::atomic<int> handled{0};
    std::atomic<int> failed{0};
};

bool PassesFilter(const std::string& name, const std::string& filter);
// "%d KB": KiB rounded up.
std::string SizeText(uint64_t size);
// Local calendar time "YYYY-MM-DD hh:mm:ss".
std::string AccessTimeText(time_t t);

// Calls onFile for every regular file below folder that passes the type filter and the time window.
// Returns false when the walk was cancelled.
bool SearchCache(const std::string& folder, const TSearchOptions& options, const std::atomic<bool>& cancel,
                 const std::function<void(TCacheFile&&)>& onFile);

// Deletes every entry below folder (the folder itself stays) and removes the emptied subfolders.
// Returns false when the walk was cancelled.
bool CleanCache(const std::string& folder, const std::atomic<bool>& cancel, TCleanCounts& counts);

}  // namespace wendle
