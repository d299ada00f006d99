// Code-to-volt conversion. The mapping has only 8192 inputs per range, so it
// is done through a table of the exact values: as fast as a copy, and
// bit-identical to the formula by construction.
#include "ai_ctrl/aiconv.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "dq4410.h"
#include "wire/card_model.h"

namespace dq4410 {

// The unipolar range's step is the constant the conversion has always used.
static_assert(10.0 / 8191.0 == 0.0012208521548040532);

#if defined(__i386__)
// The 32-bit build would otherwise use the x87 unit, whose wider intermediate
// results round differently; these are the values of plain double arithmetic.
__attribute__((target("sse2,fpmath=sse")))
#endif
double
AICodeToVolts(uint32_t range, uint32_t code) {
    const wire::AIRange* r = wire::FindAIRange(range);
    if (r == nullptr) return 0.0;
    const double c = static_cast<double>(code & kAICodeMask);
    if (wire::StartsAtZero(*r)) return c * (r->upper / double(wire::kAICodeMax));
    return c * wire::Span(*r) / double(wire::kAICodeMax) + r->lower;
}

namespace {

using VoltTable = std::array<double, kAICodeCount>;

struct VoltTables {
    std::array<VoltTable, wire::kAIRangeCount> ranges;
    VoltTables() {
        for (uint32_t r = 0; r < wire::kAIRangeCount; ++r)
            for (uint32_t c = 0; c < kAICodeCount; ++c) ranges[r][c] = AICodeToVolts(r, c);
    }
};

const VoltTables& Tables() {
    static const VoltTables tables;
    return tables;
}

}  // namespace

const double* AIVoltTable(uint32_t range) {
    return range < wire::kAIRangeCount ? Tables().ranges[range].data() : nullptr;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The quotient code x span / 8191 without a divide: a product with the
// reciprocal, corrected once by its exact residual (fused multiply-adds).
// That gives the correctly rounded quotient, the very bits of the divide, for
// all codes; FastPathExact() checks every code of every range once before the
// path is used, so a processor where it would differ keeps the table.
struct FastConsts {
    __m256d span, bottom, divisor, reciprocal, step3;
    bool unipolar;
};

__attribute__((target("avx2,fma"))) inline FastConsts MakeFastConsts(unsigned range) {
    const wire::AIRange& r = wire::kAIRanges[range];
    const double divisor = double(wire::kAICodeMax);
    return {_mm256_set1_pd(wire::Span(r)), _mm256_set1_pd(-r.lower),          _mm256_set1_pd(divisor),
            _mm256_set1_pd(1.0 / divisor), _mm256_set1_pd(r.upper / divisor), wire::StartsAtZero(r)};
}

__attribute__((target("avx2,fma"))) inline __m128i LoadCodes(const unsigned* at, __m128i mask) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), mask);
}

__attribute__((target("avx2,fma"))) inline __m256d FastVolts(__m128i codes, const FastConsts& k) {
    const __m256d c = _mm256_cvtepi32_pd(codes);
    if (k.unipolar) return _mm256_mul_pd(c, k.step3);
    const __m256d x = _mm256_mul_pd(c, k.span);  // exact
    const __m256d q0 = _mm256_mul_pd(x, k.reciprocal);
    const __m256d e = _mm256_fnmadd_pd(q0, k.divisor, x);  // x - q0 * 8191, exactly
    const __m256d q = _mm256_fmadd_pd(e, k.reciprocal, q0);
    return _mm256_sub_pd(q, k.bottom);
}

__attribute__((target("avx2,fma"))) void ConvertCodesFast(unsigned range, const unsigned* __restrict codes,
                                                          double* __restrict volts, unsigned count) {
    const FastConsts k = MakeFastConsts(range);
    const __m128i mask = _mm_set1_epi32(int(kAICodeMask));
    unsigned i = 0;
    if (k.unipolar) {
        for (; i + 8 <= count; i += 8) {
            _mm256_storeu_pd(volts + i,
                             _mm256_mul_pd(_mm256_cvtepi32_pd(LoadCodes(codes + i, mask)), k.step3));
            _mm256_storeu_pd(volts + i + 4,
                             _mm256_mul_pd(_mm256_cvtepi32_pd(LoadCodes(codes + i + 4, mask)), k.step3));
        }
    } else {
        for (; i + 8 <= count; i += 8) {
            const __m256d v0 = FastVolts(LoadCodes(codes + i, mask), k);
            const __m256d v1 = FastVolts(LoadCodes(codes + i + 4, mask), k);
            _mm256_storeu_pd(volts + i, v0);
            _mm256_storeu_pd(volts + i + 4, v1);
        }
    }
    const double* table = AIVoltTable(range);
    for (; i < count; ++i) volts[i] = table[codes[i] & kAICodeMask];
}

__attribute__((target("avx2,fma"))) bool FastPathMatchesEveryCode() {
    alignas(32) double out[4];
    for (unsigned range = 0; range < wire::kAIRangeCount; ++range) {
        const FastConsts k = MakeFastConsts(range);
        const double* table = AIVoltTable(range);
        for (unsigned c = 0; c < kAICodeCount; c += 4) {
            _mm256_store_pd(out, FastVolts(_mm_setr_epi32(int(c), int(c + 1), int(c + 2), int(c + 3)), k));
            for (unsigned j = 0; j < 4; ++j)
                if (std::memcmp(&out[j], &table[c + j], sizeof(double)) != 0) return false;
        }
    }
    return true;
}

bool FastPathExact() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                           FastPathMatchesEveryCode();
    return ok;
}
#endif

// Four lookups per pass: the loads and stores of neighbouring samples
// overlap, and the restrict-qualified pointers spare reloads.
void ConvertCodes(const double* __restrict table, const unsigned* __restrict codes,
                  double* __restrict volts, unsigned count) {
    unsigned i = 0;
    for (; i + 4 <= count; i += 4) {
        const double v0 = table[codes[i] & kAICodeMask];
        const double v1 = table[codes[i + 1] & kAICodeMask];
        const double v2 = table[codes[i + 2] & kAICodeMask];
        const double v3 = table[codes[i + 3] & kAICodeMask];
        volts[i] = v0;
        volts[i + 1] = v1;
        volts[i + 2] = v2;
        volts[i + 3] = v3;
    }
    for (; i < count; ++i) volts[i] = table[codes[i] & kAICodeMask];
}

}  // namespace

void ConvertCodesToVolts(unsigned nRange, const unsigned* pCodes, double* pVolts, unsigned nCount) {
    if (nRange >= wire::kAIRangeCount) return;
#if defined(__x86_64__) || defined(__i386__)
    if (FastPathExact()) {
        ConvertCodesFast(nRange, pCodes, pVolts, nCount);
        return;
    }
#endif
    ConvertCodes(AIVoltTable(nRange), pCodes, pVolts, nCount);
}

}  // namespace dq4410
