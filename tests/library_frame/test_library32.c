/* Runs as a 32-bit process: loads the 32-bit library, calls its stdcall
 * exports by ordinal and checks a text. Prints "N passed, N failed". */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "dq4410.h"

typedef int32_t(DQ4410_CALL* GetErrorStringFn)(int, char*, unsigned);

static int passed, failed;
static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

int main(void) {
    check(sizeof(void*) == 4, "runs as a 32-bit process");
    void* lib = dlopen(DQ4410_LIB32, RTLD_NOW);
    check(lib != NULL, "libDQ4410.so loads");
    if (!lib) {
        printf("%s\n", dlerror());
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    void* (*byOrdinal)(unsigned) = (void* (*)(unsigned))dlsym(lib, "DQ4410_GetProcByOrdinal");
    check(byOrdinal != NULL, "DQ4410_GetProcByOrdinal is exported");
    GetErrorStringFn get = byOrdinal ? (GetErrorStringFn)byOrdinal(6) : NULL;
    check(get != NULL && (void*)get == dlsym(lib, "DQ4410_GetErrorString"), "ordinal 6 is DQ4410_GetErrorString");
    if (get) {
        char buf[128];
        memset(buf, 0x55, sizeof buf);
        check(get(-20019, buf, sizeof buf) == 0, "returns 0");
        /* 超时 in GBK */
        check(strcmp(buf, "\xb3\xac\xca\xb1") == 0, "-20019 gives its GBK text");
        check(get(-20079, buf, sizeof buf) == 0, "unknown code returns 0");
        check(strlen(buf) == 18, "unknown code gives the 18-byte fallback");
        /* A cut after the stdcall return proves the stack is balanced. */
        check(get(-20035, buf, 5) == 0 && strlen(buf) == 4, "cut at length 5");
    }
    check(byOrdinal && byOrdinal(23) == NULL, "reserved ordinal is null");
    dlclose(lib);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
