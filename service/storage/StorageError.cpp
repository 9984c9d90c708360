/*
 * Turns a failed file operation's errno into the text a person is shown and into a debug log line;
 * ENOSPC and EDQUOT read as a full disk, and ENOENT and ENOTDIR as a missing folder.
 */
#include "service/storage/StorageError.h"

#include <cerrno>

#include "platform/ErrorText.h"

namespace sorrel {

const char* const kDiskFullText = "磁盘剩余空间不足，请清理后重试";
const char* const kWriteFailedText = "写入文件失败，请检查磁盘后重试";
const char* const kFolderMissingText = "下载文件夹不可用，请检查磁盘后重试";

const char* StorageFailureText(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return kDiskFullText;
        case ENOENT:
        case ENOTDIR:
            return kFolderMissingText;
        // Every other value gets the write-failed text, 0 included.
        default:
            return kWriteFailedText;
    }
}

bool TStorageError::DiskFull() const {
    return Errno == ENOSPC || Errno == EDQUOT;
}

std::string TStorageError::LogLine() const {
    return std::string(Operation) + " failed (" + Path + "): " + ErrorText(Errno);
}

}  // namespace sorrel
