/*
 * Writes json-c values as text in a fixed layout and finds values by member name. write recurses
 * through objects and arrays and passes every key and string through writeText. writeText copies
 * GBK multibyte characters untouched and escapes the rest. MemberValues gathers the matches into a
 * temporary array, writes it with the same writer and trims the wrapping off the resulting text.
 */
#include "tools/linkhelper/JsonText.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace tollet {

namespace {

void writeText(const std::string& bytes, std::string& out) {
    out += '"';
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // 0x80 and 0xFF fall through to the single-byte switch and are copied as they are.
        // Example: bytes C4 E3 are copied as one two-byte character; 81 30 81 30 are copied as one
        // four-byte character, since 0x30 lies in 0x2A..0x3F.
        if (c > 0x80 && c != 0xFF) {
            const size_t length = i + 1 < n && static_cast<unsigned char>(bytes[i + 1]) >= 0x2A &&
                                          static_cast<unsigned char>(bytes[i + 1]) <= 0x3F
                                      ? 4
                                      : 2;
            // The remaining bytes are dropped, but the closing quotation mark is still written
            // after the loop.
            if (i + length > n) break;
            out.append(bytes, i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
            // "/" is written as "\/", which UnescapeSlashes in the link analysis turns back into
            // "/".
            case '/':
            case '\\':
                out += '\\';
                out += static_cast<char>(c);
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u00%02x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void write(json_object* value, std::string& out) {
    switch (json_object_get_type(value)) {
        case json_type_object: {
            out += '{';
            bool first = true;
            // Members keep the object's own order. Each one is preceded by a blank, so
            // {"a":1,"b":2} gives { "a": 1, "b": 2 }, and an empty object gives "{ }" (an empty
            // array "[ ]").
            json_object_object_foreach(value, key, member) {
                if (!first) out += ',';
                first = false;
                out += ' ';
                writeText(key, out);
                out += ": ";
                write(member, out);
            }
            out += " }";
            break;
        }
        case json_type_array: {
            out += '[';
            const size_t count = json_object_array_length(value);
            for (size_t i = 0; i < count; ++i) {
                out += i == 0 ? " " : ", ";
                write(json_object_array_get_idx(value, i), out);
            }
            out += " ]";
            break;
        }
        case json_type_string:
            writeText(std::string(json_object_get_string(value),
                                  static_cast<size_t>(json_object_get_string_len(value))),
                      out);
            break;
        case json_type_boolean:
            out += json_object_get_boolean(value) ? "true" : "false";
            break;
        case json_type_int:
            out += std::to_string(json_object_get_int64(value));
            break;
        case json_type_double:
            // Doubles are the only type left to json-c's own plain writer.
            out += json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
            break;
        case json_type_null:
            out += "null";
            break;
    }
}

void collect(json_object* value, const std::string& name, json_object* found) {
    if (json_object_is_type(value, json_type_object)) {
        json_object_object_foreach(value, key, member) {
            // json_object_get adds a reference, so the match outlives the array when found is
            // freed. A matched member is still searched, so nested matches follow their parent in
            // document order.
            if (name == key) json_object_array_add(found, json_object_get(member));
            collect(member, name, found);
        }
    } else if (json_object_is_type(value, json_type_array)) {
        const size_t count = json_object_array_length(value);
        for (size_t i = 0; i < count; ++i)
            collect(json_object_array_get_idx(value, i), name, found);
    }
}

}  // namespace

std::string WriteJson(json_object* value) {
    std::string out;
    // A null value writes nothing, not "null".
    if (value == nullptr) return out;
    write(value, out);
    return out;
}

std::string WriteJsonText(const std::string& bytes) {
    std::string out;
    writeText(bytes, out);
    return out;
}

std::string MemberValues(json_object* root, const std::string& name) {
    json_object* found = json_object_new_array();
    if (root != nullptr) collect(root, name, found);
    const std::string text = WriteJson(found);
    json_object_put(found);
    // "[ " before and " ]" after, and the quotation marks of a text value: three bytes each side.
    if (text.size() <= 6) return {};
    return text.substr(3, text.size() - 6);
}

}  // namespace tollet
