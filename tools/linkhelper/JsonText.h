// The link helper's own JSON text: every search of an analysis runs on this text, so its layout and
// escapes are fixed here rather than left to the parser library's writer (which escapes GBK trail
// bytes and control characters differently).
//
// Text values are GBK bytes: a byte above 0x80 (but not 0xFF) starts a character that is copied
// unescaped, four bytes long when the next byte lies in 0x2A..0x3F, else two; a character cut short by
// the end of the value ends the value.
#pragma once

#include <json.h>

#include <string>

namespace tollet {

// "{ "name": value, "name2": value2 }", "[ a, b ]", quoted escaped texts, true/false, whole numbers.
std::string WriteJson(json_object* value);

// The quoted, escaped form of one text value.
std::string WriteJsonText(const std::string& bytes);

// The values of every member of that name at any depth, in document order, written as an array with
// the brackets, the blanks and the outer quotation marks cut away: "[ "v" ]" gives v. Several matches
// stay joined with their separators; none gives an empty text.
std::string MemberValues(json_object* root, const std::string& name);

}  // namespace tollet
