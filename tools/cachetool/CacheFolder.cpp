/*
 * Finds the cache folder to work in. A stored setting wins; otherwise the first existing browser
 * cache folder below the XDG cache home is used. The result is then resolved, and it is refused
 * when it is relative, missing, the root or the home folder.
 */
#include "CacheFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/Registry.h"
#include "platform/ShellFolders.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string browserCache() {
    std::string cache = sorrel::XdgCacheHome();
    std::error_code ec;
    std::vector<std::string> profiles;
    for (auto it = fs::directory_iterator(cache + "/mozilla/firefox", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        profiles.push_back(it->path().string() + "/cache2");
    // Profile folders are sorted so the pick does not depend on directory listing order. They are
    // tried before the fixed folders appended next.
    std::sort(profiles.begin(), profiles.end());
    for (const char* browser : {"chromium", "google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge"})
        profiles.push_back(cache + "/" + browser + "/Default/Cache");
    for (const std::string& candidate : profiles)
        if (isFolder(candidate)) return candidate;
    return {};
}

}  // namespace

std::string CacheFolderSetting() {
    sorrel::RegKey key;
    sorrel::RegValue value;
    if (!key.Open(sorrel::HKEY_CURRENT_USER, "Software\\Wendle", sorrel::KEY_READ) ||
        !key.QueryValue("CacheFolder", value))
        return {};
    // The value is cut at its first NUL, so a stored terminator and anything after it are dropped.
    return value.data.substr(0, value.data.find('\0'));
}

bool GetCacheFolder(std::string& folder, std::string& message) {
    std::string path = CacheFolderSetting();
    if (path.empty()) path = browserCache();
    if (path.empty()) {
        message = "获取IE缓存路径失败: 查询到的系统路径长度为0";
        return false;
    }
    std::error_code ec;
    // canonical resolves links and fails on a missing path, so a link to the home folder is still
    // refused below. The caller still receives the unresolved path.
    std::string real = fs::canonical(path, ec).string();
    if (ec || path[0] != '/' || !isFolder(real)) {
        message = "获取IE缓存路径失败: 查询系统路径遇到错误";
        return false;
    }
    std::string home = fs::weakly_canonical(sorrel::HomeDir(), ec).string();
    if (real == "/" || real == home) {
        message = "获取IE缓存路径失败: 缓存路径不能是根目录或主目录: " + path;
        return false;
    }
    folder = path;
    return true;
}

}  // namespace wendle
