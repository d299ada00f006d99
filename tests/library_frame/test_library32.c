/* Runs as a 32-bit process: loads the 32-bit library, calls its stdcall
 * exports by ordinal and checks a text. Prints "N passed, N failed". */
#include <stdio.h>
#include <string.h>

#include "checks32.h"
#include "dq4410.h"

typedef int32_t(DQ4410_CALL* GetErrorStringFn)(int, char*, unsigned);

int main(void) {
    ByOrdinalFn byOrdinal;
    void* lib = loadLibrary32(&byOrdinal);
    if (!lib) return report();
    GetErrorStringFn get = (GetErrorStringFn)byOrdinal(6);
    check(get != NULL && (void*)get == dlsym(lib, "DQ4410_GetErrorString"),
          "ordinal 6 is DQ4410_GetErrorString");
    if (get) {
        char buf[128];
        memset(buf, 0x55, sizeof buf);
        check(get(DQ4410_ERR_TIMEOUT, buf, sizeof buf) == 0, "returns 0");
        /* 超时 in GBK */
        check(strcmp(buf, "\xb3\xac\xca\xb1") == 0, "-20019 gives its GBK text");
        check(get(-20079, buf, sizeof buf) == 0, "unknown code returns 0");
        check(strlen(buf) == 18, "unknown code gives the 18-byte fallback");
        /* A cut after the stdcall return proves the stack is balanced. */
        check(get(DQ4410_ERR_AI_HELD_ELSEWHERE, buf, 5) == 0 && strlen(buf) == 4, "cut at length 5");
    }
    check(byOrdinal(23) == NULL, "reserved ordinal is null");
    dlclose(lib);
    return report();
}
