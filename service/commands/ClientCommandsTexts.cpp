// The Name=Value texts of the replies and the notices to the client.
#include "service/commands/ClientCommands.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/CmdStreamClass.h"
#include "common/CommonFunc.h"
#include "common/FileUnit.h"
#include "common/StrEnCoding.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

namespace sorrel {

namespace {

// Maps a state value to its text using a table of 8 names. Any value from 8 up gets an empty
// string and never reads past the table.
const char* StateName(uint8_t state) {
    static const char* const names[] = {"初始化", "等待", "连接", "下载", "校验", "停止", "完成", "失败"};
    return state < 8 ? names[state] : "";
}

// Five entries, and values 0 and 1 share the same text. Any value from 5 up gives an empty string.
const char* SourceStateName(uint8_t state) {
    static const char* const names[] = {"连接", "连接", "就绪", "传输", "等待"};
    return state < 5 ? names[state] : "";
}

// Values 0 and 4 share one text and values 1 to 3 share another. Any value from 5 up gives an
// empty string.
const char* NatName(uint8_t nat) {
    static const char* const names[] = {"外网", "内网", "内网", "内网", "外网"};
    return nat < 5 ? names[nat] : "";
}

// A value on one line: CR and LF would start a new key.
std::string OneLine(std::string value) {
    // Each CR or LF becomes one space, so the length stays the same: "a\r\nb" turns into "a", two
    // spaces, then "b".
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

void AddLine(std::string& text, const char* key, const std::string& value) {
    // CRLF goes only between lines, so a text starts with its first key and has no trailing
    // separator.
    if (!text.empty()) text += "\r\n";
    text += key;
    text += '=';
    text += OneLine(value);
}

// snprintf cuts anything longer than 127 characters and always ends the string, so the result is
// at most 127 characters long.
std::string Printf(const char* format, auto... args) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

std::string ProgressText(const TTaskTextInfo& info) {
    double percent = 0;
    if (info.Complete) {
        percent = 100;
    } else if (info.FileSize > 0) {
        percent = static_cast<double>(info.DoneBytes) / static_cast<double>(info.FileSize) * 100;
        // Rounding for %.1f could show an unfinished file as done, since 99.96 prints as "100.0".
        // Clamping to 99.9 keeps "100.0" for Complete or for done bytes at or past the size. A
        // size of 0 shows 0.0.
        if (percent > 99.9 && percent < 100) percent = 99.9;
        if (percent > 100) percent = 100;
        if (percent < 0) percent = 0;
    }
    return Printf("%.1f", percent);
}

std::string StatusText(const TTaskTextInfo& info) {
    if (!info.ErrorText.empty()) return info.ErrorText;
    // An error text always wins. Otherwise state 4 with a CheckPercent of 37 gives the state-4
    // name followed by "[37%]".
    if (info.State == 4 && info.CheckPercent > 0) return Printf("%s[%d%%]", StateName(4), info.CheckPercent);
    return StateName(info.State);
}

std::string DateTimeText(double value) {
    const TDateTimeParts p = DecodeDateTime(value);
    return Printf("%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

std::string DottedIP(uint32_t networkOrder) {
    const uint32_t ip = ntohl(networkOrder);
    return Printf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

}  // namespace

std::string TClientCommands::BuildTaskInfoText(const TTaskTextInfo& info) {
    std::string text;
    AddLine(text, "FileName", info.DestFileName);
    AddLine(text, "FileSize", FormatSizeText(static_cast<double>(info.FileSize), stTB, 1));
    AddLine(text, "Progress", ProgressText(info));
    // One formatter for every row: a task that does not download reads as one at zero.
    AddLine(text, "Speed", SpeedToText(info.State == 3 ? info.CurrentSpeed : 0));
    AddLine(text, "SourceNum", Printf("共 %d 源", info.SourceCount));
    AddLine(text, "EstimateTime",
            info.State == 3 && info.HasStartTime ? SecondsToTimeText(info.RemainingSeconds) : "00:00:00");
    AddLine(text, "DownStatus", StatusText(info));
    const std::string sizeText = FormatFileSizeText(info.FileSize, 1);
    // Done bytes past the size are shown as the size, so 1200 done of 1000 reads as size/size.
    AddLine(
        text, "ValidDownBytes",
        (info.DoneBytes > info.FileSize ? sizeText : FormatFileSizeText(info.DoneBytes, 1)) + "/" + sizeText);
    AddLine(text, "TempFileName", info.TempFileName);
    AddLine(text, "MainUrl", info.MainUrl);
    AddLine(text, "FileSizeEx", std::to_string(info.FileSize));
    AddLine(text, "SpeedEx", std::to_string(info.CurrentSpeed));
    // Only when there is one: the texts of running tasks stay as older readers know them.
    if (!info.FailReason.empty()) AddLine(text, "FailReason", info.FailReason);
    return text;
}

std::string TClientCommands::BuildTaskRecordText(const TTaskTextInfo& info) {
    std::string text = BuildTaskInfoText(info);
    AddLine(text, "BrenmoorHash", SHA1DigestToHex(info.BrenmoorHash));
    AddLine(text, "RefererUrl", info.RefererUrl);
    AddLine(text, "DownType", std::to_string(info.DownType));
    AddLine(text, "BeginDownTime", DateTimeText(info.CreateTime));
    AddLine(text, "AvgSpeed", std::to_string(info.AverageSpeed));
    AddLine(text, "IndexFileName", info.IndexFileName);
    AddLine(text, "ResType", std::to_string(info.ResType));
    return text;
}

std::string TClientCommands::BuildSourceInfoText(const std::string& fileName, const TSourceTextInfo& source) {
    std::string text;
    AddLine(text, "FileName", fileName);
    AddLine(text, "Speed", SpeedToText(source.CurrentSpeed));
    // A peer source is printed as "ip:port_userid_" followed by the NAT text and then Mark.
    AddLine(text, "Source",
            source.Server ? source.Url
                          : DottedIP(source.PeerIP) +
                                Printf(":%u_%u_", static_cast<unsigned>(source.PeerPort),
                                       static_cast<unsigned>(source.UserID)) +
                                NatName(source.NatType) + source.Mark);
    AddLine(text, "Status", SourceStateName(source.State));
    AddLine(text, "RecvSize", FormatFileSizeText(source.BytesReceived, 1));
    return text;
}

std::string TClientCommands::BuildUploadInfoText(const TUploadTextInfo& info) {
    std::string text;
    AddLine(text, "FileName", info.FileName);
    AddLine(text, "FileSize", FormatFileSizeText(info.FileSize, 1));
    // The marker after the user ID depends on whether the upload serves a download that is still
    // running.
    AddLine(text, "UserID", std::to_string(info.UserID) + (info.ServesRunningDownload ? "[*]" : "[√]"));
    AddLine(text, "Speed", SpeedToText(info.AverageSpeed));
    AddLine(text, "UpBytes", FormatFileSizeText(info.UpBytes, 1));
    AddLine(text, "NATType", NatName(info.NatType));
    return text;
}

int32_t BuildClientNotice(uint8_t* buffer, int32_t capacity, uint32_t code, uint32_t wParam, uint32_t lParam,
                          const std::string& text) {
    // The text is converted first, so the size limits below apply to the converted bytes, not to
    // the UTF-8 input.
    const std::string bytes = Utf8ToAnsi(text);
    // The check rejects a text over 0xFFFF bytes or one that does not fit after the 18 header
    // bytes. The five fixed fields written below take 16 of those. A result of 0 means no notice
    // was built.
    if (bytes.size() > 0xFFFF || capacity < 18 || static_cast<int64_t>(bytes.size()) > capacity - 18)
        return 0;
    TCmdStream s;
    s.SetWriteBuffer(buffer, capacity);
    s.WriteWord(CMD_NOTIFY);
    s.WriteWord(0);
    s.WriteDWord(code);
    s.WriteDWord(wParam);
    s.WriteDWord(lParam);
    s.WriteAnsiString(bytes);
    return s.Size();
}

bool SendClientNotice(TUDPClient& transport, uint16_t port, uint32_t code, uint32_t wParam, uint32_t lParam,
                      const std::string& text) {
    // The buffer is one transport message long, so a text too large for one datagram makes the
    // build return 0 instead of being split.
    std::vector<uint8_t> body(TUDPClient::kMaxMessage);
    const int32_t n =
        BuildClientNotice(body.data(), static_cast<int32_t>(body.size()), code, wParam, lParam, text);
    // Either a failed build or port 0 means nothing is sent.
    if (n == 0 || port == 0) return false;
    return transport.SendData(htonl(INADDR_LOOPBACK), port, body.data(), n);
}

std::string NewVersionNoticeText(const std::string& updateUrl, const std::string& versionText) {
    // Each value is flattened to one line, so neither can add a key of its own.
    return "UpFileUrl=" + OneLine(updateUrl) + "\r\nUpVerStr=" + OneLine(versionText);
}

}  // namespace sorrel
