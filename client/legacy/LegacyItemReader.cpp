/*
 * Implements the typed reads of one item. Each typed read converts its element's text with the
 * legacy converters and, when that fails, records a reason through fail, which Ok hands back once
 * all reads are done; the OrZero reads never record anything.
 */
#include "client/legacy/LegacyItemReader.h"

#include "client/legacy/LegacyValues.h"

namespace sorrel {

void TLegacyItemReader::fail(const char* name) {
    // Only the first failure is kept, so the reason names the earliest element that did not
    // convert, quoted as its text stood.
    if (error_.empty()) error_ = std::string(name) + " does not convert: \"" + Text(name) + "\"";
}

void TLegacyItemReader::Int64(const char* name, int64_t& value) {
    if (!LegacyTextToInt64(Text(name), value)) fail(name);
}

void TLegacyItemReader::Int32(const char* name, int32_t& value) {
    if (!LegacyTextToInt32(Text(name), value)) fail(name);
}

void TLegacyItemReader::DateTime(const char* name, TDateTime& value) {
    if (!LegacyTextToDateTime(Text(name), value)) fail(name);
}

int64_t TLegacyItemReader::Int64OrZero(const char* name) const {
    int64_t value = 0;
    return LegacyTextToInt64(Text(name), value) ? value : 0;
}

int32_t TLegacyItemReader::Int32OrZero(const char* name) const {
    int32_t value = 0;
    return LegacyTextToInt32(Text(name), value) ? value : 0;
}

bool TLegacyItemReader::Ok(std::string& error) const {
    if (error_.empty()) return true;
    error = error_;
    return false;
}

}  // namespace sorrel
