#include "common/DownIndexFile.h"

#include <sys/statvfs.h>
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
    if (!parseInteger(text, v) || v < 0 || v > 255) {
        error = std::string(name) + " is not a small number: " + text;
        return false;
    }
    out = static_cast<uint8_t>(v);
    return true;
}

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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal text into at most capacity bytes at out; what the text does not reach stays zero.
bool parseHex(std::string_view hex, uint8_t* out, size_t capacity, const char* name, std::string& error) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) {
        error = std::string(name) + " does not match the file's layout";
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            error = std::string(name) + " holds a character that is not hexadecimal";
            return false;
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string withoutBlanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

// The largest file the file system holding folder can keep: its own size, and what its offsets reach.
// 0 when the folder cannot be asked.
int64_t largestFileIn(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return 0;
    const long double capacity =
        static_cast<long double>(fs.f_blocks) * static_cast<long double>(fs.f_frsize);
    int64_t largest = capacity >= static_cast<long double>(INT64_MAX) ? INT64_MAX : int64_t(capacity);
    const long bits = ::pathconf(folder.c_str(), _PC_FILESIZEBITS);
    if (bits > 1 && bits < 64) largest = std::min(largest, (int64_t(1) << (bits - 1)) - 1);
    return largest;
}

std::string folderOf(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

bool LooksLikeXml(const std::vector<uint8_t>& bytes) {
    size_t i = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

bool IsXMLFile(const std::string& path) {
    TXmlDoc doc = ParseXmlFile(path);
    return doc && xmlDocGetRootElement(doc.get()) != nullptr;
}

bool LoadDownTask(const std::string& path, TLegacyDownTask& task, std::string& error) {
    TXmlDoc doc = ParseXmlFile(path);
    if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
        error = "not an XML document: " + path;
        return false;
    }
    const xmlNode* root = RootNamed(doc, "DownTask");
    if (root == nullptr) {
        error = "not a task index document: " + path;
        return false;
    }
    const xmlNode* param = ChildElement(root, "TaskParam");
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

bool LegacyTaskToIndex(const TLegacyDownTask& task, TTaskIndex& index, TFileLayout& layout,
                       std::string& error) {
    int64_t size = 0;
    if (!parseInteger(task.FileSize, size) || !TFileLayout::ForSize(size, layout)) {
        error = "the file size is not a usable number: " + task.FileSize;
        return false;
    }
    int64_t blockSize = kBlockSize;
    if (!TrimBlanks(task.BlockSize).empty() &&
        (!parseInteger(task.BlockSize, blockSize) || blockSize != kBlockSize)) {
        error = "the block size is not " + std::to_string(kBlockSize) + ": " + task.BlockSize;
        return false;
    }
    TTaskIndexHeader& h = index.Header;
    h = TTaskIndexHeader{};
    h.FileSize = size;
    // The task's hashes are optional: anything but 40 hexadecimal digits means none is known.
    HexToSHA1Digest(TrimBlanks(task.SHA1Hash), h.SHA1Hash);
    HexToSHA1Digest(TrimBlanks(task.BrenmoorHash), h.BrenmoorHash);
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
    h.CreateTime = Now();
    if (!TaskIndexFieldsFit(h)) {
        error = "a path or the address is too long for the index: " + h.DestFileName;
        return false;
    }
    index.BlockBitmap.assign(size_t(layout.BitmapBytes()), 0);
    if (!parseHex(withoutBlanks(task.BockStatus), index.BlockBitmap.data(), index.BlockBitmap.size(),
                  "BockStatus", error)) {
        return false;
    }
    index.SegmentHashes.assign(size_t(layout.Segments), TSHA1Digest{});
    std::vector<uint8_t> hashes(size_t(layout.Segments) * 20, 0);
    if (!parseHex(withoutBlanks(task.BlockHash), hashes.data(), hashes.size(), "BlockHash", error))
        return false;
    for (size_t i = 0; i < index.SegmentHashes.size(); ++i)
        std::copy_n(hashes.begin() + std::ptrdiff_t(i * 20), 20, index.SegmentHashes[i].begin());
    return true;
}

bool ConvertLegacyIndex(const std::string& path, std::string& error, const TLegacyConvertOptions& options) {
    TLegacyDownTask task;
    TTaskIndex index;
    TFileLayout layout;
    if (!LoadDownTask(path, task, error)) return false;
    // The size is the old file's word: the index holds a bit per block of it, so a size no data file
    // here could reach would only cost memory and disk.
    int64_t size = 0;
    const std::string folder = folderOf(path);
    if (parseInteger(task.FileSize, size) && size > largestFileIn(folder)) {
        error =
            "the file size " + TrimBlanks(task.FileSize) + " is larger than a file in " + folder + " can be";
        return false;
    }
    if (!LegacyTaskToIndex(task, index, layout, error)) return false;
    const std::vector<uint8_t> bytes = EncodeTaskIndex(index, layout);
    const std::string_view image(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int err = 0;
    if (options.KeepOldAs.empty()) {
        err = ReplaceFileAtomically(path, image, 0644, options.BeforeReplace);
    } else {
        const std::string fresh = path + ".bak";
        err = ReplaceFileAtomically(fresh, image);
        if (err == 0) err = ReplaceFileKeepingOld(fresh, path, options.KeepOldAs, options.BeforeReplace);
        if (err != 0) ::unlink(fresh.c_str());
    }
    if (err != 0) {
        error = "cannot write the converted index " + path + ": error " + std::to_string(err);
        return false;
    }
    return true;
}

}  // namespace sorrel
