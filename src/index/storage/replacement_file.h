// Replacing a file as a whole. The new content goes to an unnamed file in the
// target's folder that takes the target's name only once it is complete on
// disk, so a save that fails part-way (a full disk, a file-size limit) or a
// process killed during it leaves the old file as it was and nothing beside
// it. Where the file system makes no unnamed files, the content goes to a
// named temporary beside the target, locked while it is written; the next
// replacement of the same target removes the temporaries that no live
// process holds, so killed saves leave at most one behind.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace quorel_kelvaro {

// The permission bits (read, write, run for the owner, the group and the
// others) of a file that replaces one whose mode was old_mode, given whether
// its owner and its group could be kept and saver_rights, the saver's own
// rights to the old file (three bits). Set-id and sticky bits are dropped.
// No user gains access by the change of owner or group
// (docs/replacement_access.md, steps 1 to 4).
mode_t replacement_permissions(mode_t old_mode, mode_t saver_rights, bool owner_kept,
                               bool group_kept);

class ReplacementFile {
public:
    // Opens a new file for writing that will replace target. Not open (file()
    // null, nothing created) when target names something other than a regular
    // file (a FIFO, a device, a directory: never opened, so never waited on),
    // when the caller could not open an existing target for writing (a
    // read-only file, another user's file), when an existing target belongs
    // neither to the caller nor to the folder's owner in a sticky folder that
    // others may write (as /tmp), when target is a symbolic link that belongs
    // neither to the caller nor to root or that leads nowhere, or when the new
    // file cannot be created. A link that may be followed is
    // followed and the file it names is replaced, so the link stays.
    // Temporaries of earlier replacements of target that were left behind
    // (their process was killed) are removed first when they are empty or
    // begin with signature; those that a live process is writing are kept.
    ReplacementFile(const std::string& target, const std::string& signature);
    // Discards the new file unless commit() succeeded.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    std::FILE* file() const { return file_; }
    // Flushes the new file, forces it to disk, gives it the owner, group and
    // permissions it may take (those of the file it replaces as far as the
    // caller may keep them, never more access than that file gave; those of a
    // new file under the process umask when there was none) and gives it the
    // target's name. False, with nothing left beside the target and the
    // target untouched, when there is nothing open or any step fails.
    bool commit();

private:
    bool give_name();

    std::string target_;     // with no symbolic link in its last component
    std::string temporary_;  // the named temporary, when the new file has a name
    std::FILE* file_ = nullptr;
    int descriptor_ = -1;  // holds the lock, and the file for naming, after file_ closes
    bool unnamed_ = false;
    bool replaces_ = false;  // an existing file, described by old_
    struct stat old_ = {};
    bool committed_ = false;
};

}  // namespace quorel_kelvaro
