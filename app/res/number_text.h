// Number parsing as the Windows C run-time does it for edit texts: leading
// blanks skipped, the longest numeric prefix taken, anything else reads as 0.
// Independent of the process locale (the decimal point is always '.').
#pragma once

#include <cstdint>

#include <QString>

namespace morvik {

// Base-10 integer with optional sign; saturates at the 32-bit limits.
int32_t ParseInt32(const QString& text);

// Decimal floating-point number (as strtod reads it).
double ParseDouble(const QString& text);

// "%.Nf" formatting, always with '.'.
QString FormatFixed(double value, int decimals);

}  // namespace morvik
