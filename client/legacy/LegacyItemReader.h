// Reads the typed child elements of one item of a previous-version XML document; the first value that
// does not convert makes the whole item fail with a reason naming the element.
#pragma once

#include <cstdint>
#include <string>

#include "common/XmlDoc.h"
#include "platform/DateTime.h"

namespace sorrel {

class TLegacyItemReader {
public:
    explicit TLegacyItemReader(const xmlNode* item) : item_(item) {}

    std::string Text(const char* name) const { return ChildText(item_, name); }
    void Int64(const char* name, int64_t& value);
    void Int32(const char* name, int32_t& value);
    void DateTime(const char* name, TDateTime& value);
    // A number that reads as 0 when its text is not one.
    int64_t Int64OrZero(const char* name) const;
    int32_t Int32OrZero(const char* name) const;

    // True when every typed value converted; otherwise false with the reason.
    bool Ok(std::string& error) const;

private:
    void fail(const char* name);

    const xmlNode* item_;
    std::string error_;
};

}  // namespace sorrel
