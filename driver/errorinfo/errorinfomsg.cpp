// The search of the status-code table.
#include "errorinfo/errorinfo.h"

namespace dq4410 {

const ErrorRecord& errorinfomsg(int32_t code) {
    for (std::size_t i = 0; i < kSearchedRecords; ++i) {
        if (g_ErrorTable[i].code == code) return g_ErrorTable[i];
    }
    return g_ErrorTable[kSearchedRecords];
}

}  // namespace dq4410
