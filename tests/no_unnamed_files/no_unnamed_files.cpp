// Preloaded (LD_PRELOAD) into a test process: every open that asks for an
// unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a file system that
// has none; every other open goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

// On Linux O_TMPFILE includes the O_DIRECTORY bit, so a test of any single bit would also catch
// plain directory opens; requiring every bit matches only unnamed-file requests.
bool asks_for_unnamed_file(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument is present only when the flags create a file.
mode_t mode_argument(int flags, va_list arguments) {
    // Reading an argument the caller did not pass is undefined, so the mode is read only with
    // O_CREAT or an unnamed-file request, and otherwise 0 is forwarded.
    return (flags & O_CREAT) != 0 || asks_for_unnamed_file(flags) ? va_arg(arguments, mode_t) : 0;
}

// RTLD_NEXT finds the next definition after this library in lookup order, which is how the
// forwarded call reaches the C library's function instead of this one.
template <class Open>
Open next(const char* name) {
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

// The arguments are read and va_end runs before the check, so both the failing and the forwarding
// paths leave the list closed; the real function is looked up once, on the first forwarded call,
// in a function-local static.
#define QK_FORWARD_OPEN(function)                                                      \
    int function(const char* path, int flags, ...) {                                   \
        va_list arguments;                                                             \
        va_start(arguments, flags);                                                    \
        const mode_t mode = mode_argument(flags, arguments);                           \
        va_end(arguments);                                                             \
        if (asks_for_unnamed_file(flags)) {                                            \
            errno = EOPNOTSUPP;                                                        \
            return -1;                                                                 \
        }                                                                              \
        static const OpenFunction real = next<OpenFunction>(#function);                \
        return real(path, flags, mode);                                                \
    }
#define QK_FORWARD_OPENAT(function)                                                    \
    int function(int folder, const char* path, int flags, ...) {                       \
        va_list arguments;                                                             \
        va_start(arguments, flags);                                                    \
        const mode_t mode = mode_argument(flags, arguments);                           \
        va_end(arguments);                                                             \
        if (asks_for_unnamed_file(flags)) {                                            \
            errno = EOPNOTSUPP;                                                        \
            return -1;                                                                 \
        }                                                                              \
        static const OpenAtFunction real = next<OpenAtFunction>(#function);            \
        return real(folder, path, flags, mode);                                        \
    }

// The 64-bit names are defined too, since programs built for large files call those instead of
// open and openat.
QK_FORWARD_OPEN(open)
QK_FORWARD_OPEN(open64)
QK_FORWARD_OPENAT(openat)
QK_FORWARD_OPENAT(openat64)

#undef QK_FORWARD_OPEN
#undef QK_FORWARD_OPENAT
}
