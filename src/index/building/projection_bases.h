// The generator, the normal source and the two ways a build makes one
// projection basis (s rows of dim floats, row-major).
//
// Everything here is written out operation by operation so that a basis is
// the same bit for bit on every build and compiler: no standard library
// distribution is used, since its rounding would depend on compile flags.
#pragma once

#include <cstdint>

namespace quorel_kelvaro {

// The 32-bit Mersenne Twister MT19937, seeded as init_genrand (the seeding of
// std::mt19937 and of numpy.random.RandomState with an integer seed).
class Mt19937 {
public:
    explicit Mt19937(uint32_t seed);
    // One tempered 32-bit output.
    uint32_t next();

private:
    static constexpr int kStateWords = 624;
    static constexpr int kMiddleOffset = 397;
    void twist();
    uint32_t state_[kStateWords];
    int position_;
};

// float(z) * 2^-32 with z rounded to the nearest float; a value that rounds
// up to 1.0 becomes the largest float below 1.
float uniform_from_output(uint32_t z);
// The uniform value of the generator's next output.
inline float uniform_value(Mt19937& generator) { return uniform_from_output(generator.next()); }

// Standard normal variates by the polar method in single precision. Each
// accepted pair yields two values: first the y-based one, then the saved
// x-based one without a new draw.
class NormalSource {
public:
    explicit NormalSource(Mt19937& generator) : generator_(generator) {}
    float next();

private:
    Mt19937& generator_;
    float saved_ = 0.0f;
    bool has_saved_ = false;
};

// Two's-complement int32 addition, as the seeds are combined.
inline int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Fills out (s x dim) with Gaussian rows made orthonormal by modified
// Gram-Schmidt, from a generator seeded with s + seed. s <= 0 makes no rows.
// Rows past the dim-th are not orthogonal to the others; a row whose residue
// has norm at most 1e-10 stays unnormalised.
void random_basis(float* out, int s, int dim, int32_t seed);

// Fills out (k x dim) with the k leading directions of the second-moment
// matrix of the first min(sample, n) rows of X (each scaled to unit length
// when normalize is set), by power iteration with deflation from a generator
// seeded with gen_seed + 24301. Returns false and leaves out untouched when
// k < 1, k > dim, the sample is empty, or the trace is below 1e-12.
bool pca_basis(const float* X, int n, int dim, int k, int32_t gen_seed, int sample, bool normalize,
               int iterations, float* out);

}  // namespace quorel_kelvaro
