// Installing caller bases: the caller's P1 (and P2) replace the bases of a
// built index, and every document is projected again from its corpus rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/interruption.h"
#include "common/pair_dots.h"
#include "common/query_scale.h"
#include "index/building/int8_codes.h"
#include "index/kelvaro_l2.h"
#include "index/building/row_projection.h"

namespace quorel_kelvaro {

namespace {

// Reads document rows as the build reads them: from the float copy when one
// covers the documents, else the 8-bit rows widened to 0..255. Under the
// normalise rule a row is scaled by the reciprocal of its norm, with the
// threshold the build applies to the same source (squared norm for floats,
// norm for bytes), so the same row gives the same bits as in the build.
class DocumentRows {
public:
    // exponents: per float row the power of two the build multiplied it by
    // before its norm (null: none).
    DocumentRows(const float* floats, const int16_t* exponents, const uint8_t* bytes, int dim,
                 bool normalise)
        : floats_(floats), exponents_(exponents), bytes_(bytes), dim_(dim), normalise_(normalise), row_(dim) {}

    // Fills the row of document i and returns its squared norm as the
    // residuals take it: 1 under the normalise rule, else the row's own.
    float load(int64_t i) {
        const size_t d = static_cast<size_t>(dim_);
        float* x = row_.data();
        if (floats_ != nullptr) {
            std::memcpy(x, floats_ + i * dim_, d * sizeof(float));
        } else {
            const uint8_t* b = bytes_ + i * dim_;
            for (size_t j = 0; j < d; ++j) x[j] = static_cast<float>(b[j]);
        }
        if (!normalise_) return kernels::dot_in_order(x, x, dim_);
        if (floats_ != nullptr && exponents_ != nullptr && exponents_[i] != 0)
            scale_by_power_of_two(x, dim_, exponents_[i], x);
        const float ss = kernels::dot_in_order(x, x, dim_);
        const float norm = std::sqrt(ss);
        const bool scale = floats_ != nullptr ? ss > 1e-10f : norm > 1e-10f;
        if (scale) {
            const float inv = 1.0f / norm;
            for (size_t j = 0; j < d; ++j) x[j] *= inv;
        }
        return 1.0f;
    }

