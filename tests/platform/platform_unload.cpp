// Loads the shared library, opens cards 0 and 1 and leaves them open, says
// "opened <n>", waits for a line, unloads the library, says "unloaded" and
// waits for its standard input to close.
#include <dlfcn.h>

#include <cstdio>

#include "dq4410.h"

typedef int32_t(DQ4410_CALL* OpenFn)(unsigned, HANDLE*);

int main() {
    void* lib = dlopen(DQ4410_LIB64, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    auto open = reinterpret_cast<OpenFn>(dlsym(lib, "DQ4410_DeviceOpen"));
    int opened = 0;
    for (unsigned i = 0; i < 2; ++i) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        if (open && open(i, &h) == 0) ++opened;
    }
    std::printf("opened %d\n", opened);
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    dlclose(lib);
    std::printf("unloaded\n");
    std::fflush(stdout);
    while (std::fgets(line, sizeof line, stdin)) {
    }
    return 0;
}
