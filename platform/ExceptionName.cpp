/*
 * Turns the dynamic type of an exception into a readable name, falling back to the raw type name
 * when demangling fails.
 */
#include "platform/ExceptionName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace sorrel {

std::string ExceptionClassName(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return result;
}

}  // namespace sorrel
