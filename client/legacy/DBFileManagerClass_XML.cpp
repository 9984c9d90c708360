/*
 * Gives read access by index to the share list XML file. The constructor makes the file's folder,
 * creates an empty list file when none exists, parses it, and gathers its ShareFile elements into
 * items_ for Items. A list that fails to load is replaced in memory by the empty list, and
 * SaveToFile then never touches the disk. SaveToFile also runs from the destructor and only puts
 * the text read at load back when the file has gone. lock_ is taken through Lock and by
 * SaveToFile.
 */
#include "client/legacy/DBFileManagerClass_XML.h"

#include <unistd.h>

#include <filesystem>

#include "client/legacy/LegacyItemReader.h"
#include "platform/AtomicFile.h"

namespace sorrel {
namespace {

void createFolderOf(const std::string& fileName) {
    std::error_code ec;
    const auto folder = std::filesystem::path(fileName).parent_path();
    // Errors are ignored through ec, and a bare file name with no folder part is skipped.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
}

}  // namespace

// Holds one empty ShareFile element, which collectItems keeps as an item.
const char* const kEmptyShareFileList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ShareFileList>\r\n<ShareFile>\r\n</ShareFile>\r\n"
    "</ShareFileList>\r\n";

TXmlDoc LoadShareFileList(const std::string& fileName, std::string& error) {
    TXmlDoc doc = ParseXmlFile(fileName);
    if (RootNamed(doc, "ShareFileList") == nullptr) {
        // Two cases: the file parsed but has another root, or it did not parse or could not be
        // read.
        error = (doc ? "not a share list document: " : "not an XML document or not readable: ") + fileName;
        return nullptr;
    }
    return doc;
}

int CreateEmptyShareFileList(const std::string& fileName) {
    return ReplaceFileAtomically(fileName, kEmptyShareFileList);
}

TXMLDBFileServer::TXMLDBFileServer(std::string fileName) : fileName_(std::move(fileName)) {
    createFolderOf(fileName_);
    // The file is created only when it is missing; a file that already exists is left as it is.
    if (::access(fileName_.c_str(), F_OK) != 0 && CreateEmptyShareFileList(fileName_) != 0) {
        loadError_ = "cannot create " + fileName_;
    }
    doc_ = LoadShareFileList(fileName_, loadError_);
    loaded_ = doc_ != nullptr;
    // The loaded text is the copy that SaveToFile restores if the file disappears.
    if (loaded_) loadedText_ = XmlDocText(doc_);
    // A list that did not load stays on disk untouched; the store works on the empty list in memory.
    if (!loaded_) doc_ = ParseXmlText(kEmptyShareFileList);
    collectItems();
}

TXMLDBFileServer::~TXMLDBFileServer() {
    SaveToFile();
}

void TXMLDBFileServer::collectItems() {
    items_.clear();
    const xmlNode* root = RootNamed(doc_, "ShareFileList");
    if (root == nullptr) return;
    for (const xmlNode* n = root->children; n != nullptr; n = n->next)
        if (IsElement(n, "ShareFile")) items_.push_back(n);
}

bool TXMLDBFileServer::Items(int index, TShareFileItem& item, std::string& error) const {
    // An index out of range fails with an error and leaves item unchanged.
    if (index < 0 || index >= Count()) {
        error = "no item " + std::to_string(index);
        return false;
    }
    TLegacyItemReader r(items_[static_cast<size_t>(index)]);
    item.FileName = r.Text("FileName");
    item.FileSize = r.Int64OrZero("FileSize");
    item.BrenmoorHash = r.Text("BrenmoorHash");
    item.OwnerCount = r.Int32OrZero("OwnerCount");
    r.DateTime("TimeStamp", item.TimeStamp);
    r.Int32("FileType", item.FileType);
    item.LastWriteTime = r.Int64OrZero("LastWriteTime");
    item.ShareFileStatus = r.Int32OrZero("ShareFileStatus");
    // The reader's Ok decides the result and fills error.
    return r.Ok(error);
}

// Each Lock(true) must be paired with a later Lock(false) on the same thread.
void TXMLDBFileServer::Lock(bool enter) {
    if (enter) {
        lock_.lock();
    } else {
        lock_.unlock();
    }
}

void TXMLDBFileServer::SaveToFile() {
    // An unloaded list is never written, so the file on disk stays untouched.
    if (!loaded_) return;
    createFolderOf(fileName_);
    std::lock_guard guard(lock_);
    // Nothing here changes the document, so writing it back could only overwrite what another writer
    // (the conversion's new share list) put there since; a file that has gone is restored.
    if (::access(fileName_.c_str(), F_OK) != 0) ReplaceFileAtomically(fileName_, loadedText_);
}

}  // namespace sorrel
