// The previous version's share list: an XML document with root "ShareFileList" holding "ShareFile"
// items, read by the conversion of old data.
//
// What is never lost: a file that exists but does not load (not XML, unreadable) is left exactly as it
// is; the store then holds the empty list in memory and never saves over the file. Only a missing file
// is created, as the empty list. Nothing changes the loaded document, so a save never overwrites the
// file (another writer may have replaced it since); it only restores a file that has gone.
//
// Threads: Lock(true)/Lock(false) bracket a caller's run of reads; SaveToFile takes the same lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/XmlDoc.h"
#include "platform/DateTime.h"

namespace sorrel {

struct TShareFileItem {
    std::string FileName;
    int64_t FileSize = 0;  // 0 when the text is not a number
    std::string BrenmoorHash;
    int32_t OwnerCount = 0;  // 0 when the text is not a number
    TDateTime TimeStamp = 0;
    int32_t FileType = 0;
    int64_t LastWriteTime = 0;    // 0 when the text is not a number
    int32_t ShareFileStatus = 0;  // 0 when the text is not a number
};

// The five lines of a new share list: declaration, <ShareFileList>, <ShareFile>, </ShareFile>,
// </ShareFileList>.
extern const char* const kEmptyShareFileList;

// The document, or none (with a reason) when the file does not load or has another root.
TXmlDoc LoadShareFileList(const std::string& fileName, std::string& error);
// Writes the empty share list, replacing the file. 0 or an errno.
int CreateEmptyShareFileList(const std::string& fileName);

class TXMLDBFileServer {
public:
    explicit TXMLDBFileServer(std::string fileName);
    // Saves the document back (when it was loaded from the file).
    ~TXMLDBFileServer();
    TXMLDBFileServer(const TXMLDBFileServer&) = delete;
    TXMLDBFileServer& operator=(const TXMLDBFileServer&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // The item at an index; false outside 0 to count - 1, or when TimeStamp or FileType does not convert.
    bool Items(int index, TShareFileItem& item, std::string& error) const;
    void Lock(bool enter);
    void SaveToFile();

    // False when the file existed but did not load: the store holds the empty list and never saves.
    bool Loaded() const { return loaded_; }
    const std::string& LoadError() const { return loadError_; }

private:
    void collectItems();

    const std::string fileName_;
    std::recursive_mutex lock_;
    TXmlDoc doc_;
    std::vector<const xmlNode*> items_;
    std::string loadedText_;
    bool loaded_ = false;
    std::string loadError_;
};

}  // namespace sorrel
