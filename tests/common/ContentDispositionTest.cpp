#include "common/ContentDisposition.h"

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace sorrel {
namespace {

TEST(ContentDisposition, FileNameTable) {
    const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87";  // two Chinese characters in UTF-8
    struct Case {
        std::string value;
        std::string name;
    } cases[] = {
        {"attachment; filename=\"a b.zip\"", "a b.zip"},
        {"attachment; filename= plain.txt ", "plain.txt"},
        {"attachment;filename=a.zip", "a.zip"},
        {"ATTACHMENT; FILENAME=\"up.zip\"", "up.zip"},
        {"Attachment; size=10; filename=\"later.zip\"; creation-date=\"x\"", "later.zip"},
        // A quoted value ends at its closing quote, an unquoted one at ";".
        {"attachment; filename=\"a.zip\"; size=10", "a.zip"},
        {"attachment; filename=a.zip;size=10", "a.zip"},
        {"attachment; filename=\"a;b.zip\"", "a;b.zip"},
        {"attachment; filename=\"say \\\"hi\\\".txt\"", "say _hi_.txt"},
        {"attachment; filename=\"back\\\\slash.txt\"", "slash.txt"},
        // filename* wins over filename, in either order, in any charset iconv knows.
        {"attachment; filename=\"fallback.zip\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.zip", chinese + ".zip"},
        {"attachment; filename*=utf-8'zh'%E4%B8%AD%E6%96%87.zip; filename=\"fallback.zip\"",
         chinese + ".zip"},
        {"attachment; filename*=GBK''%D6%D0%CE%C4.zip", chinese + ".zip"},
        {"attachment; filename*=iso-8859-1'en'%A3%20rates.txt", "\xc2\xa3 rates.txt"},
        // A filename* that cannot be read leaves the plain name.
        {"attachment; filename*=no-such-charset''x.zip; filename=plain.zip", "plain.zip"},
        {"attachment; filename*=UTF-8''%FF%FE.zip; filename=plain.zip", "plain.zip"},
        {"attachment; filename*=UTF-8''%E4%B8.zip; filename=plain.zip", "plain.zip"},
        {"attachment; filename*=x.zip; filename=plain.zip", "plain.zip"},
        // Plain bytes: UTF-8 when they are, else the ANSI code page.
        {"attachment; filename=\"" + chinese + ".zip\"", chinese + ".zip"},
        {"attachment; filename=\"" + Utf8ToAnsi(chinese) + ".zip\"", chinese + ".zip"},
        // Only the last component, cleaned.
        {"attachment; filename=\"../../etc/evil.sh\"", "evil.sh"},
        {"attachment; filename=\"/tmp/abs.bin\"", "abs.bin"},
        {"attachment; filename=\"..\\\\..\\\\win.bat\"", "win.bat"},
        {"attachment; filename=..\\..\\win.bat", "win.bat"},
        {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fevil.sh", "evil.sh"},
        {"attachment; filename=\"a\x01:b?.txt\"", "a_b_.txt"},
        {"attachment; filename=\"..\"", ""},
        // A control character dropped by the cleaning leaves a blank that is trimmed last.
        {std::string("attachment;filename=. \0", 23), ""},
        {std::string("attachment;filename=.. \0", 24), ""},
        {"attachment; filename=\"dir/\"", ""},
        // No name.
        {"inline; filename=\"a.zip\"", ""},
        {"attachmentx; filename=a.zip", ""},
        {"attachment", ""},
        {"attachment; name=a.zip", ""},
        {"attachment; filename", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(GetDispositionFileName(c.value), c.name);
    }
}

}  // namespace
}  // namespace sorrel
