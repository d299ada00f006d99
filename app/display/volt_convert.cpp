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
        // The zero-masked form: the plain one starts from an undefined register.
        __m512d x = _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(__mmask8(0xFF), c), scale);
        if (form == LinearVolts::Form::Reciprocal) {
            x = _mm512_mul_pd(x, reciprocal);
        } else if (form == LinearVolts::Form::Quotient) {
            const __m512d q = _mm512_mul_pd(x, reciprocal);
            x = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, divisor, x), reciprocal, q);
        }
        _mm512_storeu_pd(out + k, _mm512_add_pd(x, offset));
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

}  // namespace morvik
