/*
 * Reads a previous-version XML task index, turns its texts into a binary index image, and writes
 * that image over the XML file. ConvertLegacyIndex drives the whole path. LoadDownTask copies the
 * element texts into a TLegacyDownTask, LegacyTaskToIndex parses them into the header, the layout,
 * and the bitmap and hash bytes, and only then are the pieces written. The parse helpers report
 * failure through the shared error string and return false, so the reason left there comes from
 * the step that failed. LooksLikeXml and IsXMLFile are independent checks that a caller can run
 * before converting.
 */
#include "common/DownIndexFile.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "common/XmlDoc.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// Accepts only a whole decimal integer after trimming. from_chars must use up every character, so
// "12abc" and empty text are refused, and a value outside int64 fails with an error code.
bool parseInteger(std::string_view text, int64_t& value) {
    const std::string t = TrimBlanks(text);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// A byte field: empty reads as 0, as the binding's variant conversion gave for an empty element.
bool parseByte(const std::string& text, const char* name, uint8_t& out, std::string& error) {
    int64_t v = 0;
    if (TrimBlanks(text).empty()) {
        out = 0;
        return true;
    }
    // The 0..255 range is checked on the 64-bit value before narrowing, so "256" is refused rather
    // than wrapping to 0. The error names the field and gives its raw text.
    if (!parseInteger(text, v) || v < 0 || v > 255) {
        error = std::string(name) + " is not a small number: " + text;
        return false;
    }
    out = static_cast<uint8_t>(v);
    return true;
}

// Case-insensitive. Empty or "false" gives 0 and "true" gives 1. Any integer gives 1 unless it is
// zero, so "2" reads as true, while text such as "yes" is refused.
bool parseBoolean(const std::string& text, uint8_t& out, std::string& error) {
    const std::string t = AsciiLower(TrimBlanks(text));
    int64_t v = 0;
    if (t.empty() || t == "false") {
        out = 0;
    } else if (t == "true") {
        out = 1;
    } else if (parseInteger(t, v)) {
        out = v != 0 ? 1 : 0;
    } else {
        error = "DownFinishExec is not a Boolean: " + text;
        return false;
    }
    return true;
}

// Hexadecimal text of at most capacity bytes.
bool parseHex(std::string_view hex, std::vector<uint8_t>& out, uint64_t capacity, const char* name,
              std::string& error) {
    // Two digits make one byte, so an odd length cannot be bytes, and more bytes than capacity
    // cannot fit the region. For example, a capacity of 4 accepts at most 8 digits.
    if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) {
        error = std::string(name) + " does not match the file's layout";
        return false;
    }
    out.assign(hex.size() / 2, 0);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            error = std::string(name) + " holds a character that is not hexadecimal";
            return false;
        }
        // High digit first: "A5" gives 10 << 4 | 5 = 0xA5.
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Drops spaces, tabs and line breaks, so hexadecimal text that is wrapped or indented in the XML
// parses as one run of digits.
std::string withoutBlanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

bool LooksLikeXml(const std::vector<uint8_t>& bytes) {
    // Skips a UTF-8 byte-order mark (EF BB BF) and any leading whitespace. An empty or all-blank
    // buffer gives false.
    size_t i = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

bool IsXMLFile(const std::string& path) {
    TXmlDoc doc = ParseXmlFile(path);
    // A file that parses but has no root element counts as not XML.
    return doc && xmlDocGetRootElement(doc.get()) != nullptr;
}

bool LoadDownTask(const std::string& path, TLegacyDownTask& task, std::string& error) {
    TXmlDoc doc = ParseXmlFile(path);
    if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
        error = "not an XML document: " + path;
        return false;
    }
    // RootNamed gives null when the root is not "DownTask", which tells other XML apart from a
    // task index.
    const xmlNode* root = RootNamed(doc, "DownTask");
    if (root == nullptr) {
        error = "not a task index document: " + path;
        return false;
    }
    const xmlNode* param = ChildElement(root, "TaskParam");
    // Every field is copied as raw text with no checks here. LegacyTaskToIndex decides which empty
    // or malformed values are refused.
    task.FileName = ChildText(param, "FileName");
    task.FileSize = ChildText(param, "FileSize");
    task.SHA1Hash = ChildText(param, "SHA1Hash");
    task.BrenmoorHash = ChildText(param, "BrenmoorHash");
    task.MainUrl = ChildText(param, "MainUrl");
    task.RefererUrl = ChildText(param, "RefererUrl");
    task.DestFileName = ChildText(param, "DestFileName");
    task.TempFileName = ChildText(param, "TempFileName");
    task.TaskType = ChildText(param, "TaskType");
    task.DownType = ChildText(param, "DownType");
    task.DownFinishExec = ChildText(param, "DownFinishExec");
    const xmlNode* blocks = ChildElement(root, "BlockTableInfo");
    task.BlockSize = ChildText(blocks, "BlockSize");
    task.BockStatus = ChildText(blocks, "BockStatus");
    const xmlNode* hashes = ChildElement(root, "BlockHashInfo");
    task.BlockHashSize = ChildText(hashes, "BlockHashSize");
    task.BlockHash = ChildText(hashes, "BlockHash");
    return true;
}

