/*
 * Gathers the facts about a card and shows them as JSON or as text. DescribeCard splits the
 * library's description into a map of keys and values, InfoJson joins that map with the fixed
 * figures of the card model, and InfoText prints from the JSON alone. A key renamed in InfoJson
 * must therefore be renamed in InfoText too. A key missing from the map reads as an empty string,
 * which InfoJson turns into null for the optional entries.
 */
#include "card_info.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "args.h"
#include "card.h"
#include "messages.h"
#include "wire/card_model.h"
#include "wire/device_dir.h"

namespace dq4410cli {

namespace {

using nlohmann::json;

// Null means that no holder could be read from the text; InfoText prints it as "free".
json HolderJson(const std::string& text) {
    const auto h = ParseHolder(text);
    if (!h) return nullptr;
    return json{{"pid", h->pid}, {"name", h->name}};
}

unsigned long Number(const CardFacts& f, const std::string& key) {
    // stoul throws on an empty text, which is what a missing key gives, so a figure absent from
    // the description becomes 0.
    try {
        return std::stoul(f.value(key));
    } catch (...) {
        return 0;
    }
}

std::string Volts(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

std::optional<Holder> ParseHolder(const std::string& text) {
    const size_t space = text.find(' ');
    // The first space ends the pid, so "1234 my tool" gives pid 1234 and the name "my tool", and
    // "1234" alone gets the name "?". An empty text, a leading space or a pid that stol cannot
    // read gives nullopt.
    if (text.empty() || space == 0) return std::nullopt;
    Holder h;
    try {
        h.pid = std::stol(text.substr(0, space));
    } catch (...) {
        return std::nullopt;
    }
    h.name = space == std::string::npos ? "?" : text.substr(space + 1);
    return h;
}

std::string CardFacts::value(const std::string& key) const {
    auto it = description.find(key);
    return it == description.end() ? std::string() : it->second;
}

std::string CardFacts::backend() const {
    const std::string b = value("backend");
    return b.empty() ? "-" : b;
}

std::string CardFacts::port() const {
    const std::string usb = value("usb");
    // InfoJson compares with this "-" to write null, so the two must change together.
    return dq4410::wire::isUsbPath(usb) ? dq4410::wire::usbPort(usb) : "-";
}

CardFacts DescribeCard(unsigned index) {
    CardFacts f;
    f.index = index;
    unsigned need = 0;
    // Without a buffer this call only asks for the size; a status other than "too small" skips the
    // loop and goes straight to Check.
    int32_t rc = DQ4410_GetDeviceDescription(index, nullptr, 0, &need);
    std::vector<char> text;
    // The card's holders can change between the two calls, and the text with them.
    for (int attempt = 0; rc == DQ4410_ERR_BUFFER_TOO_SMALL && attempt < 4; ++attempt) {
        // The 64 spare bytes leave room for the text to grow between calls. If four tries are
        // still too small, Check throws that status.
        text.assign(need + 64, '\0');
        rc = DQ4410_GetDeviceDescription(index, text.data(), unsigned(text.size()), &need);
    }
    Check(rc, Format(_("card %u"), index));
    std::istringstream in(std::string(text.data()));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Only the first "=" splits, so "a=b=c" gives the value "b=c". Lines without one are
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) f.description[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

unsigned PhyId(HANDLE handle) {
    unsigned id = 0;
    DQ4410_GetDevicePhyID(handle, &id);
    return id;
}

json HoldersJson(const CardFacts& f) {
    // Starting as an array gives [] rather than null if there are no outputs; an entry's position
    // is its channel number.
    json ao = json::array();
    for (unsigned c = 0; c < dq4410::wire::kCard.aoChannels; ++c)
        ao.push_back(HolderJson(f.value("ao" + std::to_string(c))));
    return json{{"ai", HolderJson(f.value("ai"))}, {"ao", ao}};
}

json InfoJson(const CardFacts& f, std::optional<unsigned> phyId) {
    const dq4410::wire::CardModel& card = dq4410::wire::kCard;
    json ranges = json::array();
    for (const dq4410::wire::AIRange& r : card.aiRanges)
        ranges.push_back({{"code", r.code},
                          {"label", AiRangeLabel(r.code)},
                          {"min_volts", r.lower},
                          {"max_volts", r.upper}});
    json perCount = json::array();
    // Starts at 1 because n divides the total: 4 channels share 250 000 samples/s, 62 500 each.
    for (unsigned n = 1; n <= card.aiChannels; ++n)
        perCount.push_back({{"channels", n}, {"max_rate_per_channel", card.maxAggregateRate / n}});
    json aoRanges = json::array();
    // An output range's code is its position in the model's table, while input ranges carry their
    // own code, so reordering the output table changes the codes.
    for (unsigned r = 0; r < card.aoRanges.size(); ++r)
        aoRanges.push_back({{"code", r},
                            {"min_volts", card.aoRanges[r].lower},
                            {"max_volts", card.aoRanges[r].upper}});
    json aoHolders = json::array();
    for (unsigned c = 0; c < card.aoChannels; ++c)
        aoHolders.push_back(HolderJson(f.value("ao" + std::to_string(c))));
    const std::string usb = f.value("usb");
    const std::string node = f.value("node");
    // nlohmann::json makes an object of a braced list only if each entry is a pair that starts
    // with a string; a single entry of another shape would turn the whole list into an array.
    return json{
        {"index", f.index},
        {"model", card.model},
        {"backend", f.backend()},
        {"usb_path", usb.empty() ? json(nullptr) : json(usb)},
        {"port", f.port() == "-" ? json(nullptr) : json(f.port())},
        {"served", f.value("served") == "yes"},
        {"node", node.empty() ? json(nullptr) : json(node)},
        {"host", f.value("host").empty() ? json(nullptr) : json(f.value("host"))},
        {"identity", f.value("identity")},
        {"phy_id", phyId ? json(*phyId) : json(nullptr)},
        {"ai",
         {{"channels", card.aiChannels},
          {"code_bits", card.aiCodeBits},
          {"ranges", ranges},
          {"terminals", {"se", "diff"}},
          {"base_clock_hz", card.baseClock},
          {"max_aggregate_rate", card.maxAggregateRate},
          {"max_rate", perCount},
          {"fifo_samples", Number(f, "fifo_samples")},
          {"host_buffer_samples", Number(f, "host_buffer_samples")},
          {"holder", HolderJson(f.value("ai"))}}},
        {"ao",
         {{"channels", card.aoChannels},
          {"code_bits", card.aoCodeBits},
          {"ranges", aoRanges},
          {"paced_limit", Number(f, "paced_ao_limit")},
          {"holders", aoHolders}}},
        {"dio", {{"inputs", card.digitalInputs}, {"outputs", card.digitalOutputs}}},
    };
}

// j must hold the keys InfoJson writes, because operator[] on a const json does not add a missing
// one and its use is then undefined. get throws on a wrong type, so entries that may be null go
// through text, holder or an is_null test.
std::string InfoText(const json& j) {
    std::ostringstream out;
    auto holder = [](const json& h) {
        return h.is_null() ? std::string("free")
                           : "held by " + h["name"].get<std::string>() + " (pid " +
                                 std::to_string(h["pid"].get<long>()) + ")";
    };
    auto text = [](const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
    out << "card " << j["index"].get<unsigned>() << ": " << j["model"].get<std::string>() << "\n";
    out << "  backend:      " << j["backend"].get<std::string>()
        << (j["served"].get<bool>() ? " (served by the card service)" : "") << "\n";
    out << "  usb path:     " << text(j["usb_path"]) << "\n";
    out << "  node:         " << text(j["node"]) << "\n";
    if (!j["host"].is_null()) out << "  host:         " << text(j["host"]) << " (dq4410 remote)\n";
    out << "  identity:     " << j["identity"].get<std::string>() << "\n";
    out << "  phy id:       "
        << (j["phy_id"].is_null() ? std::string("-") : std::to_string(j["phy_id"].get<unsigned>())) << "\n";
    const json& ai = j["ai"];
    out << "  analog in:    " << ai["channels"].get<unsigned>() << " channels, "
        << ai["code_bits"].get<unsigned>() << "-bit codes, single-ended or differential; "
        << holder(ai["holder"]) << "\n";
    out << "    ranges:     ";
    bool first = true;
    for (const json& r : ai["ranges"]) {
        out << (first ? "" : ", ") << r["code"].get<unsigned>() << " = "
            << Volts(r["min_volts"].get<double>()) << ".." << Volts(r["max_volts"].get<double>()) << " V";
        first = false;
    }
    out << "\n    max rate:   " << GroupDigits(ai["max_aggregate_rate"].get<double>())
        << " samples/s in all; per channel:";
    for (const json& r : ai["max_rate"])
        out << " " << r["channels"].get<unsigned>() << "ch "
            << GroupDigits(r["max_rate_per_channel"].get<double>());
    out << "\n    fifo:       " << GroupDigits(double(ai["fifo_samples"].get<unsigned long>()))
        << " samples";
    // 0 also stands for a figure missing from the description (see Number), and the part is left
    // out then.
    if (ai["host_buffer_samples"].get<unsigned long>() > 0)
        out << " (+ " << GroupDigits(double(ai["host_buffer_samples"].get<unsigned long>()))
            << " in the card service)";
    const json& ao = j["ao"];
    out << "\n  analog out:   " << ao["channels"].get<unsigned>() << " channels, "
        << ao["code_bits"].get<unsigned>() << "-bit codes; paced output up to "
        << GroupDigits(double(ao["paced_limit"].get<unsigned long>())) << " samples/s in all\n";
    out << "    ranges:     ";
    first = true;
    for (const json& r : ao["ranges"]) {
        out << (first ? "" : ", ") << r["code"].get<unsigned>() << " = "
            << Volts(r["min_volts"].get<double>()) << ".." << Volts(r["max_volts"].get<double>()) << " V";
        first = false;
    }
    out << "\n";
    // The position in the array names the output, since InfoJson fills it in channel order.
    for (size_t c = 0; c < ao["holders"].size(); ++c)
        out << "    ao" << c << ":        " << holder(ao["holders"][c]) << "\n";
    out << "  digital:      " << j["dio"]["inputs"].get<unsigned>() << " inputs, "
        << j["dio"]["outputs"].get<unsigned>() << " outputs\n";
    return out.str();
}

}  // namespace dq4410cli
