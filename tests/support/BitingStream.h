// A stream that takes what a client hands it in small bites and runs a handler after each bite, as a
// download's stream does when it hands pieces on (and the handler asks things of the client). With
// lend set it also lends the client room of a bite's size to receive into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/Streams.h"

namespace sorrel::test {

class TBitingStream : public TMemoryStream {
public:
    TBitingStream(int64_t bite, bool lend) : bite_(bite), lend_(lend), room_(size_t(bite)) {}

    std::function<void()> AfterBite;

    int64_t Write(const void* data, int64_t count) override {
        const auto* from = static_cast<const uint8_t*>(data);
        for (int64_t done = 0; done < count;) {
            const int64_t n = std::min(count - done, bite_);
            TMemoryStream::Write(from + done, n);
            done += n;
            if (AfterBite) AfterBite();
        }
        return count;
    }
    uint8_t* Room(int64_t& count) override {
        if (!lend_) return TStream::Room(count);  // none: every byte comes through Write
        count = std::min(count, bite_);
        return room_.data();
    }
    int64_t Commit(int64_t n) override {
        TMemoryStream::Write(room_.data(), n);
        if (AfterBite) AfterBite();
        return n;
    }

private:
    int64_t bite_;
    bool lend_;
    std::vector<uint8_t> room_;
};

}  // namespace sorrel::test
