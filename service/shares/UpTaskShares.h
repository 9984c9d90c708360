// The share list as the serving side asks it by name: a peer's name is compared with the file name of
// each shared file; it is never opened as a path.
#pragma once

#include <cstdint>
#include <string>

namespace sorrel {

class TShareFilesManager;

// The newest shared file whose name (the last part of its path) equals name exactly and that exists
// as a regular file: true with its path and size. A name holding a '/' matches nothing.
bool LocateSharedFileByName(TShareFilesManager& shares, const std::string& name, std::string& path,
                            int64_t& size);

}  // namespace sorrel
