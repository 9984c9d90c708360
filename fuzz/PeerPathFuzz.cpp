// The peer path of a running task manager: peer messages, look-up answers and raw block datagrams from
// the look-up server's address and from many peer addresses, fed to one manager that lives across
// every input (with its scheduler running), as a service meets them. Besides crashes and sanitizer
// reports, the manager's memory must stay bounded: the heap in use may not grow past a limit over what
// it held after the first inputs (SORREL_FUZZ_HEAP_GROWTH_MIB, 64 unless set). The heap is measured
// without the sanitizer's quarantine, so freed memory does not count.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "PeerPathWorld.h"

using sorrel::fuzz::TPeerPathWorld;

namespace {

// Inputs before the heap's level is taken: the world's own buffers are in place by then.
constexpr uint64_t kWarmInputs = 64;

size_t growthLimit() {
    const char* text = std::getenv("SORREL_FUZZ_HEAP_GROWTH_MIB");
    const long mib = text ? std::strtol(text, nullptr, 10) : 64;
    return size_t(mib > 0 ? mib : 64) << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The scratch folder is made first, so it is removed after the world has stopped.
    static const std::string folder = FuzzScratchFolder() + "/peer-path";
    static TPeerPathWorld world(folder);
    static uint64_t inputs = 0;
    static size_t baseline = 0;
    static const size_t limit = growthLimit();
    world.FeedRecords(data, size);
    ++inputs;
    if (inputs == kWarmInputs) baseline = __sanitizer_get_current_allocated_bytes();
    if (inputs > kWarmInputs && inputs % 256 == 0) {
        const size_t now = __sanitizer_get_current_allocated_bytes();
        FUZZ_CHECK(now < baseline + limit);
    }
    return 0;
}
