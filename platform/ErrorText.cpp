#include "platform/ErrorText.h"

#include <string.h>

namespace sorrel {
namespace {

// strerror_r comes in two forms; the overload that matches the one this C library declares is used.
[[maybe_unused]] const char* pick(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;  // XSI form: fills the buffer
}
[[maybe_unused]] const char* pick(const char* result, const char*) {
    return result;  // GNU form: returns a static text or the buffer
}

}  // namespace

std::string ErrorText(int error) {
    char buffer[256] = {};
    const char* text = pick(::strerror_r(error, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error);
    return text;
}

}  // namespace sorrel
