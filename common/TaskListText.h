// The text of the task list (DownTask.lst): one index path a line, UTF-8 with or without a byte-order
// mark, lines ended by CR LF or LF. Read here for both programs: the service's list and the client's
// look for the previous version's task indexes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// The non-empty lines of the list's text, without the mark and the line ends.
std::vector<std::string> TaskListLines(std::string_view text);

}  // namespace sorrel
