// The one debug sink: stderr when SORREL_DEBUG is set in the environment, nothing otherwise.
#pragma once

#include <string_view>

namespace sorrel {

bool DebugEnabled();
void OutputDebugString(std::string_view text);

}  // namespace sorrel
