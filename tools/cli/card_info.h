// What `dq4410 list` and `dq4410 info` tell of a card: how it is reached
// and who holds it (the library's DQ4410_GetDeviceDescription), its physical
// identifier (DQ4410_GetDevicePhyID), and what every DQ4410 card is (its
// ranges, rates, channels: wire/protocol.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dq4410.h"

namespace dq4410cli {

// A claim's holder as the library names it: "PID NAME".
struct Holder {
    long pid = 0;
    std::string name;
};
std::optional<Holder> ParseHolder(const std::string& text);

struct CardFacts {
    unsigned index = 0;
    // The description's keys (backend, usb, served, node, host, identity,
    // fifo_samples, host_buffer_samples, paced_ao_limit, ai, ao0..ao3);
    // empty when the library could not describe the card.
    std::map<std::string, std::string> description;
    std::string value(const std::string& key) const;
    std::string backend() const;  // "usb", "sim" or "-"
    std::string port() const;     // a USB card's "1-2.3", else "-"
};

// DQ4410_GetDeviceDescription of card `index`, parsed. Throws LibraryError.
CardFacts DescribeCard(unsigned index);

// The physical identifier the library gives an open card. It fills it only
// when it has one; like Morvik, whose title reads "Phy:0" then, the value
// starts at 0.
unsigned PhyId(HANDLE handle);

// {"ai": HOLDER, "ao": [HOLDER x 4]}, each {"pid", "name"} or null.
nlohmann::json HoldersJson(const CardFacts& facts);

// `dq4410 info --json` of a card (its handle open for the physical ID).
nlohmann::json InfoJson(const CardFacts& facts, std::optional<unsigned> phyId);
// The same as lines for a person.
std::string InfoText(const nlohmann::json& info);

}  // namespace dq4410cli
