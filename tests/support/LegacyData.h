// The previous version's data files written the way it wrote them (share list, history, XML task
// indexes and the task list naming them), for the tests and benchmarks of the conversion at start-up.
// Values are kept as the texts the files hold, so a test can also write ones that do not convert.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorrel::test {

// Every field is kept as the text written between its element's tags, so a test can set a size or
// time that does not parse.
struct LegacyShare {
    std::string FileName, FileSize, BrenmoorHash, OwnerCount, TimeStamp, FileType, LastWriteTime,
        ShareFileStatus;
};

struct LegacyDown {
    std::string FileName, FileSize, FileHash, BeginTime, FinishTime, SourceUrl, RefererUrl, AvgSpeed,
        DownType;
};

struct LegacyDel {
    std::string FileName, FileSize, FileHash, SourceUrl, RefererUrl, AvgSpeed, DestFileName, TempFileName,
        DownType, BeginTime, FinishTime, DelTime, SrcFileState, DownMemo, IndexFileName;
};

// Fields are in the order TaskIndexXml writes them; BockStatus is spelled like the element it
// fills.
struct LegacyTask {
    std::string FileName, FileSize, SHA1Hash, BrenmoorHash, MainUrl, RefererUrl, DestFileName, TempFileName,
        TaskType, DownType, DownFinishExec, BockStatus, BlockHash;
};

// Escapes only &, < and >, which is enough for element text: "a&b<c" becomes "a&amp;b&lt;c".
// Quotes are left as they are because values never go into attributes.
inline std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// No attributes and no indentation: <Name>escaped value</Name>.
inline std::string XmlElement(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + XmlEscaped(value) + "</" + name + ">";
}

// Ends in CRLF, like every record line these files hold.
inline const char* const kLegacyDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// One <ShareFile> per item, each closed by CRLF; an empty list still gives the declaration and an
// empty root element.
inline std::string ShareListXml(const std::vector<LegacyShare>& items) {
    std::string xml = std::string(kLegacyDeclaration) + "<ShareFileList>";
    for (const LegacyShare& s : items)
        xml += "<ShareFile>" + XmlElement("FileName", s.FileName) + XmlElement("FileSize", s.FileSize) +
               XmlElement("BrenmoorHash", s.BrenmoorHash) + XmlElement("OwnerCount", s.OwnerCount) +
               XmlElement("TimeStamp", s.TimeStamp) + XmlElement("FileType", s.FileType) +
               XmlElement("LastWriteTime", s.LastWriteTime) +
               XmlElement("ShareFileStatus", s.ShareFileStatus) + "</ShareFile>\r\n";
    return xml + "</ShareFileList>\r\n";
}

// Downloads, one fixed upload record, then deletions, in that order inside <UserHis>; the upload
// section is always the same single item.
inline std::string HistoryXml(const std::vector<LegacyDown>& downs, const std::vector<LegacyDel>& dels) {
    std::string xml = std::string(kLegacyDeclaration) + "<UserHis><DownHisFile>";
    for (const LegacyDown& d : downs)
        xml += "<DownHisItem>" + XmlElement("FileName", d.FileName) + XmlElement("FileSize", d.FileSize) +
               XmlElement("FileHash", d.FileHash) + XmlElement("BeginTime", d.BeginTime) +
               XmlElement("FinishTime", d.FinishTime) + XmlElement("SourceUrl", d.SourceUrl) +
               XmlElement("RefererUrl", d.RefererUrl) + XmlElement("AvgSpeed", d.AvgSpeed) +
               XmlElement("DownType", d.DownType) + "</DownHisItem>\r\n";
    xml +=
        "</DownHisFile><UpHisFile><UpHisItem><FileName>up.bin</FileName><FileSize>1</FileSize>"
        "<BeginTime>2009-1-1</BeginTime><FinishTime>2009-1-1</FinishTime><AvgSpeed>1</AvgSpeed>"
        "<UpType>0</UpType></UpHisItem></UpHisFile><DelHisFile>";
    for (const LegacyDel& d : dels)
        xml += "<DelHisItem>" + XmlElement("FileName", d.FileName) + XmlElement("FileSize", d.FileSize) +
               XmlElement("FileHash", d.FileHash) + XmlElement("SourceUrl", d.SourceUrl) +
               XmlElement("RefererUrl", d.RefererUrl) + XmlElement("AvgSpeed", d.AvgSpeed) +
               XmlElement("DestFileName", d.DestFileName) + XmlElement("TempFileName", d.TempFileName) +
               XmlElement("DownType", d.DownType) + XmlElement("BeginTime", d.BeginTime) +
               XmlElement("FinishTime", d.FinishTime) + XmlElement("DelTime", d.DelTime) +
               XmlElement("SrcFileState", d.SrcFileState) + XmlElement("DownMemo", d.DownMemo) +
               XmlElement("IndexFileName", d.IndexFileName) + "</DelHisItem>\r\n";
    return xml + "</DelHisFile></UserHis>\r\n";
}

// One task's index: its parameters, then the block table and block hashes, with the fixed sizes
// 1024 and 20 around the task's own texts.
inline std::string TaskIndexXml(const LegacyTask& t) {
    return std::string(kLegacyDeclaration) + "<DownTask><TaskParam>" + XmlElement("FileName", t.FileName) +
           XmlElement("FileSize", t.FileSize) + XmlElement("SHA1Hash", t.SHA1Hash) +
           XmlElement("BrenmoorHash", t.BrenmoorHash) + XmlElement("MainUrl", t.MainUrl) +
           XmlElement("RefererUrl", t.RefererUrl) + XmlElement("DestFileName", t.DestFileName) +
           XmlElement("TempFileName", t.TempFileName) + XmlElement("TaskType", t.TaskType) +
           XmlElement("DownType", t.DownType) + XmlElement("DownFinishExec", t.DownFinishExec) +
           "</TaskParam><BlockTableInfo><BlockSize>1024</BlockSize>" +
           XmlElement("BockStatus", t.BockStatus) +
           "</BlockTableInfo><BlockHashInfo><BlockHashSize>20</BlockHashSize>" +
           XmlElement("BlockHash", t.BlockHash) + "</BlockHashInfo></DownTask>\r\n";
}