bool LegacyTaskToIndex(const TLegacyDownTask& task, TLegacyIndexImage& image, std::string& error) {
    int64_t size = 0;
    TFileLayout& layout = image.Layout;
    // The layout refuses a size whose blocks the block map cannot count (2 TiB and more).
    if (!parseInteger(task.FileSize, size) || !TFileLayout::ForSize(size, layout)) {
        error = "the file size is not a usable number: " + task.FileSize;
        return false;
    }
    // An empty BlockSize defaults to kBlockSize. Any other value must equal kBlockSize exactly,
    // since the layout above was derived from the size alone.
    int64_t blockSize = kBlockSize;
    if (!TrimBlanks(task.BlockSize).empty() &&
        (!parseInteger(task.BlockSize, blockSize) || blockSize != kBlockSize)) {
        error = "the block size is not " + std::to_string(kBlockSize) + ": " + task.BlockSize;
        return false;
    }
    TTaskIndexHeader& h = image.Header;
    // Resets to defaults first, so fields the document does not supply hold their zero defaults
    // and nothing is left over from earlier use of image.
    h = TTaskIndexHeader{};
    h.FileSize = size;
    // The task's hashes are optional: anything but 40 hexadecimal digits means none is known.
    HexToSHA1Digest(TrimBlanks(task.SHA1Hash), h.SHA1Hash);
    HexToSHA1Digest(TrimBlanks(task.BrenmoorHash), h.BrenmoorHash);
    // Stops at the first failing field and leaves its reason in error.
    if (!parseByte(task.TaskType, "TaskType", h.TaskType, error) ||
        !parseByte(task.DownType, "DownType", h.DownType, error) ||
        !parseBoolean(task.DownFinishExec, h.DownFinishExec, error)) {
        return false;
    }
    h.FileName = task.FileName;
    h.DestFileName = task.DestFileName;
    h.TempFileName = task.TempFileName;
    h.MainUrl = task.MainUrl;
    h.RefererUrl = task.RefererUrl;
    // CreateTime records when the conversion ran; the document does not supply it.
    h.CreateTime = Now();
    if (!TaskIndexFieldsFit(h)) {
        error = "a path or the address is too long for the index: " + h.DestFileName;
        return false;
    }
    // Bitmap bytes are limited to layout.BitmapBytes() and hash bytes to 20 per segment. Shorter
    // texts are accepted, and the rest of each region stays zero in the file.
    return parseHex(withoutBlanks(task.BockStatus), image.Bitmap, uint64_t(layout.BitmapBytes()),
                    "BockStatus", error) &&
           parseHex(withoutBlanks(task.BlockHash), image.Hashes, uint64_t(layout.Segments) * 20, "BlockHash",
                    error);
}

bool ConvertLegacyIndex(const std::string& path, std::string& error, const TLegacyConvertOptions& options) {
    TLegacyDownTask task;
    TLegacyIndexImage image;
    // Nothing is written until both steps succeed, so a load or parse failure leaves the XML file
    // as it was.
    if (!LoadDownTask(path, task, error) || !LegacyTaskToIndex(task, image, error)) return false;
    // The header is written into a zero-filled buffer of the fixed header size, so any byte
    // WriteTaskIndexHeader does not set stays zero.
    std::vector<uint8_t> header(size_t(kTaskIndexHeaderSize), 0);
    WriteTaskIndexHeader(image.Header, header.data());
    const auto bytes = [](const std::vector<uint8_t>& v) {
        return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    };
    // The hashes start after the bitmap's full layout size, not after the bitmap text, so a short
    // bitmap still leaves the hashes at their fixed offset.
    const uint64_t bitmapAt = kTaskIndexHeaderSize,
                   hashesAt = bitmapAt + uint64_t(image.Layout.BitmapBytes());
    // The zeros between and after these are left to the file system: a large, mostly empty index is
    // neither built in memory nor written out.
    const TFilePiece pieces[] = {
        {0, bytes(header)}, {bitmapAt, bytes(image.Bitmap)}, {hashesAt, bytes(image.Hashes)}};
    // The total length comes from the layout, so the file extends past the last written piece and
    // that tail reads as zeros.
    const uint64_t length = uint64_t(image.Layout.IndexLength());
    int err = 0;
    if (options.KeepOldAs.empty()) {
        // Without KeepOldAs, the binary index replaces path directly with mode 0644, and the
        // BeforeReplace hook runs just before the swap.
        err = ReplaceFileAtomically(path, pieces, length, 0644, options.BeforeReplace);
    } else {
        const std::string fresh = path + ".bak";
        // Otherwise the index is first written complete as path + ".bak", and only then does
        // ReplaceFileKeepingOld put it over path. A failure at either step removes the ".bak"
        // file, so no partial index stays beside the task.
        err = ReplaceFileAtomically(fresh, pieces, length);
        if (err == 0) err = ReplaceFileKeepingOld(fresh, path, options.KeepOldAs, options.BeforeReplace);
        if (err != 0) ::unlink(fresh.c_str());
    }
    if (err != 0) {
        // err is the nonzero code from whichever write step failed.
        error = "cannot write the converted index " + path + ": error " + std::to_string(err);
        return false;
    }
    return true;
}

}  // namespace sorrel
