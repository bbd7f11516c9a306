#include "index/storage/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace quorel_kelvaro {

namespace {

// Links followed in the last component before a target counts as a loop, as
// the kernel counts them.
constexpr int kMaxLinks = 40;
constexpr int kNameTries = 100;
constexpr size_t kSuffixLength = 6;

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

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links of the last component of path, leaving the
// folders on the way to the kernel (which applies its own rules to the links
// among them). A link is followed only when it belongs to the caller or to
// root: another user's link could otherwise point a privileged save at a
// file that user may not replace, and reading a link ourselves escapes the
// kernel's own test of links in shared folders. On success path has no link
// in its last component and named describes it when exists is set.
bool resolve_last_component(std::string& path, struct stat& named, bool& exists) {
    for (int links = 0; links <= kMaxLinks; ++links) {
        if (::lstat(path.c_str(), &named) != 0) {
            // Only the name given may be new: a link that leads nowhere has
            // no file to replace.
            exists = false;
            return errno == ENOENT && links == 0;
        }
        exists = true;
        if (!S_ISLNK(named.st_mode)) return S_ISREG(named.st_mode);
        if (named.st_uid != ::geteuid() && named.st_uid != 0) return false;
        std::vector<char> content(static_cast<size_t>(PATH_MAX) + 1);
        const ssize_t length = ::readlink(path.c_str(), content.data(), content.size());
        if (length <= 0 || static_cast<size_t>(length) >= content.size()) return false;
        const std::string next(content.data(), static_cast<size_t>(length));
        path = next[0] == '/' ? next : folder_of(path) + "/" + next;
    }
    return false;
}

// Whether a file (described by file) in folder may have been put there for
// someone else's save to fill: the folder is shared (writable by its group
// or by all) and sticky, as /tmp is, and the file belongs neither to the
// caller nor to the folder's owner. The kernel refuses to open such a file
// for writing where its protected-regular rule is on; a save refuses it
// always, since a privileged save would otherwise hand its content to the
// file's owner.
bool planted_in_shared_folder(const std::string& folder, const struct stat& file) {
    struct stat shared;
    if (::stat(folder.c_str(), &shared) != 0) return true;
    const bool sticky_and_shared =
        (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return sticky_and_shared && file.st_uid != ::geteuid() && file.st_uid != shared.st_uid;
}

// FNV-1a of the bytes of text, as 16 hexadecimal digits.
std::string hash_hex(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<size_t>(i)] = digits[hash & 15];
    return hex;
}

// The two forms of a temporary's name for a target named name, each followed
// by six letters or digits: the target's name and a marker, or (for a name
// too long for a suffix) the marker and a hash of the name.
std::vector<std::string> temporary_prefixes(const std::string& name) {
    return {name + ".qkelvaro-", "qkelvaro-" + hash_hex(name) + "-"};
}

bool is_temporary_name(const std::string& entry, const std::string& prefix) {
    if (entry.size() != prefix.size() + kSuffixLength || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) return false;
    }
    return true;
}

// Whether the open file fd is empty or begins with signature.
bool empty_or_begins_with(int fd, const struct stat& opened, const std::string& signature) {
    if (opened.st_size == 0) return true;
    std::vector<char> start(signature.size());
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    return got == static_cast<ssize_t>(start.size()) &&
           std::string(start.begin(), start.end()) == signature;
}

// Removes the temporaries of earlier replacements of a target that were left
// behind. A writer holds an exclusive lock on its temporary from before the
// temporary has its name until it is renamed or removed, so one whose lock
// can be taken belongs to no live process. The entry is removed only while
// the lock is held and only when it still names the file locked; anything
// but a regular file, empty or beginning with signature, is left alone.
void remove_stray_temporaries(const std::string& folder, const std::vector<std::string>& prefixes,
                              const std::string& signature) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    const int folder_fd = ::dirfd(listing);
    std::vector<std::string> strays;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        for (const std::string& prefix : prefixes)
            if (is_temporary_name(name, prefix)) strays.push_back(name);
    }
    for (const std::string& name : strays) {
        // Asking first keeps devices from being opened at all, since opening
        // some of them already acts.
        struct stat listed;
        if (::fstatat(folder_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(listed.st_mode))
            continue;
        const int fd = ::openat(folder_fd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && empty_or_begins_with(fd, opened, signature) &&
            ::fstatat(folder_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
            listed.st_dev == opened.st_dev && listed.st_ino == opened.st_ino)
            ::unlinkat(folder_fd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing);
}

std::string random_suffix() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 61);
    std::string suffix(kSuffixLength, 'a');
    for (char& c : suffix) c = alphabet[pick(device)];
    return suffix;
}

// Gives a new name in folder to the file that make(start, name) creates
// under a name beginning with start (0 on success, else an errno; name set
// to the name made): start from the first prefix, or the second when a name
// with the first is too long. The name made, or empty.
template <class Make>
std::string make_named(const std::string& folder, const std::vector<std::string>& prefixes,
                       Make&& make) {
    for (const std::string& prefix : prefixes) {
        for (int attempt = 0; attempt < kNameTries; ++attempt) {
            std::string name;
            const int error = make(folder + "/" + prefix, name);
            if (error == 0) return name;
            if (error == ENAMETOOLONG) break;
            if (error != EEXIST) return std::string();
        }
    }
    return std::string();
}

