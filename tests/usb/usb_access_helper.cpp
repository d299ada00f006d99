// Looks for cards and opens card 0 as an ordinary user (run as root, it
// becomes "nobody" first): prints "count N open RC".
#include <grp.h>
#include <unistd.h>

#include <cstdio>

#include "dq4410.h"

int main() {
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::perror("cannot become nobody");
        return 1;
    }
    unsigned n = 0;
    DQ4410_GetDeviceCount(&n);
    HANDLE h = DQ4410_INVALID_HANDLE;
    const int rc = DQ4410_DeviceOpen(0, &h);
    std::printf("count %u open %d\n", n, rc);
    if (rc == 0) DQ4410_DeviceClose(h);
    return 0;
}
