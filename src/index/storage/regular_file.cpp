#include "index/storage/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel_kelvaro {

RegularFile open_regular_file(const std::string& path) {
    RegularFile result;
    // Asking first keeps devices from being opened at all, since opening some
    // of them already acts.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0) return result;
    if (!S_ISREG(named.st_mode)) {
        result.not_regular = true;
        return result;
    }
    // The path may be replaced between the two looks: the open must not wait
    // for a writer, and the file opened is checked again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return result;
    struct stat opened;
    const bool looked = ::fstat(fd, &opened) == 0;
    if (!looked || !S_ISREG(opened.st_mode)) {
        result.not_regular = looked;
        ::close(fd);
        return result;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return result;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return result;
    }
    result.file.reset(f);
    result.size = static_cast<int64_t>(opened.st_size);
    return result;
}

}  // namespace quorel_kelvaro
