// The output of iputils ping, with its summary line rewritten into the summary form the latency
// parser reads ("    Minimum = 1ms, Maximum = 3ms, Average = 2ms"), times rounded to whole ms.
// Every other line is kept as it is; an output without a summary (no reply) is returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lumbry {

std::string RewritePingSummary(std::string_view output);

}  // namespace lumbry
