#include "common/XmlDoc.h"

namespace sorrel {
namespace {

// Without XML_PARSE_HUGE libxml2 also refuses nesting deeper than 256 elements and a text or attribute
// value of more than 10 MB.
constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The previous version wrote its documents without a document type; one that declares one (and with it
// entities that would expand when an element's text is read) is not one of them.
TXmlDoc withoutDoctype(TXmlDoc doc) {
    if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) return nullptr;
    return doc;
}

}  // namespace

TXmlDoc ParseXmlFile(const std::string& path) {
    return withoutDoctype(TXmlDoc(xmlReadFile(path.c_str(), nullptr, kSafeOptions)));
}

TXmlDoc ParseXmlText(const std::string& text) {
    return withoutDoctype(
        TXmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kSafeOptions)));
}

bool IsElement(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const xmlNode* RootNamed(const TXmlDoc& doc, const char* name) {
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    return IsElement(root, name) ? root : nullptr;
}

const xmlNode* ChildElement(const xmlNode* parent, const char* name) {
    if (parent == nullptr) return nullptr;
    for (const xmlNode* n = parent->children; n != nullptr; n = n->next)
        if (IsElement(n, name)) return n;
    return nullptr;
}

std::string ChildText(const xmlNode* parent, const char* name) {
    const xmlNode* node = ChildElement(parent, name);
    if (node == nullptr) return {};
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

std::string XmlDocText(const TXmlDoc& doc) {
    if (!doc) return {};
    xmlChar* bytes = nullptr;
    int size = 0;
    const char* encoding = doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8";
    xmlDocDumpMemoryEnc(doc.get(), &bytes, &size, encoding);
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    return out;
}

}  // namespace sorrel
