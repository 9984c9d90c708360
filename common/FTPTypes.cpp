/*
 * Classifies file names into resource types by extension, keeps a task's list of server sources,
 * and fills in a new task's parameter record from its address. CompleteDownTaskParam is the main
 * path. It takes the name, size and content hash from a file link, or the name from an ordinary
 * address, then cleans the name and derives the destination. The settings overload gathers the
 * download folder, the check setting and the data folder, and calls the explicit one.
 */
#include "common/FTPTypes.h"

#include <algorithm>
#include <cctype>

#include "common/CommonFunc.h"
#include "common/SystemOptionUnit.h"
#include "common/UrlCrack.h"
#include "common/UrlLinkClass.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// Adds one slash unless one is already there, so joining never doubles it. An empty folder becomes
// "/".
std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

// Indexed by the rt* resource type, 0 to 4.
const std::array<std::string_view, 5> kResTypeNames = {"\xE5\x85\xB6\xE5\xAE\x83", "\xE5\xBD\xB1\xE8\xA7\x86",
                                                       "\xE9\x9F\xB3\xE4\xB9\x90", "\xE6\x96\x87\xE6\xA1\xA3",
                                                       "\xE8\xBD\xAF\xE4\xBB\xB6"};

// ".rm" stands twice among the videos, and ".srt" is a document before it is a video.
const std::array<TResTypeNames, 85> kResTypeTable = {{
    {".exe", 4},  {".dll", 4},  {".ocx", 4}, {".msi", 4},  {".bin", 4},  {".jar", 4},  {".jad", 4},
    {".sis", 4},  {".sisx", 4}, {".mrp", 4}, {".apk", 4},  {".ipa", 4},  {".cab", 0},  {".gzip", 0},
    {".rar", 0},  {".zip", 0},  {".7z", 0},  {".iso", 0},  {".pdf", 3},  {".txt", 3},  {".doc", 3},
    {".ppt", 3},  {".xls", 3},  {".xml", 3}, {".docx", 3}, {".wps", 3},  {".dps", 3},  {".et", 3},
    {".mdb", 3},  {".reg", 3},  {".wri", 3}, {".rtf", 3},  {".sub", 3},  {".srt", 3},  {".ass", 3},
    {".ssa", 3},  {".idx", 3},  {".umd", 3}, {".xlsx", 3}, {".xltx", 3}, {".xlsm", 3}, {".xltm", 3},
    {".xlam", 3}, {".xlsb", 3}, {".odt", 3}, {".rm", 1},   {".rmvb", 1}, {".wmv", 1},  {".rm", 1},
    {".wmp", 1},  {".asf", 1},  {".flv", 1}, {".mpe", 1},  {".mp4", 1},  {".mpg", 1},  {".mpeg", 1},
    {".avi", 1},  {".mkv", 1},  {".ogm", 1}, {".mov", 1},  {".3gp", 1},  {".vob", 1},  {".qt", 1},
    {".ts", 1},   {".srt", 1},  {".mp3", 2}, {".wav", 2},  {".cda", 2},  {".aac", 2},  {".mka", 2},
    {".mpp", 2},  {".ogg", 2},  {".mpc", 2}, {".ape", 2},  {".au", 2},   {".aif", 2},  {".snd", 2},
    {".voc", 2},  {".mid", 2},  {".wma", 2}, {".mpa", 2},  {".ram", 2},  {".ra", 2},   {".m4a", 2},
    {".flac", 2},
}};

// Matches on the text from the last dot, so "a.tar.gz" looks up ".gz", which is not in the table
// and gives 0. The scan is linear and the first row wins, so ".srt" gives 3.
int32_t GetResTypeByFileName(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return rtOther;
    const std::string ext = AsciiLower(fileName.substr(dot));
    for (const auto& row : kResTypeTable)
        if (row.Extension == ext) return row.ResType;
    return rtOther;
}

bool AddServerSource(std::vector<TP2SSourceInfo>& sources, TP2SSourceInfo source) {
    // Duplicates are judged on the effective address with case folded.
    const std::string key = AsciiLower(source.EffectiveUrl);
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const TP2SSourceInfo& s) { return AsciiLower(s.EffectiveUrl) == key; }))
        return false;
    // A full list keeps what it has: the sources already waiting were found first.
    if (sources.size() >= kMaxServerSources) return false;
    // New sources go to the front, so the list runs from newest to oldest.
    sources.insert(sources.begin(), std::move(source));
    return true;
}

bool CompleteDownTaskParam(TDownTaskParam& param, TTaskSide side, const std::string& downDir, bool checkFile,
                           const std::string& dataDir) {
    const bool service = side == TTaskSide::Service;
    // rfind at position 0 is a prefix test on the lower-cased address.
    if (AsciiLower(param.MainUrl).rfind(kFileLinkPrefix, 0) == 0) {
        // Only the service side sets TaskType; the client leaves the value the record holds.
        if (service) param.TaskType = 0;
        const auto link = TBrenmoorLinkManager::ParseLink(param.MainUrl);
        // A link that does not parse leaves the name, size and hash as the record had them. If the
        // name is still missing, the call fails below.
        if (link != nullptr && link->Kind != lkNone) {
            param.FileName = link->Name;
            param.FileSize = link->Size;
            HexToSHA1Digest(link->HashText, param.BrenmoorHash);
        }
    } else {
        if (service) param.TaskType = 1;
        // The file name is taken from the URL only when the record brings none.
        if (param.FileName.empty()) param.FileName = TUrlCrack(TrimBlanks(param.MainUrl), true).FileName;
    }
    // Names come from outside (a link, an address, the other program): a bare, safe file name or none.
    param.FileName = TrimBlanks(CleanExternalFileName(TrimBlanks(param.FileName)));
    // Update packages always go under the data folder's Update folder, replacing any destination
    // given.
    if (param.DownType == 1) param.DestFileName = withSlash(dataDir) + "Update/" + param.FileName;
    // A destination with no slash, including an empty one, goes into the download folder. For
    // example, downDir "/data/dl" and name "a.zip" give "/data/dl/a.zip".
    if (param.DestFileName.find('/') == std::string::npos)
        param.DestFileName = withSlash(downDir) + param.FileName;
    // The empty-name check comes after the destination is set, so DestFileName may already have
    // changed when false is returned.
    if (param.FileName.empty()) return false;
    // CheckFile takes the setting and overwrites any value the record carried.
    param.CheckFile = checkFile ? 1 : 0;
    return true;
}

bool CompleteDownTaskParam(TDownTaskParam& param, TTaskSide side, const TSystemParam& settings) {
    return CompleteDownTaskParam(param, side, settings.DownDir.Get(), settings.CheckFile,
                                 DataPaths().DataDir);
}

}  // namespace sorrel
