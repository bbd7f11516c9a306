#include "index/storage/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace quorel_kelvaro {

namespace {

// The process umask, read where the kernel reports it: setting and restoring
// it would change it for a moment under every other thread's file creation.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The folder part of a path: "." when it has none.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a unique temporary from pattern (ending in XXXXXX); -1 on failure.
int make_temporary(std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) pattern.assign(name.data());
    return fd;
}

// The rename is durable only once the folder's entry is on disk; a folder
// that cannot be synced still holds the complete file under its name.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& target) {
    struct stat named;
    const bool exists = ::lstat(target.c_str(), &named) == 0;
    if (!exists && errno != ENOENT) return;
    target_ = target;
    if (exists && S_ISLNK(named.st_mode)) {
        // A link that leads nowhere has no file to replace.
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved == nullptr) return;
        target_ = resolved;
        std::free(resolved);
        if (::stat(target_.c_str(), &named) != 0) return;
    }
    if (exists && !S_ISREG(named.st_mode)) return;
    if (target_.empty() || target_.back() == '/') return;

    // Beside the target, so that the rename stays within one file system.
    // A name too long for a suffix falls back to a hidden one in the folder.
    temporary_ = target_ + ".XXXXXX";
    int fd = make_temporary(temporary_);
    if (fd < 0 && errno == ENAMETOOLONG) {
        temporary_ = folder_of(target_) + "/.qkelvaro-XXXXXX";
        fd = make_temporary(temporary_);
    }
    if (fd < 0) {
        temporary_.clear();
        return;
    }
    // mkostemp makes the file 0600 and the saver's own; a save keeps the
    // owner and permissions that writing over the old file would have kept,
    // as far as the process may (only a privileged one can give a file away,
    // so a failed change of owner leaves the saver's). Set-id bits are not
    // carried over to a file that may now have another owner.
    if (exists) static_cast<void>(::fchown(fd, named.st_uid, named.st_gid));
    const mode_t mode = exists ? (named.st_mode & 0777) : (0666 & ~process_umask());
    std::FILE* f = ::fchmod(fd, mode) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        ::close(fd);
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return;
    }
    file_ = f;
}

ReplacementFile::~ReplacementFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool ReplacementFile::commit() {
    if (file_ == nullptr) return false;
    bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    // Buffered data reaches the file at close at the latest, so a full disk
    // may show only there.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok || ::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    sync_folder(folder_of(target_));
    return true;
}

}  // namespace quorel_kelvaro
