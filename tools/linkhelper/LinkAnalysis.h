// The analysis of one link, without the window: the request address for a link box's text, and what
// the web service's answer puts into the five result boxes. Pure functions over GBK bytes.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace tollet {

// The network lines of the download hosts, in box order.
enum TLine { lnUnicom = 0, lnTelecom = 1, lnBackup = 2 };

// The texts that name each line inside a download host's address; an empty tag matches nothing.
using TLineTags = std::array<std::string, 3>;

// The pick code of a link box's text: what follows its last "/" (the whole text without one).
std::string PickCodeOf(const std::string& linkText);

// apiBase + the pick-code query, the pick code percent-encoded, the token and the tool's version.
std::string BuildRequestAddress(const std::string& apiBase, const std::string& pickCode,
                                const std::string& token);

// What an answer does to the result boxes. A link box without a value keeps its text; the file name and
// SHA-1 boxes are always set. A refusal puts its message into all three link boxes.
struct TAnalysis {
    bool Refused = false;
    std::array<std::optional<std::string>, 3> Links;
    std::string FileName;
    std::string Sha1;
};

// The answer as received (GBK). An answer that cannot be parsed, whose State is false or that has no
// addresses (no DownloadUrl list, or an empty one) is a refusal (with an empty message when it carries
// none).
TAnalysis AnalyseAnswer(const std::string& answer, const TLineTags& tags);

// The steps of the analysis on the tool's JSON text, exposed for tests.
// Every run of backslashes in front of "/" collapses into the "/": what replacing the first "\/" by "/"
// again and again until none is left gives, in one pass.
std::string UnescapeSlashes(const std::string& text);
// Replaces the encoded file name (between the first "file=" and the separator before the first
// "key2=") by the file name, at most ten times; nothing when that name would be empty or the tags are
// missing or out of order.
std::string ReplaceEncodedName(const std::string& text, const std::string& fileName);
// The line whose tag the address contains (Unicom first), else the fallback.
TLine RouteAddress(const std::string& address, const TLineTags& tags, TLine fallback);

}  // namespace tollet
