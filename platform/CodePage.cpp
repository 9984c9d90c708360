/*
 * Converts text between UTF-8 and two configurable code pages, ANSI and OEM, using iconv; both are
 * CP936 until SetCodePageName changes them. The names live in one mutex-guarded record with an
 * atomic generation. Each thread keeps four converters and reopens them when it sees a new
 * generation, so a name change reaches every thread on its next conversion. Pure ASCII input is
 * returned as it is, without iconv. CharsetToUtf8 opens a one-off converter for any charset and
 * fails instead of putting in "?".
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace sorrel {
namespace {

struct Names {
    std::mutex lock;
    std::string ansi = "CP936";
    std::string oem = "CP936";
    // Bumped after each name change, so readers compare numbers instead of taking the lock on
    // every call.
    std::atomic<unsigned> generation{0};
};

Names& names() {
    static Names n;
    return n;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// iconv descriptors are not thread-safe and costly to open, so each thread keeps its own and reopens
// them only when a code page name changes.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (valid()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as (iconv_t)-1, and run then returns its input unchanged.
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts the input; a sequence that cannot be converted becomes "?" and is skipped by the
    // length the skip function gives for it.
    template <typename Skip>
    std::string run(std::string_view in, Skip skip) {
        std::string out;
        if (!valid()) return std::string(in);
        // The buffer starts at four output bytes per input byte plus slack. Each E2BIG doubles it
        // and keeps what has already been written.
        out.resize(in.size() * 4 + 8);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char* dst = out.data();
        size_t dstLeft = out.size();
        // Resets the shift state so nothing from an earlier call carries over.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        while (srcLeft > 0) {
            // A return other than -1 means all of the input was consumed.
            if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                const size_t used = static_cast<size_t>(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
                continue;
            }
            // EILSEQ or EINVAL: replace one unconvertible or truncated sequence.
            if (dstLeft == 0) {
                const size_t used = static_cast<size_t>(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
            }
            *dst++ = '?';
            --dstLeft;
            size_t n = skip(static_cast<unsigned char>(*src), src, srcLeft);
            // The skip length is clamped to at least 1 and at most what is left, so the loop
            // always moves forward.
            if (n == 0 || n > srcLeft) n = srcLeft < 1 ? srcLeft : 1;
            src += n;
            srcLeft -= n;
            // The state is reset after each replacement so conversion restarts cleanly at the next
            // byte.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(static_cast<size_t>(dst - out.data()));
        return out;
    }

private:
    iconv_t cd_;
};

struct ThreadConverters {
    // ~0u differs from the starting generation of 0, so the first call on each thread opens its
    // converters.
    unsigned generation = ~0u;
    std::unique_ptr<Converter> toPage[2];
    std::unique_ptr<Converter> fromPage[2];
};

ThreadConverters& converters() {
    thread_local ThreadConverters tc;
    Names& n = names();
    const unsigned g = n.generation.load(std::memory_order_acquire);
    if (tc.generation != g) {
        std::string ansi, oem;
        {
            // The names are copied under the lock, and the converters are opened outside it.
            std::lock_guard guard(n.lock);
            ansi = n.ansi;
            oem = n.oem;
        }
        tc.toPage[0] = std::make_unique<Converter>(ansi, "UTF-8");
        tc.toPage[1] = std::make_unique<Converter>(oem, "UTF-8");
        tc.fromPage[0] = std::make_unique<Converter>("UTF-8", ansi);
        tc.fromPage[1] = std::make_unique<Converter>("UTF-8", oem);
        tc.generation = g;
    }
    return tc;
}

int slot(CodePage page) {
    // Every page other than Ansi uses the OEM slot.
    return page == CodePage::Ansi ? 0 : 1;
}

}  // namespace

size_t Utf8SequenceLength(unsigned char lead) {
    // Continuation bytes 0x80-0xBF, and leads 0xF8 and above, count as one byte. Example: 0xE4
    // gives 3.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 1;
}

void SetCodePageName(CodePage page, std::string name) {
    Names& n = names();
    {
        std::lock_guard guard(n.lock);
        (page == CodePage::Ansi ? n.ansi : n.oem) = std::move(name);
    }
    // The release pairs with the acquire in converters(), so a thread that sees the new generation
    // rereads the names.
    n.generation.fetch_add(1, std::memory_order_release);
}

std::string CodePageName(CodePage page) {
    Names& n = names();
    std::lock_guard guard(n.lock);
    return page == CodePage::Ansi ? n.ansi : n.oem;
}

std::string Utf8ToCodePage(std::string_view utf8, CodePage page) {
    if (isAscii(utf8)) return std::string(utf8);
    return converters().toPage[slot(page)]->run(utf8, [](unsigned char lead, const char* p, size_t left) {
        // Skip a whole character when it is well formed, else the one bad byte.
        size_t n = Utf8SequenceLength(lead);
        // Example: E4 B8 at the end of the input needs three bytes, so only E4 is skipped, and the
        // next round turns B8 into another "?".
        if (n > left) return size_t{1};
        for (size_t i = 1; i < n; ++i)
            if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return size_t{1};
        return n;
    });
}

std::string CodePageToUtf8(std::string_view bytes, CodePage page) {
    if (isAscii(bytes)) return std::string(bytes);
    return converters().fromPage[slot(page)]->run(
        bytes, [](unsigned char, const char*, size_t) { return size_t{1}; });
}

bool CharsetToUtf8(std::string_view bytes, const std::string& charset, std::string& utf8) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(bytes.size() * 4 + 8, '\0');
    char* src = const_cast<char*>(bytes.data());
    size_t srcLeft = bytes.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    // Four output bytes per input byte hold every conversion to UTF-8, so E2BIG cannot happen.
    const bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return false;
    out.resize(static_cast<size_t>(dst - out.data()));
    // utf8 is replaced only on success; on failure it keeps its earlier value.
    utf8 = std::move(out);
    return true;
}

}  // namespace sorrel
