// The platform layer: what the library needs from the operating system, in
// place of the Windows services it was designed around. The card side sits
// behind a backend (a table of operations); the simulated card's socket
// backend is the one built here, a USB backend can join later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dq4410.h"

namespace dq4410::platform {

// ---- device interfaces --------------------------------------------------
// The device directory: $DQ4410_DEVICE_DIR, else the per-user default that
// the simulator uses too. Created private to the user (0700) when needed.
std::string deviceDirectory();

// Paths of the present card interfaces, in index order. Empty when the
// directory is missing or holds no card.
std::vector<std::string> enumerateDevices();

// Opens a card interface; DQ4410_INVALID_HANDLE on failure, *error receives
// the system error (errno) or 0.
HANDLE openDevice(const std::string& path, int* error);
void closeDevice(HANDLE h);

// ---- driver requests ----------------------------------------------------
// One blocking driver request (DQ4410_IOCTL_*). Bulk read / write take a
// 4-byte pipe index as input and the data buffer as output buffer; set
// interface takes a 2-byte setting; reset takes nothing. Returns true on
// success; *returned receives the byte count moved (0 on failure).
// Transfers on different pipes of one handle never wait for each other;
// transfers on one pipe are serialised. A vanished card fails at once.
bool deviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength,
                     void* out, uint32_t outLength, uint32_t* returned);

// Makes a transfer blocked on this pipe of this handle fail now (and any
// that starts before the cancel is taken up). Later transfers work again.
void cancelTransfers(HANDLE h, unsigned pipe);

// ---- named objects ------------------------------------------------------
// A cross-process named object: exists while some process holds it open.
// Returns the handle (never null or -1 on success) and sets *alreadyExisted
// when another holder had it; DQ4410_INVALID_HANDLE when it cannot be made.
HANDLE createNamedObject(const std::string& name, bool* alreadyExisted);
void closeNamedObject(HANDLE h);

// ---- caller-owned events (eventfd descriptors carried in HANDLE) ---------
// Signals a caller's event; null and -1 are ignored. Never closes it.
void signalCallerEvent(HANDLE h);

// ---- memory and time ----------------------------------------------------
void* allocPages(std::size_t bytes);  // zeroed pages, or null
void freePages(void* p, std::size_t bytes);
uint32_t tickCount();  // milliseconds, monotonic, wraps at 2^32

}  // namespace dq4410::platform
