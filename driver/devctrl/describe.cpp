#include "devctrl/describe.h"

#include <sstream>
#include <vector>

#include "wire/fifo_watch.h"
#include "ao_ctrl/aochan.h"
#include "ao_ctrl/paced.h"
#include "dq4410.h"
#include "platform/platform.h"
#include "wire/framing.h"

namespace dq4410 {

namespace {

// The claims' names, as ClaimName makes them for an open record.
std::string claimName(const std::string& what, const std::string& identity) {
    return "DQ4410_" + what + "_" + identity;
}

// The holder the card service names for `key` ("ai", "ao2") in its
// "KEY PID NAME" lines, or empty.
std::string servedHolder(const std::string& lines, const std::string& key) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

int32_t DescribeCard(unsigned nIndex, std::string* text) {
    const std::vector<std::string> paths = platform::enumerateDevices();
    if (nIndex >= paths.size()) return DQ4410_ERR_NO_DEVICE;
    const std::string& path = paths[nIndex];
    const platform::DeviceFacts facts = platform::deviceFacts(path);
    const std::string identity = platform::cardIdentity(path);
    std::ostringstream out;
    out << "backend=" << facts.backend << "\n";
    if (!facts.usbPath.empty()) out << "usb=" << facts.usbPath << "\n";
    out << "served=" << (facts.served ? "yes" : "no") << "\n";
    if (!facts.node.empty()) out << "node=" << facts.node << "\n";
    if (!facts.host.empty()) out << "host=" << facts.host << "\n";
    out << "identity=" << identity << "\n";
    out << "fifo_samples=" << CFifoWatch::FifoSamples() << "\n";
    out << "host_buffer_samples=" << (facts.served ? wire::kServiceBufferBytes / 2 : 0) << "\n";
    out << "paced_ao_limit=" << PacedLimit(platform::transportOf(facts)) << "\n";
    // The card service knows who holds a served card; claims this library
    // made (every card) are lock files whose holder the kernel names.
    const std::string served = facts.served ? platform::servedHolders(facts.node) : std::string();
    auto holder = [&](const std::string& key, const std::string& what) {
        std::string who = servedHolder(served, key);
        if (who.empty()) who = platform::namedObjectHolder(claimName(what, identity));
        out << key << "=" << who << "\n";
    };
    holder("ai", "AI");
    for (unsigned c = 0; c < kAOChannels; ++c)
        holder("ao" + std::to_string(c), "AO_Chan" + std::to_string(c));
    *text = out.str();
    return DQ4410_OK;
}

}  // namespace dq4410
