/*
 * Reads and writes the task list as plain lines of text. Reading strips a leading UTF-8 byte-order
 * mark, splits on LF, drops a trailing CR and skips blank lines. Writing puts the mark back, ends
 * every line with CR LF and hands the whole buffer to ReplaceFileAtomically in one call.
 */
#include "service/TaskListFile.h"

#include <filesystem>

#include "service/DataStream.h"

namespace sorrel {

std::vector<std::string> ReadTaskList(const std::string& path) {
    std::vector<std::string> lines;
    std::vector<uint8_t> bytes;
    // A file that cannot be read yields an empty list, the same as an empty file.
    if (!ReadWholeFile(path, bytes)) return lines;
    std::string text(bytes.begin(), bytes.end());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and a final newline add nothing: "a\r\n\r\nb\r\n" gives {"a", "b"}.
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool WriteTaskList(const std::string& path, const std::vector<std::string>& lines) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        // A folder that cannot be made is not reported here; only the replace's result decides the
        // return value.
        std::filesystem::create_directories(folder, ec);
    }
    std::string text = "\xEF\xBB\xBF";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return ReplaceFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end())) == 0;
}

}  // namespace sorrel
