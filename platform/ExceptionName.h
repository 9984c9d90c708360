// The readable class name of a caught exception, for the error texts worker threads report.
#pragma once

#include <exception>
#include <string>

namespace sorrel {

std::string ExceptionClassName(const std::exception& e);

}  // namespace sorrel
