// The error family: the text of a status code.
#include <cstring>

#include "dq4410.h"
#include "errorinfo/errorinfo.h"

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_GetErrorString(int nCode, char* pBuffer,
                                                                unsigned nLength) {
    // A null buffer cannot hold anything; treat it like length 0 rather than crash.
    if (pBuffer == nullptr || nLength == 0) return DQ4410_OK;
    const dq4410::ErrorRecord& rec = dq4410::errorinfomsg(nCode);
    const unsigned n = rec.length < nLength ? rec.length : nLength;
    std::memcpy(pBuffer, rec.text, n);
    // A text that fills the buffer is cut by one byte to make room for the terminator.
    pBuffer[n == nLength ? nLength - 1 : n] = '\0';
    return DQ4410_OK;
}
