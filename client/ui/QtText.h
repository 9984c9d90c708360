// The program's UTF-8 texts as Qt strings, for the windows.
#pragma once

#include <QString>
#include <string_view>

namespace sorrel {

inline QString QStringFromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace sorrel
