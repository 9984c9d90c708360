// Names the calling thread, so `top -H`, a debugger and the benchmarks that count each thread's
// wake-ups tell the service's threads apart.
#pragma once

#include <string>

namespace sorrel {

// The kernel keeps 15 bytes of a thread's name: a longer one is cut.
void NameThisThread(const std::string& name);

}  // namespace sorrel
