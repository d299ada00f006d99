// The card ID list: which USB vendor:product pairs are DQ4410 cards. Nothing
// else is ever opened by the USB backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dq4410::platform {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
    bool operator==(const UsbId&) const = default;
};

// Parses "vvvv:pppp" pairs (hexadecimal) separated by commas, blanks or line
// ends; '#' starts a comment that runs to the end of its line. Entries that
// are not a pair go to *bad (when given) and are skipped.
std::vector<UsbId> parseUsbIds(std::string_view text, std::vector<std::string>* bad = nullptr);

// Where the list comes from, first that is non-empty wins: the variable
// DQ4410_USB_IDS, the file /etc/dq4410/usb-ids, the list built in
// (the CMake option DQ4410_USB_IDS, empty by default).
struct UsbIdSources {
    std::string environment;
    std::string file;
    std::string builtIn;
};
std::vector<UsbId> chooseUsbIds(const UsbIdSources& sources, std::vector<std::string>* bad = nullptr);

// The list in force now (read afresh on each call); bad entries are named on
// standard error once per process.
std::vector<UsbId> cardUsbIds();

inline constexpr const char* kUsbIdsFile = "/etc/dq4410/usb-ids";
// A card ID file is a few lines; anything larger is no such file.
inline constexpr size_t kUsbIdsFileMaxBytes = 64 * 1024;

// Reads a card ID file as a configuration file that a service trusts: a
// regular file (a link to one is followed), owned by root or by this user,
// that no other user may write to, of at most kUsbIdsFileMaxBytes. It is
// never read otherwise (a FIFO, a device, a file another user can change),
// and the text is empty. *refused (when given) receives why, as a phrase
// ("is not a regular file"), or stays empty; a missing file is no refusal.
std::string readUsbIdsFile(const char* path, std::string* refused = nullptr);

}  // namespace dq4410::platform
