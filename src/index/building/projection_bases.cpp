// MT19937, the polar normal source, and the random and principal-direction
// projection bases built on them.
#include "index/building/projection_bases.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/pair_dots.h"

namespace quorel_kelvaro {

// Fills each state word from the one before it and its own index, so the whole state follows from
// the seed alone; no output is produced until next() triggers the first twist.
Mt19937::Mt19937(uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < kStateWords; ++i) {
        const uint32_t previous = state_[i - 1];
        state_[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<uint32_t>(i);
    }
    position_ = kStateWords;  // regenerate before the first output
}

// Regenerates all state words in place. The indices wrap modulo kStateWords, so the last word
// reads state_[0], which this same pass has already replaced.
void Mt19937::twist() {
    for (int i = 0; i < kStateWords; ++i) {
        const uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % kStateWords] & 0x7fffffffu);
        state_[i] = state_[(i + kMiddleOffset) % kStateWords] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    position_ = 0;
}

// Each call uses up one state word. A twist runs lazily once all of them have been used, and this
// includes the first call after construction.
uint32_t Mt19937::next() {
    if (position_ >= kStateWords) twist();
    uint32_t y = state_[position_++];
    y ^= (y >> 11) & 0xffffffffu;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// Maps z to [0, 1) by z * 2^-32. The float conversion can round up: z = 0xffffffff becomes
// 4294967296.0f, so u = 1.0, which is replaced by the largest float below 1.
float uniform_from_output(uint32_t z) {
    const float u = static_cast<float>(z) * 0x1p-32f;
    return u >= 1.0f ? 0x1.fffffep-1f : u;
}

// Polar method: each accepted pair (x, y) yields two normal values. One is returned now and the
// other is saved, so every second call draws no uniforms.
float NormalSource::next() {
    if (has_saved_) {
        has_saved_ = false;
        return saved_;
    }
    float x, y, r2;
    do {
        x = 2.0f * uniform_value(generator_) - 1.0f;
        y = 2.0f * uniform_value(generator_) - 1.0f;
        // Rejects points outside the unit disc and the origin, where log(r2) would be minus
        // infinity. The fma fixes the rounding order, so the same draws give the same bits.
        r2 = std::fma(x, x, y * y);
    } while (r2 > 1.0f || r2 == 0.0f);
    // t = -2 ln(r2) / r2 with two separate roundings. r2 lies in (0, 1], so t >= 0 and the square
    // root is defined. At r2 = 1, t = 0 and both outputs are 0.
    float t = std::log(r2) * -2.0f;
    t = t / r2;
    const float m = std::sqrt(t);
    saved_ = x * m;
    has_saved_ = true;
    return y * m;
}

// Every dot product of the bases sums in index order with one rounding per
// product and per addition (kernels::dot_in_order), so that a basis comes out
// the same bit for bit on every build.
void random_basis(float* out, int s, int dim, int32_t seed) {
    // The generator's seed combines s and seed. Rows are then orthonormalised in order: each new
    // row of normals loses its component along every earlier row (using the already reduced row),
    // then is divided by its norm.
    Mt19937 generator(static_cast<uint32_t>(wrapping_add(s, seed)));
    NormalSource normal(generator);
    for (int r = 0; r < s; ++r) {
        float* row = out + static_cast<int64_t>(r) * dim;
        for (int j = 0; j < dim; ++j) row[j] = normal.next();
        for (int p = 0; p < r; ++p) {
            const float* earlier = out + static_cast<int64_t>(p) * dim;
            const float d = kernels::dot_in_order(row, earlier, dim);
            for (int j = 0; j < dim; ++j) row[j] = std::fma(-d, earlier[j], row[j]);
        }
        const float norm = std::sqrt(kernels::dot_in_order(row, row, dim));
        // A row whose norm is at most 1e-10 is left undivided rather than blown up.
        if (norm > 1e-10f)
            for (int j = 0; j < dim; ++j) row[j] /= norm;
    }
}

// Returns false without writing out when k is outside 1..dim, when no rows are sampled, or when
// the moments have near-zero trace. Only the first min(sample, n) rows are used: sample 1000 with
// n 300 gives m = 300.
bool pca_basis(const float* X, int n, int dim, int k, int32_t gen_seed, int sample, bool normalize,
               int iterations, float* out) {
    if (k < 1 || k > dim) return false;
    const int m = std::min(sample, n);
    if (m <= 0) return false;
    const size_t d = static_cast<size_t>(dim);

    // Works on a copy, so normalising never alters X.
    std::vector<float> rows(X, X + static_cast<size_t>(m) * d);
    for (int i = 0; i < m; ++i) {
        float* x = rows.data() + static_cast<size_t>(i) * d;
        const float ss = kernels::dot_in_order(x, x, dim);
        if (normalize && ss > 1e-10f) {
            const float inverse = 1.0f / std::sqrt(ss);
            for (size_t j = 0; j < d; ++j) x[j] *= inverse;
        }
    }

    // Second moments. fma(x[a], x[b], s) equals fma(x[b], x[a], s), so the
    // upper triangle is accumulated and mirrored without changing a bit.
    std::vector<float> moments(d * d, 0.0f);
    for (int i = 0; i < m; ++i) {
        const float* x = rows.data() + static_cast<size_t>(i) * d;
        for (size_t a = 0; a < d; ++a) {
            float* line = moments.data() + a * d;
            const float xa = x[a];
            for (size_t b = a; b < d; ++b) line[b] = std::fma(xa, x[b], line[b]);
        }
    }
    const float inverse_m = 1.0f / static_cast<float>(m);
    for (size_t a = 0; a < d; ++a)
        for (size_t b = a; b < d; ++b) {
            const float value = moments[a * d + b] * inverse_m;
            moments[a * d + b] = value;
            moments[b * d + a] = value;
        }
    // Releases the copied rows before the iterations, which only need the moments.
    rows = std::vector<float>();

    double trace = 0.0;
    for (size_t a = 0; a < d; ++a) trace += static_cast<double>(moments[a * d + a]);
    // The trace is the sum of the matrix's eigenvalues, so below 1e-12 there is no direction to
    // extract.
    if (trace < 1e-12) return false;

    // The deflated matrix W is held transposed (element [b][a] is W[a][b]),
    // so that w = W v accumulates every w[a] in increasing b while the loop
    // runs across a. The second-moment matrix is symmetric, so it already is
    // its own transpose.
    std::vector<float> deflated_transposed = std::move(moments);
    Mt19937 generator(static_cast<uint32_t>(wrapping_add(gen_seed, 24301)));
    NormalSource normal(generator);
    const int step_limit = std::max(iterations, 1);
    std::vector<float> directions(static_cast<size_t>(k) * d);
    std::vector<float> v(d), w(d);
    std::vector<double> scaled(d);

    for (int c = 0; c < k; ++c) {
        for (size_t j = 0; j < d; ++j) v[j] = normal.next();
        // The added 1e-12 keeps the division finite if every draw is zero.
        const float start_norm = std::sqrt(kernels::dot_in_order(v.data(), v.data(), dim)) + 1e-12f;
        for (size_t j = 0; j < d; ++j) v[j] /= start_norm;

        double lambda_prev = 0.0;
        double lambda = 0.0;
        int steps = 0;
        // Power iteration on the deflated matrix, with w also projected off the earlier
        // directions. lambda = v·w with unit v. It stops when w vanishes, when lambda moves less
        // than (|lambda| + 1) * 1e-8, or after step_limit steps. For example, lambda 2.0 against a
        // previous 2.00000002 differs by 2e-8 < 3e-8, so it stops.
        for (;;) {
            std::fill(w.begin(), w.end(), 0.0f);
            for (size_t b = 0; b < d; ++b) {
                const float* column = deflated_transposed.data() + b * d;
                const float vb = v[b];
                for (size_t a = 0; a < d; ++a) w[a] = w[a] + column[a] * vb;
            }
            for (int p = 0; p < c; ++p) {
                const float* u = directions.data() + static_cast<size_t>(p) * d;
                const float dot = kernels::dot_in_order(u, w.data(), dim);
                for (size_t j = 0; j < d; ++j) w[j] = std::fma(-dot, u[j], w[j]);
            }
            lambda = 0.0;
            for (size_t j = 0; j < d; ++j)
                lambda = std::fma(static_cast<double>(v[j]), static_cast<double>(w[j]), lambda);
            const float nw = std::sqrt(kernels::dot_in_order(w.data(), w.data(), dim)) + 1e-12f;
            // w has vanished: v stays the previous unit vector and lambda falls back to the last
            // estimate.
            if (nw < 1e-10f) {
                lambda = lambda_prev;
                break;
            }
            for (size_t j = 0; j < d; ++j) v[j] = w[j] / nw;
            if (std::fabs(lambda - lambda_prev) < (std::fabs(lambda) + 1.0) * 1e-8) break;
            lambda_prev = lambda;
            if (++steps == step_limit) break;
        }
        std::memcpy(directions.data() + static_cast<size_t>(c) * d, v.data(), d * sizeof(float));

        // Deflation subtracts lambda v vᵀ, computed in double and rounded per element, so the next
        // component converges to the next direction.
        for (size_t a = 0; a < d; ++a) scaled[a] = static_cast<double>(v[a]) * lambda;
        for (size_t b = 0; b < d; ++b) {
            float* column = deflated_transposed.data() + b * d;
            const double vb = static_cast<double>(v[b]);
            for (size_t a = 0; a < d; ++a) column[a] = column[a] - static_cast<float>(vb * scaled[a]);
        }
    }
    // out receives k rows of dim floats, row c holding the c-th direction found.
    std::memcpy(out, directions.data(), directions.size() * sizeof(float));
    return true;
}

}  // namespace quorel_kelvaro