// Numbered records with every field set and distinct, in the previous version's forms.
inline std::string LegacyHash(int i) {
    // Forty hex digits plus the terminator fill the buffer exactly: i=1 gives "00000001", then 28
    // zeros and "ABCD".
    char text[41];
    std::snprintf(text, sizeof text, "%08X%032X", i, 0xABCDu);
    return text;
}

inline LegacyShare SampleShare(int i) {
    // The path holds non-ASCII folder names, and the size and write time grow with i so no two
    // records are alike.
    return {"/home/u/分享/file" + std::to_string(i) + ".mp3",
            std::to_string(1000000 + i),
            LegacyHash(i),
            std::to_string(i % 7),
            "2009-3-7 8:05:09",
            "2",
            std::to_string(1236000000 + i),
            "4"};
}

inline LegacyDown SampleDown(int i) {
    // Sizes start above 2^32, and the source URL holds an & that must come out escaped as &amp;.
    return {"/home/u/下载/movie" + std::to_string(i) + ".avi",
            std::to_string(5000000000LL + i),
            LegacyHash(i),
            "2009-3-7 8:05:09",
            "2009-3-8 9:10:11",
            "http://127.0.0.1/movie" + std::to_string(i) + ".avi?a=1&b=2",
            "http://127.0.0.1/page",
            std::to_string(1000 + i),
            "1"};
}

inline LegacyDel SampleDel(int i) {
    // The hash takes i + 1000000, so it differs from every download hash while there are fewer
    // than a million downloads; the empty RefererUrl yields an empty element.
    return {"deleted" + std::to_string(i) + ".zip",
            std::to_string(2048 + i),
            LegacyHash(i + 1000000),
            "ftp://127.0.0.1/deleted" + std::to_string(i) + ".zip",
            "",
            std::to_string(50 + i),
            "/home/u/下载/deleted" + std::to_string(i) + ".zip",
            "/home/u/下载/deleted" + std::to_string(i) + ".zip.tmp",
            "0",
            "2009-4-1 10:00:00",
            "2009-4-1 11:00:00",
            "2009-4-2 12:30:00",
            std::to_string(i % 2),
            "备注 " + std::to_string(i),
            "/home/u/下载/deleted" + std::to_string(i) + ".zip.sdd"};
}

// A task of 3000 bytes (three blocks, one segment) in folder: blocks 0 and 2 received.
inline LegacyTask SampleTask(int i, const std::string& folder) {
    const std::string name = "task" + std::to_string(i) + ".bin";
    // Each hash uses its own LegacyHash offset so none of them match; the destination and the
    // _tmp_ file both sit in folder.
    return {name,
            std::to_string(3000 + i),
            LegacyHash(i + 2000000),
            LegacyHash(i + 3000000),
            "http://127.0.0.1/" + name,
            "http://127.0.0.1/list",
            folder + "/" + name,
            folder + "/_tmp_" + name,
            "0",
            "1",
            "true",
            "05",
            LegacyHash(i + 4000000)};
}

// What WriteLegacyFolder wrote, for tests to compare the converted data against.
struct LegacyFolder {
    std::vector<LegacyShare> Shares;
    std::vector<LegacyDown> Downs;
    std::vector<LegacyDel> Dels;
    std::vector<LegacyTask> Tasks;
    std::vector<std::string> IndexPaths;  // in the task list's order
};

inline void WriteText(const std::string& path, const std::string& text) {
    // Creates any missing parent folders first; binary mode keeps the CRLF line ends unchanged on
    // every platform.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes a data folder of the previous version: the share list, the history and a task list naming the
// task indexes (kept in Tasks/ under the data folder).
inline LegacyFolder WriteLegacyFolder(const std::string& dataDir, int shares, int downs, int dels,
                                      int tasks) {
    LegacyFolder f;
    for (int i = 0; i < shares; ++i)
        f.Shares.push_back(SampleShare(i));
    for (int i = 0; i < downs; ++i)
        f.Downs.push_back(SampleDown(i));
    for (int i = 0; i < dels; ++i)
        f.Dels.push_back(SampleDel(i));
    // The share list and the history go under Data/ with .db names even though they hold XML text.
    WriteText(dataDir + "/Data/UserData.db", ShareListXml(f.Shares));
    WriteText(dataDir + "/Data/HisData.db", HistoryXml(f.Downs, f.Dels));
    // The task list starts with the UTF-8 byte order mark and then names one index path per
    // CRLF-ended line.
    std::string list = "\xEF\xBB\xBF";
    for (int i = 0; i < tasks; ++i) {
        f.Tasks.push_back(SampleTask(i, dataDir + "/Tasks"));
        // An index path is the task's file name with .sdd added, in the same Tasks folder as the
        // task's destination.
        f.IndexPaths.push_back(dataDir + "/Tasks/task" + std::to_string(i) + ".bin.sdd");
        WriteText(f.IndexPaths.back(), TaskIndexXml(f.Tasks.back()));
        list += f.IndexPaths.back() + "\r\n";
    }
    WriteText(dataDir + "/DownTask.lst", list);
    // Tasks and IndexPaths come back in the same order, which is the task list's order.
    return f;
}

}  // namespace sorrel::test
