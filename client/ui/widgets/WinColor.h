// Colours as the window layouts give them: 0x00BBGGRR (blue in the highest of the three bytes).
#pragma once

#include <QColor>
#include <cstdint>

namespace sorrel {

inline QColor WinColor(uint32_t bbggrr) {
    return QColor(int(bbggrr & 0xFF), int((bbggrr >> 8) & 0xFF), int((bbggrr >> 16) & 0xFF));
}

}  // namespace sorrel
