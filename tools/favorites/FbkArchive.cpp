/*
 * Stores and reads the .fbk byte format: a count of objects, then for each object a class tag, a
 * count of texts and three length-prefixed texts (title, URL, folder), with all numbers
 * little-endian. The first object carries the class description (tag 0xFFFF, schema 1, class
 * name), and later ones refer back to it as class 1. Texts are converted between UTF-8 and the
 * ANSI code page. LoadShortcuts checks every object into a local vector and replaces the caller's
 * list only after all of them pass, so bad input leaves the list as it was.
 */
#include "FbkArchive.h"

#include <cstdint>

#include "platform/CodePage.h"

namespace caskel {
namespace {

constexpr std::string_view kClassName = "CInetShortcut";
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigObjectTag = 0x7FFF;
constexpr uint32_t kBigClassTag = 0x80000000;

void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putCount(std::string& out, size_t n) {
    // Counts below 0xFFFF take two bytes; larger ones write 0xFFFF as an escape and then 32 bits,
    // the form Reader::count reads.
    if (n < 0xFFFF) {
        put16(out, static_cast<uint32_t>(n));
    } else {
        put16(out, 0xFFFF);
        put32(out, static_cast<uint32_t>(n));
    }
}

void putText(std::string& out, const std::string& utf8) {
    std::string bytes = sorrel::Utf8ToAnsi(utf8);
    size_t n = bytes.size();
    // Lengths below 255 take one byte, lengths up to 0xFFFD take 0xFF and 16 bits, and longer ones
    // take 0xFF, 0xFFFF and 32 bits. 0xFFFE is never written as a length because the reader takes
    // it as a Unicode marker.
    if (n < 255) {
        out += static_cast<char>(n);
    } else if (n < 0xFFFE) {
        out += '\xFF';
        put16(out, static_cast<uint32_t>(n));
    } else {
        out += '\xFF';
        put16(out, 0xFFFF);
        put32(out, static_cast<uint32_t>(n));
    }
    out += bytes;
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    size_t left() const { return bytes_.size() - pos_; }
    bool u8(uint32_t& v) {
        if (left() < 1) return false;
        v = static_cast<unsigned char>(bytes_[pos_++]);
        return true;
    }
    bool u16(uint32_t& v) {
        uint32_t lo, hi;
        // Checking the room first keeps a short read from consuming the first byte and moving
        // pos_.
        if (left() < 2 || !u8(lo) || !u8(hi)) return false;
        v = lo | (hi << 8);
        return true;
    }
    bool u32(uint32_t& v) {
        uint32_t lo, hi;
        if (left() < 4 || !u16(lo) || !u16(hi)) return false;
        v = lo | (hi << 16);
        return true;
    }
    bool count(uint32_t& n) {
        if (!u16(n)) return false;
        // 0xFFFF escapes to a following 32-bit count.
        return n != 0xFFFF || u32(n);
    }
    bool bytes(size_t n, std::string& out) {
        if (left() < n) return false;
        out.assign(bytes_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    // The length forms of a text; a Unicode marker (0xFF, 0xFFFE) is not a text of this format.
    bool text(std::string& out, std::string& error) {
        uint32_t n;
        if (!u8(n)) return fail(error, "text length cut short");
        if (n == 0xFF) {
            if (!u16(n)) return fail(error, "text length cut short");
            // 0xFFFE after 0xFF announces a Unicode text, which this reader refuses.
            if (n == 0xFFFE) return fail(error, "Unicode text");
            if (n == 0xFFFF && !u32(n)) return fail(error, "text length cut short");
        }
        std::string raw;
        if (!bytes(n, raw)) return fail(error, "text longer than the file");
        out = sorrel::AnsiToUtf8(raw);
        // The check is made on the raw bytes, so a text holding a NUL is refused whatever the
        // conversion made of it.
        if (raw.find('\0') != std::string::npos) return fail(error, "NUL in a text");
        return true;
    }

    // Sets the message and returns false, so callers can return its result directly.
    static bool fail(std::string& error, const char* why) {
        error = why;
        return false;
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// Rejects "." and "..", and any name that contains either kind of slash; an empty name passes.
bool safeComponent(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

bool checkShortcut(const CInetShortcut& s, std::string& error) {
    if (!safeComponent(s.title)) return Reader::fail(error, "title is not a plain file name");
    if (s.url.find_first_of("\r\n") != std::string::npos) return Reader::fail(error, "line break in a URL");
    // An empty folder means the root itself. Otherwise each backslash-separated part must be
    // non-empty and safe: "a\b" passes, while a leading, trailing or doubled backslash fails.
    if (s.folder.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = s.folder.find('\\', start);
        std::string part = s.folder.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || !safeComponent(part))
            return Reader::fail(error, "folder leaves the Favorites root");
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

std::string StoreShortcuts(const std::vector<CInetShortcut>& list) {
    std::string out;
    putCount(out, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        // Only the first object describes the class; every later one uses the 0x8000 class tag
        // with index 1, so a list of n shortcuts holds one description.
        if (i == 0) {
            put16(out, kNewClassTag);
            put16(out, 1);
            put16(out, static_cast<uint32_t>(kClassName.size()));
            out += kClassName;
        } else {
            put16(out, kClassTag | 1);
        }
        put16(out, 3);
        putText(out, list[i].title);
        putText(out, list[i].url);
        putText(out, list[i].folder);
    }
    return out;
}

bool LoadShortcuts(std::string_view bytes, std::vector<CInetShortcut>& list, std::string& error) {
    Reader in(bytes);
    uint32_t n;
    if (!in.count(n)) return Reader::fail(error, "no object count");
    // Every object takes at least a tag, a text count and three length bytes.
    if (n > in.left() / 7) return Reader::fail(error, "object count larger than the file");
    std::vector<CInetShortcut> loaded;
    loaded.reserve(n);
    bool classKnown = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t tag;
        if (!in.u16(tag)) return Reader::fail(error, "object cut short");
        // A class description may appear only once, and only on an object whose tag introduces it.
        if (tag == kNewClassTag) {
            uint32_t schema, length;
            std::string name;
            if (classKnown) return Reader::fail(error, "class described twice");
            if (!in.u16(schema) || !in.u16(length)) return Reader::fail(error, "class description cut short");
            // Class names over 63 bytes are refused before they are read.
            if (length > 63 || !in.bytes(length, name)) return Reader::fail(error, "bad class name");
            if (name != kClassName) return Reader::fail(error, "not a shortcut class");
            if (schema != 1) return Reader::fail(error, "unknown schema");
            classKnown = true;
        } else {
            uint32_t index = 0;
            // 0x7FFF announces a 32-bit tag, which must carry the 0x80000000 class bit; any tag
            // without a class bit refers to an earlier object and is refused.
            if (tag == kBigObjectTag) {
                uint32_t big;
                if (!in.u32(big)) return Reader::fail(error, "object cut short");
                if ((big & kBigClassTag) == 0) return Reader::fail(error, "object reference");
                index = big & ~kBigClassTag;
            } else if ((tag & kClassTag) != 0) {
                index = tag & ~kClassTag;
            } else {
                return Reader::fail(error, "object reference");
            }
            // Only class index 1 exists, and an earlier object must have described it.
            if (!classKnown || index != 1) return Reader::fail(error, "reference to an unknown class");
        }
        uint32_t texts;
        if (!in.count(texts)) return Reader::fail(error, "object cut short");
        if (texts != 3) return Reader::fail(error, "a shortcut holds three texts");
        CInetShortcut s;
        // text sets error itself, so its failure is returned as it is.
        if (!in.text(s.title, error) || !in.text(s.url, error) || !in.text(s.folder, error)) return false;
        if (!checkShortcut(s, error)) return false;
        loaded.push_back(std::move(s));
    }
    // The caller's list changes only here, after every object has passed.
    list = std::move(loaded);
    return true;
}

}  // namespace caskel
