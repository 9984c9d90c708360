// General helpers: file-name cleaning, Base64 decoding, time and bit helpers, user ids as SID texts,
// process lookup, and the data folder with the data-file paths.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// Replaces \ / : * ? " < > | by "_"; strict also , % { } [ ] ; ^ $ # @ ! ~.
std::string ReplaceInvalidFileNameChars(std::string_view name, bool strict);

// Decodes Base64 group by group, forgiving: unknown characters count as the pad value, the first
// byte of every group is always produced. The result holds the decoded bytes.
std::string Base64DecodeString(std::string_view text);

// "HH:MM:SS", hours not wrapped at 24; 0 and negative values give "00:00:00".
std::string SecondsToTimeText(int64_t seconds);

// Integer division; false when b is 0.
bool DivMod(int64_t a, int64_t b, int64_t& quotient, int64_t& remainder);

// One bit (0-31) of a word; other bit numbers change and find nothing.
void SetDWordBit(uint32_t& word, int bit, bool value = true);
bool IsDWordBitSet(uint32_t word, int bit);

// Bit n of an array of 32-bit words: bit n mod 32 of word n div 32. A bit beyond the array is not
// written (false) and reads as clear.
bool SetBitInArray(std::span<uint32_t> words, uint64_t n, bool value);
bool GetBitInArray(std::span<const uint32_t> words, uint64_t n);

// A security identifier: revision, six authority bytes (most significant first), sub-authorities.
struct TSid {
    uint8_t Revision = 1;
    std::array<uint8_t, 6> IdentifierAuthority{};
    std::vector<uint32_t> SubAuthority;
};

inline constexpr int ERROR_INSUFFICIENT_BUFFER = 122;

// The textual form "S-1-<authority>-<sub>-...", zero-terminated into the buffer. A buffer of fewer
// than (28 + 12 x sub-authorities) x 2 bytes fails with ERROR_INSUFFICIENT_BUFFER in error and the
// size needed in bufferSize.
bool SidToText(const TSid& sid, char* buffer, uint32_t& bufferSize, int& error);
std::string SidToText(const TSid& sid);

// The SID text of a user: a Unix user maps to S-1-22-1-<uid>.
std::string GetTokenUserSid(uid_t user);

// The first process of the running user (lowest pid) whose executable file name equals the given one
// without regard to case; a ".exe" ending of the name matches an executable without one. 0 when none.
pid_t FindProcessIdByExeName(std::string_view exeName);

// The SID text of the desktop user. Client and service both run as that user, so it is the running
// user's.
std::string GetExplorerUserSid();

// The data folder, without a trailing slash: $SORREL_DATA_DIR when set; else $XDG_DATA_HOME/Sorrel for
// a program installed under /usr or /opt; else the program's own folder.
std::string GetUserDataDir();
// The same rule for a given program file.
std::string UserDataDirFor(const std::string& programFile);

// The process-wide data-file paths.
struct TDataPaths {
    std::string DataDir;          // without a trailing slash
    std::string SysCfgFile;       // Syscfg.ini
    std::string FinishSoundFile;  // down.wav in the program folder
    std::string ShareListFile;    // Data/UserData.db
    std::string TaskListFile;     // DownTask.lst
    std::string BootstrapFile;    // Bootstap.dat
    std::string TempFileList;     // TempFile.dat
    std::string AccountsFile;     // Accounts.ini
};

// Computes the paths and creates the data folder when missing. Each program calls it first thing;
// on false (the folder cannot be made) the start ends with the error text.
bool InitDataPaths(std::string& error);
// The paths; computed on first use when InitDataPaths has not run.
const TDataPaths& DataPaths();

}  // namespace sorrel
