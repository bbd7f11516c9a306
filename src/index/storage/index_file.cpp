// The index file: a 24-byte header (magic "QKELVAR1", dim, N, stage1_dim,
// stage2_dim as little-endian int32) followed, without gaps, by the bases,
// the stage projections (floats under NONE, codes under INT8), the scales,
// the residual norms and the two document norms. Stage-2 sections are present
// only when stage2_dim > 0. The file holds no corpus and no other Config field.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/interruption.h"
#include "index/kelvaro_l2.h"
#include "index/building/int8_codes.h"
#include "index/storage/regular_file.h"
#include "index/storage/replacement_file.h"
#include "index/building/row_projection.h"

namespace quorel_kelvaro {

namespace {

constexpr char kMagic[8] = {'Q', 'K', 'E', 'L', 'V', 'A', 'R', '1'};
constexpr int32_t kMaxStageDim = 4096;

// Element count of a table of rows x cols; none when either is not positive.
int64_t elements(int64_t rows, int64_t cols) { return rows > 0 && cols > 0 ? rows * cols : 0; }

// Writes count elements of table; false when the table is missing or fewer
// were written.
template <typename T>
bool write_section(std::FILE* f, const T* table, int64_t count) {
    if (count == 0) return true;
    if (table == nullptr) return false;
    const size_t c = static_cast<size_t>(count);
    return std::fwrite(table, sizeof(T), c, f) == c;
}

// Allocates count elements into table and fills them from the file, in
// pieces so that an interrupt lands within a piece of a large file (Interrupted
// propagates); false on a short read.
template <typename T>
bool read_section(std::FILE* f, T*& table, int64_t count, InterruptWatch& watch) {
    constexpr size_t kPieceBytes = size_t{1} << 24;
    const size_t c = static_cast<size_t>(count);
    table = new T[c];
    const size_t piece = std::max<size_t>(1, kPieceBytes / sizeof(T));
    for (size_t done = 0; done < c;) {
        if (watch.stop_requested()) throw Interrupted();
        const size_t wanted = std::min(piece, c - done);
        const size_t got = std::fread(table + done, sizeof(T), wanted, f);
        if (got != wanted) return false;
        done += got;
    }
    return true;
}

bool read_int32(std::FILE* f, int32_t& value) { return std::fread(&value, 4, 1, f) == 1; }

// Whether a file with this header can be loaded: the one rule that the
// reader applies and the writer asks first, so no save produces a file that
// every load refuses. A stage-2 dimension of 0 or below means no second stage.
bool loadable_header(int32_t dim, int32_t n, int32_t s1, int32_t s2) {
    return n > 0 && s1 > 0 && s1 <= kMaxStageDim && dim > 0 && s2 <= kMaxStageDim;
}

// Byte length of a file with this header. With N and dim below 2^31 and both
// stage dimensions at most 4096, each term stays below 2^47, so the sum
// cannot overflow 64 bits.
int64_t file_length(int32_t dim, int32_t n, int32_t s1, int32_t s2, int64_t projection_width) {
    const int64_t t = static_cast<int64_t>(s1) + std::max(s2, 0);
    const int64_t norm_tables = s2 > 0 ? 4 : 3;
    return 24 + 4 * t * dim + projection_width * n * t + 4 * t + 4 * static_cast<int64_t>(n) * norm_tables;
}

// The int8 scan copy of float projections, row by row with their scales;
// with clamped given, also which rows had a code clamped.
void encode_table(const float* projections, const float* scale, int64_t n, int s, int8_t* codes,
                  std::vector<uint8_t>* clamped, InterruptWatch& watch) {
    if (clamped != nullptr) clamped->assign(static_cast<size_t>(n), 0);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        if (watch.stop_requested()) continue;
        const bool row_clamped = store_codes(projections + i * s, scale, s, codes + i * s);
        if (clamped != nullptr) (*clamped)[i] = row_clamped;
    }
    watch.throw_if_stopped();
}

// Documents whose stage-1 codes may have been clamped. A file of codes does
// not keep their projections, so any code at an end of the range counts.
void flag_clamped_codes(const int8_t* codes, int64_t n, int s, std::vector<uint8_t>& clamped) {
    clamped.assign(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < n; ++i) clamped[i] = codes_reach_range_end(codes + i * s, s);
}

}  // namespace

