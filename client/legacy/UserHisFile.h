// The previous version's history file: an XML document with root "UserHis" and three collections of
// items (finished downloads, uploads, deleted tasks). Read only, for the conversion of old data.
//
// Failure contract: loading fails (none, with a reason) when the file is not well-formed XML or has
// another root; reading an item fails (false, with a reason) when a typed element does not convert, so
// the conversion can skip that item and go on. A missing text element reads as empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/XmlDoc.h"
#include "platform/DateTime.h"

namespace sorrel {

struct TDownHisItem {
    std::string FileName;
    int64_t FileSize = 0;
    std::string FileHash;
    TDateTime BeginTime = 0;
    TDateTime FinishTime = 0;
    std::string SourceUrl;
    std::string RefererUrl;
    int32_t AvgSpeed = 0;
    int32_t DownType = 0;
};

struct TUpHisItem {
    std::string FileName;
    int64_t FileSize = 0;
    std::string FileHash;
    TDateTime BeginTime = 0;
    TDateTime FinishTime = 0;
    std::string SourceUrl;
    int32_t AvgSpeed = 0;
    int32_t UpType = 0;
};

struct TDelHisItem {
    std::string FileName;
    int64_t FileSize = 0;
    std::string FileHash;
    std::string SourceUrl;
    std::string RefererUrl;
    int32_t AvgSpeed = 0;
    std::string DestFileName;
    std::string TempFileName;
    int32_t DownType = 0;
    TDateTime BeginTime = 0;
    TDateTime FinishTime = 0;
    TDateTime DelTime = 0;
    int32_t SrcFileState = 0;
    std::string DownMemo;
    std::string IndexFileName;
};

class TXMLUserHis {
public:
    int DownHisCount() const { return static_cast<int>(down_.size()); }
    int UpHisCount() const { return static_cast<int>(up_.size()); }
    int DelHisCount() const { return static_cast<int>(del_.size()); }
    // Items by index in document order; false for an index outside 0 to count - 1 or a value that does
    // not convert.
    bool DownHisItem(int index, TDownHisItem& item, std::string& error) const;
    bool UpHisItem(int index, TUpHisItem& item, std::string& error) const;
    bool DelHisItem(int index, TDelHisItem& item, std::string& error) const;

private:
    friend std::unique_ptr<TXMLUserHis> LoadUserHis(const std::string& path, std::string& error);
    TXmlDoc doc_;
    std::vector<const xmlNode*> down_, up_, del_;
};

std::unique_ptr<TXMLUserHis> LoadUserHis(const std::string& path, std::string& error);

}  // namespace sorrel
