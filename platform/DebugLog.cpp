/*
 * Writes debug text to stderr only when SORREL_DEBUG was set at the first check, since the answer
 * is cached for the process's life.
 */
#include "platform/DebugLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sorrel {

bool DebugEnabled() {
    static const bool enabled = std::getenv("SORREL_DEBUG") != nullptr;
    return enabled;
}

void OutputDebugString(std::string_view text) {
    if (!DebugEnabled()) return;
    static std::mutex lock;
    // The mutex keeps each text whole when threads log at once.
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
}

}  // namespace sorrel
