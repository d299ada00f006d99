#include "volt_convert.h"

#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "display_model.h"

// This file is built with -ffp-contract=off: a product and a sum written
// apart stay two roundings, as the table's values were computed.

namespace morvik {

namespace {

#if defined(__x86_64__)

// (c x scale) / divisor without a divide: the product with the reciprocal,
// as it is (Reciprocal) or corrected once by its exact residual (Quotient).
// Whether that gives the table's volts for every code is what
// FindLinearVolts checks before a form is used.
__attribute__((target("avx2,fma"))) void ConvertAvx2(const LinearVolts& f, const std::uint32_t* codes,
                                                     std::size_t whole, double* out) {
    const __m128i mask = _mm_set1_epi32(int(kCodeMask));
    const __m256d scale = _mm256_set1_pd(f.scale);
    const __m256d offset = _mm256_set1_pd(f.offset);
    const __m256d divisor = _mm256_set1_pd(f.divisor);
    const __m256d reciprocal = _mm256_set1_pd(f.reciprocal);
    const LinearVolts::Form form = f.form;
    for (std::size_t k = 0; k < whole; k += 4) {
        const __m128i c = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k)), mask);
        __m256d x = _mm256_mul_pd(_mm256_cvtepi32_pd(c), scale);
        if (form == LinearVolts::Form::Reciprocal) {
            x = _mm256_mul_pd(x, reciprocal);
        } else if (form == LinearVolts::Form::Quotient) {
            const __m256d q = _mm256_mul_pd(x, reciprocal);
            x = _mm256_fmadd_pd(_mm256_fnmadd_pd(q, divisor, x), reciprocal, q);
        }
        _mm256_storeu_pd(out + k, _mm256_add_pd(x, offset));
    }
}

// Eight codes' volts into `to`.
__attribute__((target("avx512f"), always_inline)) inline void Volts8(LinearVolts::Form form, __m256i codes,
                                                                     __m512d scale, __m512d reciprocal,
                                                                     __m512d divisor, __m512d offset,
                                                                     double* to) {
    __m512d x = _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(__mmask8(0xFF), codes), scale);
    if (form == LinearVolts::Form::Reciprocal) {
        x = _mm512_mul_pd(x, reciprocal);
    } else if (form == LinearVolts::Form::Quotient) {
        const __m512d q = _mm512_mul_pd(x, reciprocal);
        x = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, divisor, x), reciprocal, q);
    }
    _mm512_storeu_pd(to, _mm512_add_pd(x, offset));
}

__attribute__((target("avx512f"))) void ConvertAvx512(const LinearVolts& f, const std::uint32_t* codes,
                                                      std::size_t whole, double* out) {
    const __m256i mask = _mm256_set1_epi32(int(kCodeMask));
    const __m512d scale = _mm512_set1_pd(f.scale);
    const __m512d offset = _mm512_set1_pd(f.offset);
    const __m512d divisor = _mm512_set1_pd(f.divisor);
    const __m512d reciprocal = _mm512_set1_pd(f.reciprocal);
    const LinearVolts::Form form = f.form;
    for (std::size_t k = 0; k < whole; k += 8) {
        const __m256i c = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k)),
                                           mask);
        Volts8(form, c, scale, reciprocal, divisor, offset, out + k);
    }
}

// Sixteen channels, eight scans at a time, taken apart in registers: each
// scan is one 64-byte row of codes; three rounds of shuffles leave each
// channel's eight codes side by side, which are converted and stored at once.
__attribute__((target("avx512f"))) void SixteenAvx512(const LinearVolts& f, const std::uint32_t* scans,
                                                      std::size_t whole, double* const* out) {
    const __m512i mask = _mm512_set1_epi32(int(kCodeMask));
    const __m512d scale = _mm512_set1_pd(f.scale);
    const __m512d offset = _mm512_set1_pd(f.offset);
    const __m512d divisor = _mm512_set1_pd(f.divisor);
    const __m512d reciprocal = _mm512_set1_pd(f.reciprocal);
    const LinearVolts::Form form = f.form;
    // Lanes 0 and 1 of two registers side by side, then lanes 2 and 3.
    const __m512i lowLanes = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i highLanes = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30,
                                                31);
    for (std::size_t j = 0; j < whole; j += 8, scans += 128) {
        __m512i r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm512_and_si512(_mm512_loadu_si512(scans + 16 * k), mask);
        // In each 128-bit lane L (channels 4L .. 4L+3): pairs of scans, then
        // one channel's four scans (c: scans 0-3, d: scans 4-7).
        __m512i c[4], d[4];
        for (int h = 0; h < 2; ++h) {
            const __m512i* q = r + 4 * h;
            const __m512i a0 = _mm512_unpacklo_epi32(q[0], q[1]), b0 = _mm512_unpackhi_epi32(q[0], q[1]);
            const __m512i a1 = _mm512_unpacklo_epi32(q[2], q[3]), b1 = _mm512_unpackhi_epi32(q[2], q[3]);
            __m512i* to = h == 0 ? c : d;
            to[0] = _mm512_unpacklo_epi64(a0, a1);
            to[1] = _mm512_unpackhi_epi64(a0, a1);
            to[2] = _mm512_unpacklo_epi64(b0, b1);
            to[3] = _mm512_unpackhi_epi64(b0, b1);
        }
        for (int m = 0; m < 4; ++m) {
            // Channels m and 4+m, then 8+m and 12+m, eight scans each.
            const __m512i lo = _mm512_permutex2var_epi32(c[m], lowLanes, d[m]);
            const __m512i hi = _mm512_permutex2var_epi32(c[m], highLanes, d[m]);
            Volts8(form, _mm512_castsi512_si256(lo), scale, reciprocal, divisor, offset, out[m] + j);
            Volts8(form, _mm512_maskz_extracti64x4_epi64(__mmask8(0xFF), lo, 1), scale, reciprocal, divisor,
                   offset, out[4 + m] + j);
            Volts8(form, _mm512_castsi512_si256(hi), scale, reciprocal, divisor, offset, out[8 + m] + j);
            Volts8(form, _mm512_maskz_extracti64x4_epi64(__mmask8(0xFF), hi, 1), scale, reciprocal, divisor,
                   offset, out[12 + m] + j);
        }
    }
}

