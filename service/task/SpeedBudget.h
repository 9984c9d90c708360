// Speed limits as per-second budgets of 1 KiB blocks, taken as data is accepted.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

namespace sorrel {

// The second's refill of a budget; limit <= 0 or INT32_MAX: no limit. Data is accepted in whole reads
// that may run a little past what was left: that debt (at most a second's worth) is paid from the next
// second, so the limit holds on average whatever the read sizes. Unspent budget is not carried.
inline void RefillBudget(std::atomic<int32_t>& budget, int32_t limit) {
    if (limit <= 0 || limit == INT32_MAX) {
        budget.store(INT32_MAX);
        return;
    }
    int32_t left = budget.load();
    int32_t next = 0;
    do {
        next = int32_t(std::min<int64_t>(limit, std::max<int64_t>(left, -int64_t(limit)) + limit));
    } while (!budget.compare_exchange_weak(left, next));
}

}  // namespace sorrel