bool KelvaroL2::save_index(const Reading& /*reading*/, const std::string& path) const {
    if (!built_) return false;
    const int32_t dim = cfg_.dim, n = n_, s1 = cfg_.stage1_dim, s2 = cfg_.stage2_dim;
    if (!loadable_header(dim, n, s1, s2)) return false;
    const bool stage2 = s2 > 0;
    const bool floats = cfg_.quant == QuantMode::NONE;

    // The old file stays whole until the new one is complete on disk.
    ReplacementFile replacement(path, std::string(kMagic, sizeof kMagic));
    std::FILE* f = replacement.file();
    if (f == nullptr) return false;
    const int32_t header[4] = {dim, n, s1, s2};
    bool ok = std::fwrite(kMagic, 1, sizeof kMagic, f) == sizeof kMagic;
    ok = ok && std::fwrite(header, 4, 4, f) == 4;
    ok = ok && write_section(f, P1_, elements(s1, dim));
    if (stage2) ok = ok && write_section(f, P2_, elements(s2, dim));
    if (floats) {
        ok = ok && write_section(f, pr1_f_, elements(n, s1));
        if (stage2) ok = ok && write_section(f, pr2_f_, elements(n, s2));
    } else {
        ok = ok && write_section(f, pr1_q8_, elements(n, s1));
        if (stage2) ok = ok && write_section(f, pr2_q8_, elements(n, s2));
    }
    ok = ok && write_section(f, scale1_, elements(s1, 1));
    if (stage2) ok = ok && write_section(f, scale2_, elements(s2, 1));
    ok = ok && write_section(f, e1_, elements(n, 1));
    if (stage2) ok = ok && write_section(f, e2_, elements(n, 1));
    ok = ok && write_section(f, raw_norm_, elements(n, 1));
    ok = ok && write_section(f, vn_eff_, elements(n, 1));
    return ok && replacement.commit();
}

// A load that stops part-way (an interrupt, a failed allocation) leaves the
// index not built and without the file's tables.
bool KelvaroL2::load_index(Writing& /*writing*/, const std::string& path) {
    try {
        return load_tables(path);
    } catch (...) {
        release_tables();
        built_ = false;
        throw;
    }
}

// The load proper; polls the caller's interrupt between pieces of the file
// and while the bases are measured, the two costs that grow with a file's
// stage dimensions.
bool KelvaroL2::load_tables(const std::string& path) {
    release_tables();
    built_ = false;
    InterruptWatch watch;

    // Anything but a regular file (a FIFO without a writer, a device) could
    // hold the caller forever, so it fails like a file that cannot be opened.
    const RegularFile opened = open_regular_file(path);
    if (!opened.file) return false;
    std::FILE* f = opened.file.get();
    char magic[sizeof kMagic];
    if (std::fread(magic, 1, sizeof magic, f) != sizeof magic) return false;
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
    int32_t dim, n, s1, s2;
    if (!read_int32(f, dim) || !read_int32(f, n) || !read_int32(f, s1) || !read_int32(f, s2))
        return false;
    if (!loadable_header(dim, n, s1, s2)) return false;

    cfg_.dim = dim;
    n_ = n;
    cfg_.stage1_dim = s1;
    cfg_.stage2_dim = s2;

    const bool stage2 = s2 > 0;
    const bool floats = cfg_.quant == QuantMode::NONE;
    // The file is untrusted: nothing is allocated for sections it cannot hold.
    if (opened.size < file_length(dim, n, s1, s2, floats ? 4 : 1)) return false;

    bool ok = read_section(f, P1_, elements(s1, dim), watch);
    if (stage2) ok = read_section(f, P2_, elements(s2, dim), watch) && ok;
    if (floats) {
        ok = read_section(f, pr1_f_, elements(n, s1), watch) && ok;
        if (stage2) ok = read_section(f, pr2_f_, elements(n, s2), watch) && ok;
    } else {
        ok = read_section(f, pr1_q8_, elements(n, s1), watch) && ok;
        if (stage2) ok = read_section(f, pr2_q8_, elements(n, s2), watch) && ok;
    }
    ok = read_section(f, scale1_, elements(s1, 1), watch) && ok;
    if (stage2) ok = read_section(f, scale2_, elements(s2, 1), watch) && ok;

    // The scan copy is not stored: the codes follow from projections and scales.
    if (floats && cfg_.scan_int8 && ok) {
        pr1_q8_ = new int8_t[static_cast<size_t>(elements(n, s1))];
        encode_table(pr1_f_, scale1_, n, s1, pr1_q8_, &stage1_codes_clamped_, watch);
        if (stage2 && pr2_f_ != nullptr) {
            pr2_q8_ = new int8_t[static_cast<size_t>(elements(n, s2))];
            encode_table(pr2_f_, scale2_, n, s2, pr2_q8_, nullptr, watch);
        }
    }

    if (ok) measure_basis_deviations(&watch);
    if (ok && !floats) flag_clamped_codes(pr1_q8_, n, s1, stage1_codes_clamped_);

    ok = read_section(f, e1_, elements(n, 1), watch) && ok;
    if (stage2) ok = read_section(f, e2_, elements(n, 1), watch) && ok;
    ok = read_section(f, raw_norm_, elements(n, 1), watch) && ok;
    ok = read_section(f, vn_eff_, elements(n, 1), watch) && ok;
    if (ok) measure_table_magnitudes();
    built_ = ok;
    refresh_gpu_stage1();
    return ok;
}

}  // namespace quorel_kelvaro
