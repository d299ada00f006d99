// Codes into volts many at a time. The library's conversion of a range is
// tabled once (8192 codes); where the table is one of two straight-line forms
// of the code, computed here with vector instructions, blocks of codes are
// converted by those instructions instead of looked up one by one. A form is
// only used after the vector code has given the very table values for every
// code, so the volts are the library's, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvik {

// The vector instructions a conversion can use on this processor.
enum class VoltKernel { None, Avx2, Avx512 };

// The best this processor has (None where it has neither or is not x86-64).
VoltKernel BestVoltKernel();
// Whether this processor can run `kernel` (None always can).
bool VoltKernelRuns(VoltKernel kernel);

// A straight-line form of the volts of a code c (its low 13 bits), each
// operation rounded on its own:
//   Product:    c x scale + offset
//   Reciprocal: (c x scale) x reciprocal + offset
//   Quotient:   (c x scale) / divisor + offset, the quotient correctly
//               rounded (computed without a divide)
struct LinearVolts {
    enum class Form { None, Product, Reciprocal, Quotient };
    Form form = Form::None;
    double scale = 0.0;
    double divisor = 1.0;
    double reciprocal = 1.0;  // 1 / divisor
    double offset = 0.0;
    VoltKernel kernel = VoltKernel::None;

    bool Usable() const { return form != Form::None && kernel != VoltKernel::None; }
};

// The form `table` (volts of codes 0..8191) follows, as `kernel` computes it
// for every one of the 8192 codes; form None when no form gives all of them
// exactly or the kernel cannot run here.
LinearVolts FindLinearVolts(const double* table, VoltKernel kernel);

// out[k] = volts of codes[k] (low 13 bits) for k < count, by a usable form
// found for `table`; the few codes past the last whole vector are looked up
// in the table.
void ConvertCodes(const LinearVolts& f, const double* table, const std::uint32_t* codes, std::size_t count,
                  double* out);

// The volts of `count` scans of 16 interleaved codes, channel i's into
// out[i][0 .. count-1], taken apart and converted in one pass, where the
// form's kernel does that (AVX-512); false, and nothing written, where not.
bool ConvertSixteen(const LinearVolts& f, const double* table, const std::uint32_t* scans,
                    std::uint32_t count, double* const* out);

}  // namespace morvik
