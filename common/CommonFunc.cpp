/*
 * Small helpers that work only on their arguments, plus one piece of shared state: the data-file
 * paths. computeDataPaths builds the path record, InitDataPaths creates the folder and stores the
 * record under pathsLock, and DataPaths reads it, running InitDataPaths itself when nothing has
 * been stored yet. The string form of SidToText calls the buffer form twice: once to learn the
 * size, once to fill the buffer.
 */
#include "common/CommonFunc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/PathUnit.h"
#include "platform/Process.h"
#include "platform/ShellFolders.h"

namespace sorrel {
namespace {

// Folds ASCII only, so bytes outside A-Z, including every byte of a multi-byte UTF-8 character,
// pass through unchanged.
char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

bool endsWithIgnoringCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && equalsIgnoringCase(s.substr(s.size() - tail.size()), tail);
}

// 64 stands for any character outside the alphabet, and Base64DecodeString treats it like the "="
// pad.
uint8_t base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 64;
}

bool underSystemPrefix(const std::string& path) {
    return path.starts_with("/usr/") || path.starts_with("/opt/");
}

// Stops at one character, so "/" stays "/" rather than becoming empty, and "/data//" becomes
// "/data".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::mutex pathsLock;
bool pathsReady = false;
TDataPaths paths;

TDataPaths computeDataPaths() {
    TDataPaths p;
    p.DataDir = GetUserDataDir();
    p.SysCfgFile = p.DataDir + "/Syscfg.ini";
    p.FinishSoundFile = GetProgramDir() + "down.wav";
    p.ShareListFile = p.DataDir + "/Data/UserData.db";
    p.TaskListFile = p.DataDir + "/DownTask.lst";
    p.BootstrapFile = p.DataDir + "/Bootstap.dat";
    p.TempFileList = p.DataDir + "/TempFile.dat";
    p.AccountsFile = p.DataDir + "/Accounts.ini";
    return p;
}

}  // namespace

std::string ReplaceInvalidFileNameChars(std::string_view name, bool strict) {
    constexpr std::string_view invalid = "\\/:*?\"<>|";
    constexpr std::string_view strictInvalid = ",%{}[];^$#@!~";
    std::string out(name);
    // Replaced byte for byte, so the result keeps the name's length; bytes of non-ASCII characters
    // never match either set.
    for (char& c : out)
        if (invalid.find(c) != std::string_view::npos ||
            (strict && strictInvalid.find(c) != std::string_view::npos))
            c = '_';
    return out;
}

std::string Base64DecodeString(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    // Each group of four characters gives up to three bytes, and a short last group is read as if
    // padded with 64. For "TWE=" the values 19, 22, 4, 64 give 19<<2|22>>4 = 77, then (22<<4|4>>2)
    // cut to 8 bits = 97, and the pad stops the third byte.
    for (size_t i = 0; i < text.size(); i += 4) {
        uint8_t v[4];
        for (size_t j = 0; j < 4; ++j)
            v[j] = i + j < text.size() ? base64Value(static_cast<unsigned char>(text[i + j])) : 64;
        out += static_cast<char>(static_cast<uint8_t>(v[0] << 2 | v[1] >> 4));
        if (v[2] != 64) out += static_cast<char>(static_cast<uint8_t>(v[1] << 4 | v[2] >> 2));
        if (v[3] != 64) out += static_cast<char>(static_cast<uint8_t>(v[2] << 6 | v[3]));
    }
    return out;
}

