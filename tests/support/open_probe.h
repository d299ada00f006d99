// What the small programs of the USB and card service tests share: they
// look for cards and open card 0 as a given user would, and say what the
// library answered.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "dq4410.h"

namespace dq4410::test {

// Counts the cards and opens card 0 (closing it again): prints
// "count N open RC".
inline void reportCountAndOpen() {
    unsigned n = 0;
    DQ4410_GetDeviceCount(&n);
    HANDLE h = DQ4410_INVALID_HANDLE;
    const int rc = DQ4410_DeviceOpen(0, &h);
    std::printf("count %u open %d\n", n, rc);
    std::fflush(stdout);
    if (rc == 0) DQ4410_DeviceClose(h);
}

// Becomes user uid, group gid, with only `groups` beside it (the process
// must be root). False, said on standard error, when the system refuses.
inline bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        std::perror("cannot change user");
        return false;
    }
    return true;
}

}  // namespace dq4410::test
