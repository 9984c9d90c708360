// The previous version's XML task index as found in a data folder. A conversion that succeeds leaves a
// binary index of exactly the length its file size calls for, whose header and block map read back;
// one that fails leaves the file as it was. However large the size the document declares, only what the
// document holds is kept in memory (the rest of the index is left to the file system as zeros).
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "common/DownIndexFile.h"
#include "common/TaskIndexFile.h"

using namespace sorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchFolder() + "/task.sdd";
    FuzzWriteFile(path, data, size);
    std::string error;
    const bool converted = ConvertLegacyIndex(path, error);
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0);
    if (!converted) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(size_t(st.st_size) == size);
        return 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header(kTaskIndexHeaderSize);
    in.read(reinterpret_cast<char*>(header.data()), kTaskIndexHeaderSize);
    FUZZ_CHECK(in.good());
    const TTaskIndexHeader read = ReadTaskIndexHeader(header.data());
    TFileLayout layout;
    FUZZ_CHECK(TFileLayout::ForSize(read.FileSize, layout));
    FUZZ_CHECK(st.st_size == layout.IndexLength());
    return 0;
}