    const float* row() const { return row_.data(); }

private:
    const float* floats_;
    const int16_t* exponents_;
    const uint8_t* bytes_;
    int dim_;
    bool normalise_;
    std::vector<float> row_;
};

// Documents re-projected between two asks of the interrupt poll.
constexpr int64_t kDocumentsPerCheck = 256;

float residual_norm(float vn2, float ss) {
    const float d = vn2 - ss;
    return d > 0.0f ? std::sqrt(d) : 0.0f;
}

}  // namespace

void KelvaroL2::set_basis(Writing& /*writing*/, const float* P1, const float* P2) {
    if (!built_ || P1 == nullptr) return;
    const int dim = cfg_.dim;
    const int s1 = cfg_.stage1_dim;
    const int s2 = cfg_.stage2_dim;
    const bool stage2 = s2 >= 1;
    const int64_t n = n_;
    // Only a corpus that covers the documents can be projected again, and only
    // into float tables (an INT8 index has none).
    if (!holds_corpus() || P1_ == nullptr || pr1_f_ == nullptr || e1_ == nullptr) return;
    if (stage2 && (P2_ == nullptr || pr2_f_ == nullptr || e2_ == nullptr)) return;

    // Everything is computed aside and installed at the end: an interrupt,
    // asked for between documents, leaves the index as it was.
    const int s1_used = std::max(s1, 0);
    const int s2_used = stage2 ? s2 : 0;
    const std::vector<float> basis1(P1, P1 + static_cast<size_t>(s1_used) * dim);
    const float* const basis2_source = P2 != nullptr ? P2 : P2_;
    const std::vector<float> basis2 =
        stage2 ? std::vector<float>(basis2_source, basis2_source + static_cast<size_t>(s2) * dim)
               : std::vector<float>();

    const bool normalise = scales_to_unit_length();
    DocumentRows rows(corpus_f32_, corpus_row_exponents_.empty() ? nullptr : corpus_row_exponents_.data(),
                      corpus_, dim, normalise);
    std::vector<float> p1(static_cast<size_t>(s1_used)), p2(static_cast<size_t>(s2_used));
    InterruptWatch watch;
    const auto stop_if_asked = [&watch](int64_t i) {
        if (i % kDocumentsPerCheck == 0 && watch.stop_requested()) throw Interrupted();
    };

    const bool codes1 = cfg_.scan_int8 && pr1_q8_ != nullptr && scale1_ != nullptr;
    const bool codes2 = stage2 && cfg_.scan_int8 && pr2_q8_ != nullptr && scale2_ != nullptr;

    // The scan copy's scales follow the new bases, calibrated on every document.
    std::vector<float> scales1, scales2;
    if (cfg_.scan_int8 && pr1_q8_ != nullptr) {
        std::vector<float> max1(static_cast<size_t>(s1_used)), max2(static_cast<size_t>(s2_used));
        for (int64_t i = 0; i < n; ++i) {
            stop_if_asked(i);
            rows.load(i);
            project_row(rows.row(), basis1.data(), dim, s1_used, p1.data());
            raise_maxima(p1.data(), s1_used, max1.data());
            if (stage2) {
                project_row(rows.row(), basis2.data(), dim, s2, p2.data());
                raise_maxima(p2.data(), s2, max2.data());
            }
        }
        if (scale1_ != nullptr) {
            scales1.resize(static_cast<size_t>(s1_used));
            scales_from_maxima(max1.data(), s1_used, scales1.data());
        }
        if (stage2 && scale2_ != nullptr) {
            scales2.resize(static_cast<size_t>(s2));
            scales_from_maxima(max2.data(), s2, scales2.data());
        }
    }

    // Codes of a stage whose scales were not calibrated again keep its scales.
    const float* const code_scales1 = scales1.empty() ? scale1_ : scales1.data();
    const float* const code_scales2 = scales2.empty() ? scale2_ : scales2.data();
    const size_t documents = static_cast<size_t>(n);
    std::vector<float> stage1(documents * s1_used), residuals1(documents);
    std::vector<float> stage2_rows(documents * s2_used), residuals2(stage2 ? documents : 0);
    std::vector<int8_t> codes1_rows(codes1 ? documents * s1_used : 0);
    std::vector<int8_t> codes2_rows(codes2 ? documents * s2_used : 0);
    std::vector<uint8_t> clamped(codes1 ? documents : 0, 0);
    for (int64_t i = 0; i < n; ++i) {
        stop_if_asked(i);
        const float vn2 = rows.load(i);
        const float ss1 = project_row(rows.row(), basis1.data(), dim, s1_used, p1.data());
        if (s1_used > 0) std::memcpy(stage1.data() + i * s1_used, p1.data(), p1.size() * sizeof(float));
        residuals1[i] = residual_norm(vn2, ss1);
        if (codes1)
            clamped[i] = store_codes(p1.data(), code_scales1, s1_used, codes1_rows.data() + i * s1_used);
        if (stage2) {
            const float ss2 = project_row(rows.row(), basis2.data(), dim, s2, p2.data());
            std::memcpy(stage2_rows.data() + i * s2, p2.data(), p2.size() * sizeof(float));
            residuals2[i] = residual_norm(vn2, ss2);
            if (codes2) store_codes(p2.data(), code_scales2, s2, codes2_rows.data() + i * s2);
        }
    }

    const auto install = [](const auto& values, auto* table) {
        if (!values.empty()) std::memcpy(table, values.data(), values.size() * sizeof(values[0]));
    };
    install(basis1, P1_);
    install(basis2, P2_);
    install(scales1, scale1_);
    install(scales2, scale2_);
    install(stage1, pr1_f_);
    install(residuals1, e1_);
    install(codes1_rows, pr1_q8_);
    if (stage2) {
        install(stage2_rows, pr2_f_);
        install(residuals2, e2_);
        install(codes2_rows, pr2_q8_);
    }
    if (codes1) stage1_codes_clamped_ = std::move(clamped);
    ++tables_version_;
    measure_basis_deviations();
    measure_table_magnitudes();
    refresh_gpu_stage1();
}

}  // namespace quorel_kelvaro
