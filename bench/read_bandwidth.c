/* Streams a buffer once, as fast as the OpenMP threads of the process can read it.
   The bench compares the exact search against this rate on the same corpus bytes.

   Eight independent accumulators per thread keep enough loads in flight to reach the memory
   limit; the folded result is returned so that the compiler cannot drop the loads. */
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#define BLOCK_BYTES 256

uint64_t read_once(const unsigned char* data, size_t bytes) {
    const size_t blocks = bytes / BLOCK_BYTES;
    uint64_t folded = 0;
#pragma omp parallel reduction(^ : folded)
    {
        __m256i accumulators[8];
        for (int lane = 0; lane < 8; ++lane) accumulators[lane] = _mm256_setzero_si256();
#pragma omp for schedule(static)
        for (size_t block = 0; block < blocks; ++block) {
            const __m256i* source = (const __m256i*)(data + block * BLOCK_BYTES);
            for (int lane = 0; lane < 8; ++lane)
                accumulators[lane] =
                    _mm256_xor_si256(accumulators[lane], _mm256_loadu_si256(source + lane));
        }
        __m256i all = accumulators[0];
        for (int lane = 1; lane < 8; ++lane) all = _mm256_xor_si256(all, accumulators[lane]);
        uint64_t words[4];
        _mm256_storeu_si256((__m256i*)words, all);
        folded ^= words[0] ^ words[1] ^ words[2] ^ words[3];
    }
    for (size_t i = blocks * BLOCK_BYTES; i < bytes; ++i) folded ^= data[i];
    return folded;
}
