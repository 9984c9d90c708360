/*
 * Drops an empty name and cuts a longer one to its first 15 bytes.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

namespace sorrel {

void NameThisThread(const std::string& name) {
    if (name.empty()) return;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace sorrel
