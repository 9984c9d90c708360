// The previous version's task index: an XML "DownTask" document in place of the binary .sdd layout.
// The service converts such an index in place when it loads it; the client's conversion of old data at
// start-up converts every index of the task list with the same converter.
//
// Parsing never reaches the network, loads no DTD and substitutes no entity. Nothing raises: failures
// come back as false with a reason. A conversion writes only after the whole document was read and
// checked, and replaces the XML file only with a complete, synced binary index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/TaskIndexFile.h"

namespace sorrel {

// The element texts of a "DownTask" document (a missing element reads as empty text).
struct TLegacyDownTask {
    // "TaskParam"
    std::string FileName;
    std::string FileSize;
    std::string SHA1Hash;
    std::string BrenmoorHash;
    std::string MainUrl;
    std::string RefererUrl;
    std::string DestFileName;
    std::string TempFileName;
    std::string TaskType;
    std::string DownType;
    std::string DownFinishExec;
    // "BlockTableInfo"
    std::string BlockSize;
    std::string BockStatus;
    // "BlockHashInfo"
    std::string BlockHashSize;
    std::string BlockHash;
};

// True when the bytes begin (after a byte-order mark and blanks) with "<": a previous-version index, once
// the bytes are known not to be a binary index.
bool LooksLikeXml(const std::vector<uint8_t>& bytes);

// True when the file parses as an XML document with a root element.
bool IsXMLFile(const std::string& path);

// Reads a document whose root is "DownTask"; false with a reason otherwise.
bool LoadDownTask(const std::string& path, TLegacyDownTask& task, std::string& error);

// The binary index of a previous-version task as the document gives it: the header (its creation time
// set to now) and the bitmap and hash bytes the document's texts hold; every byte after those is zero.
// Only what the document holds is kept in memory, so a few bytes declaring a huge file cost nothing.
struct TLegacyIndexImage {
    TTaskIndexHeader Header;
    TFileLayout Layout;
    std::vector<uint8_t> Bitmap;  // at most Layout.BitmapBytes()
    std::vector<uint8_t> Hashes;  // at most Layout.Segments * 20
};

// Refused (false with a reason) when the size is not a positive number whose blocks the index's block
// map can count, a number or a hexadecimal text does not parse, a bitmap or hash text is longer than the
// layout holds, or a path or the address does not fit its field. Shorter bitmap or hash texts leave the
// rest zero: those blocks are fetched and checked again.
bool LegacyTaskToIndex(const TLegacyDownTask& task, TLegacyIndexImage& image, std::string& error);

struct TLegacyConvertOptions {
    // When set, the XML document stays under this name (same folder): the binary index is first written
    // whole to path + ".bak", the XML is kept, then the ".bak" file is renamed over path.
    std::string KeepOldAs;
    // Runs just before the binary index replaces the XML (a seam for crash tests).
    std::function<void()> BeforeReplace;
};

// Converts the XML index at path into the binary layout in place: the binary index is written to a new
// file beside it, synced, then renamed over the XML. False (the XML file untouched) on any failure.
bool ConvertLegacyIndex(const std::string& path, std::string& error,
                        const TLegacyConvertOptions& options = {});

}  // namespace sorrel
