// What a browser drags onto the floating window: the link's address and title, read from the formats
// browsers put on a dragged link, in this order of preference:
// - "text/x-moz-url": UTF-16 (little-endian unless a byte-order mark says otherwise), the address, a
//   line break and the title;
// - "text/uri-list": the first line that is no comment;
// - plain text: the whole text.
// A title that is a shortcut's file name loses its ".url" ending; without a title the address is the
// title. Nothing here decides whether the address may be downloaded: DroppedLinkAccepted does.
#pragma once

#include <string>

class QMimeData;

namespace sorrel {

struct TDroppedLink {
    std::string Address;  // UTF-8, blanks at both ends trimmed; empty when no link was readable
    std::string Title;
};

TDroppedLink ReadDroppedLink(const QMimeData& data);
// A download address (IsDownloadUrl): one line, no control character, a scheme the system downloads.
// Local paths, file: and javascript: addresses are refused.
bool DroppedLinkAccepted(const TDroppedLink& link);

}  // namespace sorrel
