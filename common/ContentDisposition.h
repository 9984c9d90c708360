// The file name a Content-Disposition answer header gives a download (RFC 6266), socket-free.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// The file name of an "attachment" disposition (the type in any case, parameters in any order):
// `filename*` (RFC 5987, in any character set iconv knows) wins over `filename`; a quoted value ends at
// its closing quote and may hold backslash escapes; a `filename` whose bytes are not UTF-8 is read in
// the ANSI code page. Only the name's last path component is returned, cleaned like every file name
// from outside. Empty for another type or when no usable name is given.
std::string GetDispositionFileName(std::string_view disposition);

}  // namespace sorrel