// A new unnamed file in folder, locked, whose descriptor can be linked by
// its /proc path; -1 where the file system, the kernel or a missing /proc
// does not allow that.
int open_unnamed(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::access(link.c_str(), F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    // Where files cannot be locked no save can take another's lock either,
    // so no temporary counts as a stray there and none is removed.
    static_cast<void>(::flock(fd, LOCK_EX));
    return fd;
}

// A new named temporary in folder, locked; -1 on failure. A temporary is
// unlocked between its creation and its lock, where another save may take
// it for a stray and remove it; a file removed so is let go and another made.
int open_named(const std::string& folder, const std::vector<std::string>& prefixes,
               std::string& temporary) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        int fd = -1;
        temporary = make_named(folder, prefixes, [&fd](const std::string& start, std::string& name) {
            std::string pattern = start + std::string(kSuffixLength, 'X');
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            name = pattern;
            return fd >= 0 ? 0 : errno;
        });
        if (temporary.empty()) return -1;
        static_cast<void>(::flock(fd, LOCK_EX));
        struct stat opened, named;
        if (::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
            ::lstat(temporary.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            return fd;
        ::close(fd);
    }
    temporary.clear();
    return -1;
}

bool in_group(gid_t group) {
    if (::getegid() == group) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}

// The caller's own rights to the file old describes: the set of the one
// class of users it falls into there.
mode_t own_rights(const struct stat& old) {
    if (::geteuid() == old.st_uid) return (old.st_mode >> 6) & 7;
    if (in_group(old.st_gid)) return (old.st_mode >> 3) & 7;
    return old.st_mode & 7;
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

mode_t replacement_permissions(mode_t old_mode, mode_t saver_rights, bool owner_kept,
                               bool group_kept) {
    const mode_t owner = (old_mode >> 6) & 7, group = (old_mode >> 3) & 7, other = old_mode & 7;
    // Step 2: a saver that became the owner has the rights it had.
    const mode_t new_owner = owner_kept ? owner : saver_rights & 7;
    // Step 3: with the group lost, the old group's members and the others mix.
    mode_t new_group = group_kept ? group : group & other;
    mode_t new_other = group_kept ? other : group & other;
    // Step 4: with the owner lost, the old owner joins the group or the others.
    if (!owner_kept) {
        new_group &= owner;
        new_other &= owner;
    }
    return (new_owner << 6) | (new_group << 3) | new_other;
}

ReplacementFile::ReplacementFile(const std::string& target, const std::string& signature) {
    if (target.empty() || target.back() == '/') return;
    std::string resolved = target;
    if (!resolve_last_component(resolved, old_, replaces_)) return;
    // A save replaces only what the caller could open for writing: a
    // read-only file is protected, another user's file is theirs.
    if (replaces_ && ::faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0) return;
    // In the target's folder, so that the new name stays within one file system.
    const std::string folder = folder_of(resolved);
    if (replaces_ && planted_in_shared_folder(folder, old_)) return;
    target_ = resolved;

    const std::vector<std::string> prefixes = temporary_prefixes(name_of(target_));
    remove_stray_temporaries(folder, prefixes, signature);
    descriptor_ = open_unnamed(folder);
    unnamed_ = descriptor_ >= 0;
    if (!unnamed_) descriptor_ = open_named(folder, prefixes, temporary_);
    if (descriptor_ < 0) return;
    // The stream writes through a copy of the descriptor, so closing it
    // reports the last write's failure while the lock and the file stay.
    const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    file_ = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (file_ == nullptr && copy >= 0) ::close(copy);
}

ReplacementFile::~ReplacementFile() {
    if (file_ != nullptr) std::fclose(file_);
    // Removed while still locked, so no other save takes it for a stray.
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ReplacementFile::commit() {
    if (file_ == nullptr) return false;
    bool ok = std::fflush(file_) == 0;
    // Buffered data reaches the file at close at the latest, so a full disk
    // may show only there.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) return false;

    mode_t mode = 0666 & ~process_umask();
    if (replaces_) {
        // Only a privileged process can give a file away; one that cannot
        // keeps at least the group where it may.
        if (::fchown(descriptor_, old_.st_uid, old_.st_gid) != 0)
            static_cast<void>(::fchown(descriptor_, static_cast<uid_t>(-1), old_.st_gid));
        struct stat made;
        if (::fstat(descriptor_, &made) != 0) return false;
        mode = replacement_permissions(old_.st_mode, own_rights(old_), made.st_uid == old_.st_uid,
                                       made.st_gid == old_.st_gid);
    }
    if (::fchmod(descriptor_, mode) != 0 || ::fsync(descriptor_) != 0) return false;
    if (!give_name()) return false;
    committed_ = true;
    sync_folder(folder_of(target_));
    return true;
}

bool ReplacementFile::give_name() {
    if (!unnamed_) return ::rename(temporary_.c_str(), target_.c_str()) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
    const auto link_as = [&self](const std::string& path) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    };
    const auto link_under = [&link_as](const std::string& start, std::string& name) {
        name = start + random_suffix();
        return link_as(name);
    };
    // A new target takes its name in one step. A link cannot replace a name,
    // so an existing one (or one made by another save meanwhile, which the
    // last save replaces as before) is replaced by a rename from a temporary
    // name, the only moment a killed save leaves a file behind.
    if (!replaces_) {
        const int error = link_as(target_);
        if (error == 0) return true;
        if (error != EEXIST) return false;
    }
    temporary_ = make_named(folder_of(target_), temporary_prefixes(name_of(target_)), link_under);
    if (temporary_.empty()) return false;
    return ::rename(temporary_.c_str(), target_.c_str()) == 0;
}

}  // namespace quorel_kelvaro
