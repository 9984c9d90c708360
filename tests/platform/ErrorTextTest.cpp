/*
 * Checks that ErrorText gives the system message for known numbers and Unknown error plus the
 * number for others, even when eight threads ask at once.
 */
#include "platform/ErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace sorrel {
namespace {

TEST(ErrorText, KnownAndUnknownNumbersFromManyThreadsAtOnce) {
    EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(ErrorText(ECONNREFUSED), "Connection refused");
    // Unknown numbers are the ones a shared buffer would mix up between threads.
    std::vector<std::jthread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread asks for its own unknown number, so a text shared between threads
                // would show another thread's number and be counted.
                const int code = 10000 + t;
                if (ErrorText(code) != "Unknown error " + std::to_string(code)) ++wrong[size_t(t)];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace sorrel
