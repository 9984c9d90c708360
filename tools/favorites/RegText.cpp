/*
 * Reads and writes registry text values through the platform registry wrapper, and creates a
 * folder path one prefix at a time with mkdir. A read cuts the data at its first zero byte, a
 * write refuses texts over 256 bytes, and the key must already exist for either to work.
 */
#include "RegText.h"

#include <sys/stat.h>

#include <cerrno>

#include "FolderPaths.h"

namespace caskel {

std::string RegReadText(sorrel::RegRoot root, const std::string& key, const std::string& value) {
    sorrel::RegKey k;
    sorrel::RegValue v;
    if (!k.Open(root, key, sorrel::KEY_QUERY_VALUE) || !k.QueryValue(value, v)) return {};
    // find gives npos when the data holds no zero, and substr then keeps all of it; data "ab\0c"
    // gives "ab".
    return v.data.substr(0, v.data.find('\0'));
}

bool RegWriteText(sorrel::RegRoot root, const std::string& key, const std::string& value,
                  const std::string& text) {
    if (text.size() > 256) return false;
    sorrel::RegKey k;
    return k.Open(root, key, sorrel::KEY_ALL_ACCESS) && k.SetValue(value, sorrel::REG_SZ, text);
}

bool CreateFolderPath(const std::string& path) {
    if (path.empty() || IsFolder(path)) return false;
    // The search starts at 1 so a leading slash yields no empty prefix: "/a/b" makes "/a", then
    // the whole "/a/b" once find returns npos.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        // A prefix that already exists (EEXIST) is passed over; any other failure stops the loop,
        // and the final IsFolder call decides the result.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) break;
        if (slash == std::string::npos) break;
    }
    return IsFolder(path);
}

}  // namespace caskel
