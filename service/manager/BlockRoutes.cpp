#include "service/manager/BlockRoutes.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace sorrel {

TDownTask* TBlockRoutes::TView::Find(const uint8_t* hash, bool keyKind) const {
    if (!table_) return nullptr;
    for (const TBlockRoute& route : *table_)
        if (!route.ByKey && std::memcmp(route.Hash.data(), hash, route.Hash.size()) == 0)
            return route.Task.get();
    if (!keyKind) return nullptr;
    for (const TBlockRoute& route : *table_)
        if (route.ByKey && std::memcmp(route.Hash.data(), hash, route.Hash.size()) == 0)
            return route.Task.get();
    return nullptr;
}

bool TBlockRoutes::TView::ContentHashOf(const TDownTask* task, TSHA1Digest& hash) const {
    if (!table_) return false;
    for (const TBlockRoute& route : *table_)
        if (!route.ByKey && route.Task.get() == task) {
            hash = route.Hash;
            return true;
        }
    return false;
}

TBlockRoutes::TBlockRoutes() : table_(std::make_shared<const TTable>()) {}

void TBlockRoutes::retire(std::shared_ptr<const TTable> table) {
    if (!table || table->empty()) return;
    std::lock_guard guard(retiredLock_);
    retired_.push_back(std::move(table));
}

std::shared_ptr<const TBlockRoutes::TTable> TBlockRoutes::current() const {
    std::lock_guard guard(tableLock_);
    return table_;
}

void TBlockRoutes::Publish(TTable routes) {
    std::shared_ptr<const TTable> replaced = std::make_shared<const TTable>(std::move(routes));
    {
        std::lock_guard guard(tableLock_);
        table_.swap(replaced);
    }
    retire(std::move(replaced));
}

void TBlockRoutes::Remove(const TDownTask* task) {
    std::shared_ptr<const TTable> now = current();
    if (!now ||
        std::none_of(now->begin(), now->end(), [task](const TBlockRoute& r) { return r.Task.get() == task; }))
        return;
    TTable kept;
    kept.reserve(now->size());
    for (const TBlockRoute& route : *now)
        if (route.Task.get() != task) kept.push_back(route);
    Publish(std::move(kept));
}

void TBlockRoutes::ReleaseRetired() {
    std::vector<std::shared_ptr<const TTable>> released;
    {
        std::lock_guard guard(retiredLock_);
        // A table that is no longer current gains no reader: once this list is its only holder, it
        // stays so.
        auto unused = std::stable_partition(retired_.begin(), retired_.end(),
                                            [](const auto& t) { return t.use_count() > 1; });
        released.assign(std::make_move_iterator(unused), std::make_move_iterator(retired_.end()));
        retired_.erase(unused, retired_.end());
    }
    // The tasks they name may go here, after the leaf lock.
}

bool TBlockRoutes::DrainRetired(std::chrono::milliseconds limit) {
    Publish(TTable());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ReleaseRetired();
        std::vector<std::shared_ptr<const TTable>> held;
        {
            std::lock_guard guard(retiredLock_);
            if (retired_.empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) held.swap(retired_);
        }
        if (!held.empty()) return false;
        // Polled, once at shutdown: a reader lets go of its table by dropping a reference, which
        // signals nothing, and a signal on every view would cost the listener each block.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sorrel
