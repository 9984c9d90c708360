#include "platform/Text.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndNothingBesideTheirRanges) {
    const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                          {'/', -1}, {':', -1},  {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},
                                          {' ', -1}, {'\0', -1}, {'x', -1}, {'-', -1}};
    for (const auto& [c, value] : cases)
        EXPECT_EQ(HexDigitValue(c), value) << int(c);
    // Bytes above 0x7f are negative chars: none of them may pass as a digit.
    int digits = 0;
    for (int b = 0; b < 256; ++b)
        if (HexDigitValue(static_cast<char>(b)) >= 0) ++digits;
    EXPECT_EQ(digits, 22);
}

}  // namespace
}  // namespace sorrel
