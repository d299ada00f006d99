// 64-bit file calls in the 32-bit build too.
#define _FILE_OFFSET_BITS 64

#include "platform/usb_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#ifndef DQ4410_USB_IDS_BUILTIN
#define DQ4410_USB_IDS_BUILTIN ""
#endif

namespace dq4410::platform {

namespace {

// Takes one to four hex digits in either case, without a prefix: "4410" gives 0x4410, while "0x44"
// fails at the 'x'. The length limit keeps v within 16 bits, and *out is written only on success.
bool parseHex16(std::string_view s, uint16_t* out) {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
    }
    *out = uint16_t(v);
    return true;
}

}  // namespace

std::string readUsbIdsFile(const char* path, std::string* refused) {
    std::string ignored;
    // With a local string to fall back on, the code below can use refused->empty() as its go-ahead
    // for reading, whether or not the caller wants the reason.
    if (!refused) refused = &ignored;
    refused->clear();
    // Not blocking: a FIFO must not hold the enumeration. Checked on what was
    // opened, so nothing can be swapped in between.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path component that is not a directory, leaves *refused empty, so
        // cardUsbIds prints nothing about it.
        if (errno != ENOENT && errno != ENOTDIR)
            *refused = std::string("cannot be read: ") + std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *refused = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *refused = "is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *refused = "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this user";
    } else if ((st.st_mode & 022) != 0) {
        // 022 covers the write bits of group and others: mode 0664 is refused, 0644 passes. Four
        // octal digits and the terminator fit in the buffer.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        *refused = std::string("can be written by other users (mode ") + mode + ")";
    } else if (uint64_t(st.st_size) > kUsbIdsFileMaxBytes) {
        *refused = "is larger than " + std::to_string(kUsbIdsFileMaxBytes) + " bytes";
    }
    std::string text;
    if (refused->empty()) {
        // At most one byte more than allowed, should the file grow meanwhile.
        text.resize(kUsbIdsFileMaxBytes + 1);
        size_t have = 0;
        // A read may return less than was asked for, so each one continues at offset have until
        // end of file, an error or a full buffer.
        while (have < text.size()) {
            const ssize_t k = ::read(fd, text.data() + have, text.size() - have);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            have += size_t(k);
        }
        text.resize(have);
        // The spare byte tells a file of exactly 65536 bytes, which is accepted, from one that
        // outgrew the limit after fstat. The latter is dropped whole, not cut short.
        if (have > kUsbIdsFileMaxBytes) {
            *refused = "is larger than " + std::to_string(kUsbIdsFileMaxBytes) + " bytes";
            text.clear();
        }
    }
    ::close(fd);
    return text;
}

// Each turn of the loop consumes a comment, one separator or one entry, so i moves forward every
// time. The result keeps the order of first appearance.
std::vector<UsbId> parseUsbIds(std::string_view text, std::vector<std::string>* bad) {
    std::vector<UsbId> ids;
    std::unordered_set<uint32_t> seen;  // a long list costs no more than its length
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        // An entry also ends at '#', so "1234:4410#spare" gives the pair and the next turn skips
        // the comment. The first character is no separator, so the entry has at least one
        // character.
        size_t end = i;
        while (end < text.size() && std::string_view(", \t\r\n#").find(text[end]) == std::string_view::npos)
            ++end;
        const std::string_view entry = text.substr(i, end - i);
        i = end;
        const size_t colon = entry.find(':');
        UsbId id{};
        // The split is at the first colon; in "1:2:3" the product part "2:3" then fails on its
        // colon and the whole entry is rejected.
        if (colon != std::string_view::npos && parseHex16(entry.substr(0, colon), &id.vendor) &&
            parseHex16(entry.substr(colon + 1), &id.product)) {
            // The key packs both halves, 1234:4410 becoming 0x12344410. A repeated pair is dropped
            // without being reported as bad.
            if (seen.insert(uint32_t(id.vendor) << 16 | id.product).second) ids.push_back(id);
        } else if (bad) {
            bad->emplace_back(entry);
        }
    }
    return ids;
}

// A source decides as soon as it holds any entry, even if all are rejected: a mistyped variable
// gives an empty list, not the file's cards. A source with only blanks and comments passes the
// choice on.
std::vector<UsbId> chooseUsbIds(const UsbIdSources& sources, std::vector<std::string>* bad) {
    for (const std::string* text : {&sources.environment, &sources.file, &sources.builtIn}) {
        std::vector<std::string> rejected;
        std::vector<UsbId> ids = parseUsbIds(*text, &rejected);
        if (bad) bad->insert(bad->end(), rejected.begin(), rejected.end());
        if (!ids.empty() || !rejected.empty()) return ids;
    }
    return {};
}

std::vector<UsbId> cardUsbIds() {
    UsbIdSources sources;
    if (const char* env = std::getenv("DQ4410_USB_IDS")) sources.environment = env;
    std::string refused;
    // The file is opened only when the variable is unset or empty, so otherwise no refusal of it
    // is reported.
    if (sources.environment.empty()) sources.file = readUsbIdsFile(kUsbIdsFile, &refused);
    sources.builtIn = DQ4410_USB_IDS_BUILTIN;
    std::vector<std::string> bad;
    std::vector<UsbId> ids = chooseUsbIds(sources, &bad);
    // These outlive the call and are shared by all threads; the lock covers both the lookup in
    // reported and the printing. The list itself is not cached.
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> hold(lock);
    // The leading line end keeps refusals apart from bad entries in the same set, since
    // parseUsbIds splits at line ends and no entry can contain one.
    if (!refused.empty() && reported.insert("\n" + refused).second) {
        std::fprintf(stderr, "DQ4410: ignoring %s: it %s\n", kUsbIdsFile, refused.c_str());
    }
    for (const std::string& entry : bad) {
        if (reported.insert(entry).second)
            std::fprintf(
                stderr,
                "DQ4410: ignoring USB card ID '%s' (expected vendor:product in hex, e.g. 1234:4410)\n",
                entry.c_str());
    }
    return ids;
}

}  // namespace dq4410::platform
