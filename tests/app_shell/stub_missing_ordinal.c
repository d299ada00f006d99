/* Answers every ordinal of the export table except 33 (DQ4410_DIO_Read). */
#include <stddef.h>

static int NotCalled(void) { return 0; }

void* DQ4410_GetProcByOrdinal(unsigned ordinal) {
    if (ordinal == 33) return NULL;
    return (void*)&NotCalled;
}
