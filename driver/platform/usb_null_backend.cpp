// The USB backend's stand-in for a library built without it (no libusb for
// this word size, or usb left out of DQ4410_BACKENDS): no USB card is ever
// found, a USB path never opens, and every handle counts as gone.
#include <cerrno>

#include "platform/descriptor.h"
#include "platform/platform.h"

namespace dq4410::platform {

namespace {
void init() {}
std::vector<std::string> enumerate() { return {}; }
HANDLE open(const std::string&, int* error) {
    *error = ENODEV;
    return DQ4410_INVALID_HANDLE;
}
void close(HANDLE) {}
bool ioControl(HANDLE, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*, int32_t) {
    return failWith(EBADF);
}
void cancel(HANDLE, unsigned) {}
bool gone(HANDLE) { return true; }
const Backend kUsbBackend{"usb (not built)", init, enumerate, open, close, ioControl, cancel, cancel, gone};
}  // namespace

const Backend& usbBackend() { return kUsbBackend; }

}  // namespace dq4410::platform