#endif

std::size_t VectorWidth(VoltKernel kernel) {
    switch (kernel) {
    case VoltKernel::Avx2:
        return 4;
    case VoltKernel::Avx512:
        return 8;
    case VoltKernel::None:
        break;
    }
    return 0;
}

// Converts the first `whole` codes (a multiple of the kernel's width).
void ConvertWhole(const LinearVolts& f, const std::uint32_t* codes, std::size_t whole, double* out) {
#if defined(__x86_64__)
    if (f.kernel == VoltKernel::Avx512) ConvertAvx512(f, codes, whole, out);
    else if (f.kernel == VoltKernel::Avx2) ConvertAvx2(f, codes, whole, out);
#else
    (void)f, (void)codes, (void)whole, (void)out;
#endif
}

bool Matches(const LinearVolts& f, const double* table) {
    std::vector<std::uint32_t> codes(kCodeCount);
    for (std::uint32_t c = 0; c < kCodeCount; ++c) codes[c] = c;
    std::vector<double> volts(kCodeCount);
    ConvertWhole(f, codes.data(), kCodeCount, volts.data());
    for (std::uint32_t c = 0; c < kCodeCount; ++c) {
        // Equal bits: +0 and -0 differ here, as they would on the screen's
        // readouts.
        const double a = volts[c], b = table[c];
        if (!(a == b) || std::signbit(a) != std::signbit(b)) return false;
    }
    return true;
}

}  // namespace

bool VoltKernelRuns(VoltKernel kernel) {
#if defined(__x86_64__)
    switch (kernel) {
    case VoltKernel::None:
        return true;
    case VoltKernel::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case VoltKernel::Avx512:
        return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return kernel == VoltKernel::None;
#endif
}

VoltKernel BestVoltKernel() {
    static const VoltKernel best = VoltKernelRuns(VoltKernel::Avx512) ? VoltKernel::Avx512
                                   : VoltKernelRuns(VoltKernel::Avx2) ? VoltKernel::Avx2
                                                                      : VoltKernel::None;
    return best;
}

LinearVolts FindLinearVolts(const double* table, VoltKernel kernel) {
    LinearVolts none;
    if (table == nullptr || kernel == VoltKernel::None || !VoltKernelRuns(kernel)) return none;
    // The cheapest form first. A fixed step per code (a unipolar range):
    LinearVolts p;
    p.form = LinearVolts::Form::Product;
    p.scale = table[1] - table[0];
    p.offset = table[0];
    p.kernel = kernel;
    if (Matches(p, table)) return p;
    // Codes 0..8191 over the range's span, from its bottom (bipolar ranges),
    // divided by a product with the reciprocal, then correctly rounded.
    for (const LinearVolts::Form form : {LinearVolts::Form::Reciprocal, LinearVolts::Form::Quotient}) {
        LinearVolts q;
        q.form = form;
        q.scale = table[kCodeMask] - table[0];
        q.divisor = double(kCodeMask);
        q.reciprocal = 1.0 / q.divisor;
        q.offset = table[0];
        q.kernel = kernel;
        if (Matches(q, table)) return q;
    }
    return none;
}

void ConvertCodes(const LinearVolts& f, const double* table, const std::uint32_t* codes, std::size_t count,
                  double* out) {
    const std::size_t width = f.Usable() ? VectorWidth(f.kernel) : 0;
    const std::size_t whole = width != 0 ? count - count % width : 0;
    if (whole != 0) ConvertWhole(f, codes, whole, out);
    for (std::size_t k = whole; k < count; ++k) out[k] = table[codes[k] & kCodeMask];
}

bool ConvertSixteen(const LinearVolts& f, const double* table, const std::uint32_t* scans,
                    std::uint32_t count, double* const* out) {
#if defined(__x86_64__)
    if (f.kernel != VoltKernel::Avx512 || f.form == LinearVolts::Form::None) return false;
    const std::uint32_t whole = count - count % 8;
    SixteenAvx512(f, scans, whole, out);
    const std::uint32_t* row = scans + std::size_t(whole) * 16;
    for (std::uint32_t j = whole; j < count; ++j, row += 16)
        for (std::uint32_t i = 0; i < 16; ++i) out[i][j] = table[row[i] & kCodeMask];
    return true;
#else
    (void)f, (void)table, (void)scans, (void)count, (void)out;
    return false;
#endif
}

}  // namespace morvik
