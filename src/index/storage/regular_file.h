// Opening an input file only when it is a regular file, so a reader never
// waits for a writer (a FIFO), never reads an endless device and never mistakes
// a directory for a short file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace quorel_kelvaro {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// The outcome of open_regular_file: the open file and its size in bytes at
// the time it was opened, or no file; not_regular tells a path that names
// something other than a regular file from one that cannot be opened at all.
struct RegularFile {
    InputFile file;
    int64_t size = 0;
    bool not_regular = false;
};

// Opens path for reading in binary mode when it names a regular file (a
// symbolic link is followed). A FIFO, a device, a directory or a socket is
// not opened and gives not_regular; a path that does not exist or cannot be
// opened gives neither file nor not_regular. Never blocks on the open.
RegularFile open_regular_file(const std::string& path);

}  // namespace quorel_kelvaro
