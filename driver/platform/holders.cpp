// Who holds a card's claims, asked without taking any: the process whose
// lock is on a named object's file (the kernel's table of locks names it),
// or the card service that serves the card.
#define _FILE_OFFSET_BITS 64

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "userinc/named_lock.h"
#include "wire/control.h"
#include "wire/device_dir.h"

namespace dq4410::platform {

namespace {

// Texts that come from other programs reach callers without control
// characters (a line break stays where `keepLines` says).
std::string printable(std::string text, bool keepLines) {
    for (char& c : text) {
        if (keepLines && c == '\n') continue;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
}

std::string processName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return "?";
    return printable(name, false);
}

}  // namespace

std::string namedObjectHolder(const std::string& name) {
    const std::string file = lockDirectory() + "/" + named_lock::fileName(name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2f:5678 0 EOF"; lines of processes
    // waiting for a lock carry "->" and hold nothing.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
        if (kind != "FLOCK" || where != device) continue;
        char* end = nullptr;
        const long p = std::strtol(pid.c_str(), &end, 10);
        if (end == pid.c_str() || *end || p <= 0) continue;
        return std::to_string(p) + " " + processName(p);
    }
    return {};
}

std::string servedHolders(const std::string& node) {
    std::string dir;
    unsigned number = 0;
    if (!wire::splitCardNodePath(node, &dir, &number)) return {};
    namespace control = wire::control;
    uint32_t code = 1;
    std::string text;
    // A service that does not answer within two seconds holds nobody up.
    if (control::ask(dir, {"holders", std::to_string(number)}, &code, &text, 2000, 64 * 1024) !=
            control::AskResult::Answered ||
        code != 0)
        return {};
    return printable(text, true);
}

}  // namespace dq4410::platform