std::string SecondsToTimeText(int64_t seconds) {
    if (seconds <= 0) return "00:00:00";
    char text[48];
    // Hours are not taken modulo 24: 3725 gives 01:02:05 and 90000 gives 25:00:00.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

bool DivMod(int64_t a, int64_t b, int64_t& quotient, int64_t& remainder) {
    // INT64_MIN / -1 overflows int64_t, so that pair is refused like a zero divisor.
    if (b == 0 || (b == -1 && a == INT64_MIN)) return false;
    quotient = a / b;
    remainder = a % b;
    return true;
}

void SetDWordBit(uint32_t& word, int bit, bool value) {
    if (bit < 0 || bit > 31) return;
    if (value)
        word |= 1u << bit;
    else
        word &= ~(1u << bit);
}

bool IsDWordBitSet(uint32_t word, int bit) {
    return bit >= 0 && bit <= 31 && (word >> bit & 1u) != 0;
}

bool SetBitInArray(std::span<uint32_t> words, uint64_t n, bool value) {
    // Bit 70 lives in word 70/32 = 2 as bit 70%32 = 6. With only two words that word is past the
    // end, so nothing is written.
    if (n / 32 >= words.size()) return false;
    SetDWordBit(words[n / 32], static_cast<int>(n % 32), value);
    return true;
}

bool GetBitInArray(std::span<const uint32_t> words, uint64_t n) {
    return n / 32 < words.size() && IsDWordBitSet(words[n / 32], static_cast<int>(n % 32));
}

bool SidToText(const TSid& sid, char* buffer, uint32_t& bufferSize, int& error) {
    // With two sub-authorities the size is (28 + 24) x 2 = 104 bytes. That leaves room for the
    // longest text the authority and sub-authorities can produce, plus its terminator.
    const uint64_t needed = (28 + 12 * static_cast<uint64_t>(sid.SubAuthority.size())) * 2;
    if (buffer == nullptr || bufferSize < needed) {
        bufferSize = static_cast<uint32_t>(needed);
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    const auto& a = sid.IdentifierAuthority;
    std::string text = "S-" + std::to_string(sid.Revision) + "-";
    // An authority that needs more than 32 bits is written as 0x and twelve hex digits. Otherwise
    // the low four bytes form one decimal number, such as the 22 set by GetTokenUserSid.
    if (a[0] != 0 || a[1] != 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%.2x%.2x%.2x%.2x%.2x%.2x", a[0], a[1], a[2], a[3], a[4], a[5]);
        text += hex;
    } else {
        const uint32_t low = static_cast<uint32_t>(a[2]) << 24 | a[3] << 16 | a[4] << 8 | a[5];
        text += std::to_string(low);
    }
    for (uint32_t sub : sid.SubAuthority) {
        text += '-';
        text += std::to_string(sub);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    error = 0;
    return true;
}

std::string SidToText(const TSid& sid) {
    uint32_t size = 0;
    int error = 0;
    // A null buffer always fails and reports the size it needs, and the second call fills a buffer
    // of exactly that size.
    SidToText(sid, nullptr, size, error);
    std::vector<char> buffer(size);
    if (!SidToText(sid, buffer.data(), size, error)) return {};
    return buffer.data();
}

std::string GetTokenUserSid(uid_t user) {
    TSid sid;
    // For example, uid 1000 becomes S-1-22-1-1000: authority 22, then sub-authorities 1 and the
    // uid.
    sid.IdentifierAuthority = {0, 0, 0, 0, 0, 22};
    sid.SubAuthority = {1, static_cast<uint32_t>(user)};
    return SidToText(sid);
}

pid_t FindProcessIdByExeName(std::string_view exeName) {
    if (exeName.empty()) return 0;
    std::string_view bare = exeName;
    if (endsWithIgnoringCase(bare, ".exe")) bare.remove_suffix(4);
    for (const ProcessEntry& process : ListOwnProcesses()) {
        std::string_view name = process.exePath;
        // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
        // is taken as the name.
        name.remove_prefix(name.rfind('/') + 1);
        if (equalsIgnoringCase(name, exeName) || equalsIgnoringCase(name, bare)) return process.pid;
    }
    return 0;
}

std::string GetExplorerUserSid() {
    return GetTokenUserSid(getuid());
}

std::string UserDataDirFor(const std::string& programFile) {
    const char* forced = std::getenv("SORREL_DATA_DIR");
    // The environment override wins over both other rules; "/tmp/d/" is used as "/tmp/d".
    if (forced != nullptr && forced[0] != '\0') return withoutTrailingSlash(forced);
    if (underSystemPrefix(programFile)) return XdgDataHome() + "/Sorrel";
    // "/home/a/bin/sorrel" gives "/home/a/bin". A program file without a slash leaves an empty
    // folder, which becomes ".".
    std::string folder = programFile.substr(0, programFile.rfind('/') + 1);
    return withoutTrailingSlash(folder.empty() ? std::string(".") : folder);
}

std::string GetUserDataDir() {
    return UserDataDirFor(ProgramFile());
}

bool InitDataPaths(std::string& error) {
    TDataPaths fresh = computeDataPaths();
    std::error_code failure;
    std::filesystem::create_directories(fresh.DataDir, failure);
    std::lock_guard lock(pathsLock);
    // The paths are stored even when the folder cannot be made, so DataPaths afterwards returns
    // them without trying again.
    paths = std::move(fresh);
    pathsReady = true;
    if (failure) {
        error = "Cannot create the data folder " + paths.DataDir + ": " + failure.message();
        return false;
    }
    error.clear();
    return true;
}

const TDataPaths& DataPaths() {
    {
        std::lock_guard lock(pathsLock);
        if (pathsReady) return paths;
    }
    // Reached only before any InitDataPaths has run: the paths are computed here, the error text
    // is dropped, and callers get the paths either way.
    std::string error;
    InitDataPaths(error);
    return paths;
}

}  // namespace sorrel
