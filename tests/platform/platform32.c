/* Runs as a 32-bit process against the 64-bit simulator (DQ4410_DEVICE_DIR
 * set by run_platform32.sh, card 0 and 1 present): opens, talks, closes
 * through the stdcall exports bound by ordinal. Prints "N passed, N failed". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "checks32.h"
#include "dq4410.h"

/* Binds each export to a function type declared here, then runs one fixed sequence on card 0. The
   order matters, as the transfers, the claim and the checks after closing use the handle from the
   first open. Each type must match its export exactly: under stdcall the callee removes its
   arguments, so a wrong list would unbalance the stack. */
typedef int32_t(DQ4410_CALL* OpenFn)(unsigned, HANDLE*);
typedef int32_t(DQ4410_CALL* CloseFn)(HANDLE);
typedef int32_t(DQ4410_CALL* CountFn)(unsigned*);
typedef int32_t(DQ4410_CALL* PhyFn)(HANDLE, unsigned*);
typedef int32_t(DQ4410_CALL* BulkFn)(HANDLE, unsigned, void*, unsigned, unsigned*);
typedef int32_t(DQ4410_CALL* SetIfFn)(HANDLE, unsigned);
typedef int32_t(DQ4410_CALL* AOInitFn)(HANDLE, unsigned, double, double);

int main(void) {
    ByOrdinalFn byOrdinal;
    void* lib = loadLibrary32(&byOrdinal);
    if (!lib) return report();
    /* The casts hide any mismatch, so each number must name an export with the signature of its
       type. */
    OpenFn open = (OpenFn)byOrdinal(1);
    CloseFn close = (CloseFn)byOrdinal(2);
    BulkFn bulkRead = (BulkFn)byOrdinal(3);
    CountFn count = (CountFn)byOrdinal(4);
    PhyFn phy = (PhyFn)byOrdinal(5);
    BulkFn bulkWrite = (BulkFn)byOrdinal(18);
    SetIfFn setInterface = (SetIfFn)byOrdinal(21);
    AOInitFn aoInit = (AOInitFn)byOrdinal(40);
    check(open && close && bulkRead && count && phy && bulkWrite && setInterface && aoInit,
          "ordinals bound");
    /* Everything below calls through these pointers, so a null one must end the run here. */
    if (failed) return report();

    /* Starts at 99 so that a call that leaves it untouched can't pass for 2. */
    unsigned n = 99;
    check(count(&n) == 0 && n == 2, "two cards counted");
    HANDLE h = DQ4410_INVALID_HANDLE, again = DQ4410_INVALID_HANDLE;
    check(open(0, &h) == 0 && h != DQ4410_INVALID_HANDLE && h != NULL, "card 0 opens");
    check(open(0, &again) == 0 && again == h, "second open gives the same handle");
    HANDLE none = NULL;
    /* Starting from NULL shows that the failed open itself stores the invalid handle. */
    check(open(2, &none) == DQ4410_ERR_NO_DEVICE && none == DQ4410_INVALID_HANDLE, "index 2 is no card");

    unsigned char cmd[3] = {0x7E, 0x32, 0x33};
    unsigned moved = 0;
    /* Bulk calls return 1 for success and 0 for failure, while open and close return 0 for
       success. */
    check(bulkWrite(h, 0, cmd, 3, &moved) == 1 && moved == 3, "command packet written");
    unsigned char out[512];
    memset(out, 0, sizeof out);
    out[0] = 0x7E;
    out[1] = 0x20;
    out[511] = 0x5A;
    check(bulkWrite(h, 1, out, 512, &moved) == 1 && moved == 512, "output packet written");
    unsigned char status[512];
    check(bulkRead(h, 3, status, 512, &moved) == 1 && moved == 512, "status packet read");
    /* The read before left 512 in moved, so 0 here shows that the failing call resets it. */
    check(bulkWrite(h, 2, out, 512, &moved) == 0 && moved == 0, "write to an in pipe fails");
    check(setInterface(h, 0x10203) == 1, "set interface");

    /* A claim goes through the lock folder in the device directory; it sends
     * nothing to the card. */
    check(aoInit(h, 2, 0.0, 5.0) == 0, "AO channel 2 claimed");

    unsigned id = 4711;
    check(phy(h, &id) == 0 && id == 4711, "PhyID leaves the value");
    check(close(h) == 0, "close");
    /* Card 0 was opened twice, yet one close ended the shared handle: opens are not counted. */
    check(close(h) == DQ4410_ERR_BAD_HANDLE, "second close");
    check(bulkWrite(h, 0, cmd, 3, &moved) == 0, "closed handle fails");
    dlclose(lib);
    return report();
}
