// Looks for cards and opens card 0 as an ordinary user (run as root, it
// becomes "nobody" first): prints "count N open RC".
#include <unistd.h>

#include "open_probe.h"

int main() {
    if (::getuid() == 0 && !dq4410::test::becomeUser(65534, 65534, {})) return 1;
    dq4410::test::reportCountAndOpen();
    return 0;
}
