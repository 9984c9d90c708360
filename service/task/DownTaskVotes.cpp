// File names that answering peers report vote for the task's file name: the name most peers agree on
// wins, and five votes settle it. Only with the manager's AutoGetBestName switch (off in the service).
#include <algorithm>

#include "common/UrlLinkClass.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

namespace {

constexpr int32_t kSettlingVotes = 4;

}  // namespace

void TDownTask::VoteFileName(const std::string& reported) {
    // A peer's text becomes a path component: only its last component, made safe, counts.
    const std::string name = CleanExternalFileName(reported);
    if (name.empty()) return;
    std::lock_guard guard(lock_);
    if (fileNames_.Settled) return;
    TTaskIndexHeader& p = fm_->Param;
    auto& names = fileNames_.Names;
    const std::string key = AsciiLower(name);
    auto known = std::find_if(names.begin(), names.end(),
                              [&](const auto& entry) { return AsciiLower(entry.first) == key; });
    if (known != names.end()) {
        ++known->second;
        if (known->second > fileNames_.BestVotes) {
            fileNames_.BestVotes = known->second;
            p.FileName = known->first;
            p.DestFileName = FolderOf(p.DestFileName) + known->first;
            if (known->second > kSettlingVotes) fileNames_.Settled = true;
        }
        return;
    }
    if (names.size() >= TFileNames::kMaxNames) return;
    names.push_back({name, 1});
    if (p.FileName.empty()) p.FileName = name;
}

}  // namespace sorrel
