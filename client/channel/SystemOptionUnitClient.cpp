// The client's own members of TSystemParam: the browser context-menu entries, the options dialog's
// setters and the clipboard monitor's test.
#include <string_view>

#include "client/links/URLResolve.h"
#include "common/PathUnit.h"
#include "common/RegUnit.h"
#include "common/SystemOptionUnit.h"
#include "common/UrlCrack.h"

namespace sorrel {
namespace {

// A registry key under the current user, the page file name joined to the program folder, and the
// Contexts value written as a DWORD.
struct TBrowserMenuEntry {
    const char* Key;
    const char* Page;
    uint32_t Contexts;
};

constexpr TBrowserMenuEntry kBrowserMenu[] = {
    {"\\Software\\Microsoft\\Internet Explorer\\MenuExt\\&使用Sorrel下载", "getUrl.htm", 34},
    {"\\Software\\Microsoft\\Internet Explorer\\MenuExt\\&使用Sorrel下载全部链接", "getAllUrl.htm", 243},
};

constexpr std::string_view kMonitoredExtensions =
    ".3gp.7z.asf.avi.chm.exe.gz.gzip.iso.mdf.mov.mp3.mpeg.mpg.mpga.msi.msu.ra.rar.rm.rmvb.tar.wma.wmp.wmv."
    "zip.xls.xlsx.doc.docx.ppt.pptx.ipa";

}  // namespace

void TSystemParam::AddBrowserMenu() {
    for (const TBrowserMenuEntry& entry : kBrowserMenu) {
        const std::string page = GetProgramDir() + entry.Page;
        RegKey key;
        // A key that cannot be opened or created is skipped, and the next entry is still tried.
        if (!RegOpenOrCreateKey(HKEY_CURRENT_USER, entry.Key, KEY_ALL_ACCESS, true, key)) continue;
        std::string current;
        // A key that already names the page was written before, or by the person: it stays as it is.
        if (RegReadStringValue(key, "", current) && current == page) continue;
        RegWriteStringValue(key, "", page);
        // Contexts is written only together with the page, never on its own.
        RegWriteDWordValue(key, "Contexts", entry.Contexts);
    }
}

void TSystemParam::RemoveBrowserMenu() {
    for (const TBrowserMenuEntry& entry : kBrowserMenu)
        RegDeleteKey(HKEY_CURRENT_USER, entry.Key);
}

void TSystemParam::SetAddIERightMenu(bool value) {
    // The flag is stored first, then the registry is made to match it.
    AddIERightMenu = value;
    if (value)
        AddBrowserMenu();
    else
        RemoveBrowserMenu();
}

void TSystemParam::SetDownDir(const std::string& folder) {
    // A "/" is appended unless the folder already ends with one, e.g. "D:/Down" becomes
    // "D:/Down/".
    DownDir = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
}

bool TSystemParam::IsMonitoredUrl(const std::string& text) {
    if (!IsDownloadUrl(text)) return false;
    const TUrlCrack crack(text);
    const std::string& segment = crack.FileName;
    // The extension runs from the name's last dot, e.g. "a.b.rar" gives ".rar"; a name without a
    // dot is not monitored.
    const size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return false;
    // The extension, dot included, is looked up inside the joined list.
    return kMonitoredExtensions.find(segment.substr(dot)) != std::string_view::npos;
}

}  // namespace sorrel
