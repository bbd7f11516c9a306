// Replacing a file as a whole. The new content goes to a temporary file in
// the target's folder and takes the target's name only once it is complete
// on disk, so a save that fails part-way (a full disk, a file-size limit) or
// a process killed during it leaves the old file as it was.
#pragma once

#include <cstdio>
#include <string>

namespace quorel_kelvaro {

class ReplacementFile {
public:
    // Opens a new temporary file beside target for writing. A target that is
    // a symbolic link is replaced where the link points, so the link stays.
    // Not open (file() null, nothing created) when target names something
    // other than a regular file (a FIFO, a device, a directory: never opened,
    // so never waited on), when a link cannot be resolved, or when the
    // temporary cannot be created. The temporary takes the permissions (and,
    // where the process may, the owner) of the file it replaces, or those of
    // a new file under the process umask.
    explicit ReplacementFile(const std::string& target);
    // Removes the temporary unless commit() succeeded.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    std::FILE* file() const { return file_; }
    // Flushes the temporary, forces it to disk, closes it and renames it over
    // the target. False, with the temporary removed and the target untouched,
    // when there is nothing open or any step fails.
    bool commit();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace quorel_kelvaro
