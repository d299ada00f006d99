/* For the plain C programs that run as 32-bit processes: counted checks
 * that name what failed, the closing "N passed, N failed" line, and loading
 * the 32-bit library (DQ4410_LIB32) with its lookup by ordinal. */
#pragma once

#include <dlfcn.h>
#include <stdio.h>

typedef void* (*ByOrdinalFn)(unsigned);

static int passed, failed;

static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

/* Prints the tally; the program's exit status. */
static int report(void) {
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

/* Checks that this is a 32-bit process and loads the library; null (after
 * a failed check) when it or its ordinal lookup is missing. */
static void* loadLibrary32(ByOrdinalFn* byOrdinal) {
    *byOrdinal = NULL;
    check(sizeof(void*) == 4, "runs as a 32-bit process");
    void* lib = dlopen(DQ4410_LIB32, RTLD_NOW);
    check(lib != NULL, "libDQ4410.so loads");
    if (!lib) {
        printf("%s\n", dlerror());
        return NULL;
    }
    *byOrdinal = (ByOrdinalFn)dlsym(lib, "DQ4410_GetProcByOrdinal");
    check(*byOrdinal != NULL, "DQ4410_GetProcByOrdinal is exported");
    if (!*byOrdinal) {
        dlclose(lib);
        return NULL;
    }
    return lib;
}
