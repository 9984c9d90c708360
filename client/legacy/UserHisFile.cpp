/*
 * Loads the old history XML once and keeps the parsed document in the object. Each of the three
 * item collections is indexed as a list of element nodes in document order. The item readers
 * convert one indexed node at a time through a TLegacyItemReader and return the reader's outcome.
 * The node pointers point into doc_, so they are usable only while the object lives.
 */
#include "client/legacy/UserHisFile.h"

#include "client/legacy/LegacyItemReader.h"

namespace sorrel {
namespace {

// Only direct children of the collection that are elements with the item's name are kept, so text
// and other elements between them are skipped. A missing collection gives an empty list and a
// count of 0, not a failed load.
std::vector<const xmlNode*> items(const xmlNode* root, const char* collection, const char* item) {
    std::vector<const xmlNode*> out;
    const xmlNode* list = ChildElement(root, collection);
    if (list == nullptr) return out;
    for (const xmlNode* n = list->children; n != nullptr; n = n->next)
        if (IsElement(n, item)) out.push_back(n);
    return out;
}

// The bounds check is shared by the three readers. Index -1, or index 2 of a two-item list, sets
// error to "no item 2" (or "no item -1") and returns null. The list size is cast to int so it
// compares with the signed index.
const xmlNode* at(const std::vector<const xmlNode*>& list, int index, std::string& error) {
    if (index < 0 || index >= static_cast<int>(list.size())) {
        error = "no item " + std::to_string(index);
        return nullptr;
    }
    return list[static_cast<size_t>(index)];
}

}  // namespace

// doc_ is stored before the root check. RootNamed gives null both for a file that did not parse
// and for one with another root, and the document's truth value picks the message. On failure the
// object and its document are dropped with the pointer.
std::unique_ptr<TXMLUserHis> LoadUserHis(const std::string& path, std::string& error) {
    auto his = std::unique_ptr<TXMLUserHis>(new TXMLUserHis());
    his->doc_ = ParseXmlFile(path);
    const xmlNode* root = RootNamed(his->doc_, "UserHis");
    if (root == nullptr) {
        error = (his->doc_ ? "not a history document: " : "not an XML document: ") + path;
        return nullptr;
    }
    // The lists are taken from the document the object now owns, so their pointers stay valid as
    // long as the object does.
    his->down_ = items(root, "DownHisFile", "DownHisItem");
    his->up_ = items(root, "UpHisFile", "UpHisItem");
    his->del_ = items(root, "DelHisFile", "DelHisItem");
    return his;
}

bool TXMLUserHis::DownHisItem(int index, TDownHisItem& item, std::string& error) const {
    const xmlNode* node = at(down_, index, error);
    if (node == nullptr) return false;
    // Every field is read before Ok reports the reader's outcome, so on false the item may still
    // hold values from the fields that did convert.
    TLegacyItemReader r(node);
    item.FileName = r.Text("FileName");
    r.Int64("FileSize", item.FileSize);
    item.FileHash = r.Text("FileHash");
    r.DateTime("BeginTime", item.BeginTime);
    r.DateTime("FinishTime", item.FinishTime);
    item.SourceUrl = r.Text("SourceUrl");
    item.RefererUrl = r.Text("RefererUrl");
    r.Int32("AvgSpeed", item.AvgSpeed);
    r.Int32("DownType", item.DownType);
    return r.Ok(error);
}

bool TXMLUserHis::UpHisItem(int index, TUpHisItem& item, std::string& error) const {
    const xmlNode* node = at(up_, index, error);
    if (node == nullptr) return false;
    TLegacyItemReader r(node);
    item.FileName = r.Text("FileName");
    r.Int64("FileSize", item.FileSize);
    item.FileHash = r.Text("FileHash");
    r.DateTime("BeginTime", item.BeginTime);
    r.DateTime("FinishTime", item.FinishTime);
    item.SourceUrl = r.Text("SourceUrl");
    r.Int32("AvgSpeed", item.AvgSpeed);
    r.Int32("UpType", item.UpType);
    return r.Ok(error);
}

// Deleted tasks carry the most fields: besides the download fields, they have the destination,
// temporary and index file names, the deletion time and the source file state.
bool TXMLUserHis::DelHisItem(int index, TDelHisItem& item, std::string& error) const {
    const xmlNode* node = at(del_, index, error);
    if (node == nullptr) return false;
    TLegacyItemReader r(node);
    item.FileName = r.Text("FileName");
    r.Int64("FileSize", item.FileSize);
    item.FileHash = r.Text("FileHash");
    item.SourceUrl = r.Text("SourceUrl");
    item.RefererUrl = r.Text("RefererUrl");
    r.Int32("AvgSpeed", item.AvgSpeed);
    item.DestFileName = r.Text("DestFileName");
    item.TempFileName = r.Text("TempFileName");
    r.Int32("DownType", item.DownType);
    r.DateTime("BeginTime", item.BeginTime);
    r.DateTime("FinishTime", item.FinishTime);
    r.DateTime("DelTime", item.DelTime);
    r.Int32("SrcFileState", item.SrcFileState);
    item.DownMemo = r.Text("DownMemo");
    item.IndexFileName = r.Text("IndexFileName");
    return r.Ok(error);
}

}  // namespace sorrel
