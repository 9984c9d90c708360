/*
 * Splits the task list text into its lines, dropping a leading UTF-8 byte-order mark, a CR before
 * each LF and every empty line.
 */
#include "common/TaskListText.h"

namespace sorrel {

std::vector<std::string> TaskListLines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // For example, "a\r\n\r\nb" gives "a" and "b": the middle line is empty once its CR is
        // removed.
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace sorrel
