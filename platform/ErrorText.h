// ErrorText: the text of an errno value, safe on any thread (strerror may hand back a buffer that
// another thread's call overwrites). Every error text built from an errno goes through it.
#pragma once

#include <string>

namespace sorrel {

// "No such file or directory" for ENOENT; "Unknown error N" for a number the system does not know.
std::string ErrorText(int error);

}  // namespace sorrel
