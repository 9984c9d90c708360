// Reading XML documents from outside (the previous version's data files) safely: no network, no DTD
// loading, no entity substitution, a document that declares a document type refused, libxml2's limits on
// depth and value size kept, and the encoding the document declares (GBK included) converted to
// UTF-8 by libxml2.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

namespace sorrel {

struct TXmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using TXmlDoc = std::unique_ptr<xmlDoc, TXmlDocFree>;

// None when the file cannot be read, is not well-formed or declares a document type.
TXmlDoc ParseXmlFile(const std::string& path);
TXmlDoc ParseXmlText(const std::string& text);

// The root element when it has that name; none otherwise.
const xmlNode* RootNamed(const TXmlDoc& doc, const char* name);
bool IsElement(const xmlNode* node, const char* name);
// The first child element of that name, or none (also for a missing parent).
const xmlNode* ChildElement(const xmlNode* parent, const char* name);
// The text of that child element; empty when it is missing.
std::string ChildText(const xmlNode* parent, const char* name);

// The document as text in its own declared encoding (UTF-8 when it declares none); empty on failure.
std::string XmlDocText(const TXmlDoc& doc);

}  // namespace sorrel
