/*
 * Turns a channel list given as text into three linked views: the span the card scans, the chosen
 * channels in the order given, and each one's offset within a scan of that span. ParseChannelList
 * builds them together, and the other functions rely on chosen and position running in parallel.
 * PickChannels then uses the offsets to cut the chosen channels out of interleaved scans.
 */
#include "channel_list.h"

#include <algorithm>

#include "card.h"
#include "messages.h"
#include "wire/card_model.h"

namespace dq4410cli {

bool ChannelList::whole() const {
    for (unsigned i = 0; i < chosen.size(); ++i)
        if (position[i] != i) return false;
    return chosen.size() == span.count();
}

// An offset into a scan of the span, not an index into chosen: for "8,2-3" channel 8 gives 6. The
// option name only serves the error message.
unsigned ChannelList::PositionOf(unsigned channel, const char* option) const {
    for (unsigned i = 0; i < chosen.size(); ++i)
        if (chosen[i] == channel) return position[i];
    throw UsageError(Format(_("%s: channel %u is not among the acquired channels (-c)"), option, channel));
}

ChannelList ParseChannelList(const std::string& text) {
    ChannelList list;
    if (text.find(',') == std::string::npos) {
        // One channel or one span: said as before.
        list.span = ParseChannels(text);
        for (unsigned c = list.span.first; c <= list.span.last; ++c) {
            list.chosen.push_back(c);
            list.position.push_back(c - list.span.first);
        }
        return list;
    }
    // Items may come in any order, so the span is known only once all are read; positions have to
    // wait until then.
    size_t at = 0;
    bool seen[dq4410::wire::kCard.aiChannels] = {};
    while (true) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at,
                                             comma == std::string::npos ? std::string::npos : comma - at);
        bool ok = !item.empty();
        ChannelSpan part;
        if (ok) {
            // The item's own error is dropped so that the message below can quote the whole list.
            // An empty item, as in "3," or "0,,2", ends there too.
            try {
                part = ParseChannels(item);
            } catch (const UsageError&) {
                ok = false;
            }
        }
        if (ok)
            for (unsigned c = part.first; c <= part.last; ++c) {
                if (seen[c])
                    throw UsageError(Format(_("channels '%s': channel %u is given twice"), text.c_str(),
                                            c));
                seen[c] = true;
                list.chosen.push_back(c);
            }
        if (!ok)
            throw UsageError(
                Format(_("channels '%s': give channels 0..15 as one (3), a span (0-3) or a list "
                         "(0,3,7 or 0-3,8)"),
                       text.c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // chosen can't be empty here, since each pass either adds channels or throws. For "8,2-3" the
    // span becomes 2-8 and the positions 6, 0, 1.
    list.span.first = *std::min_element(list.chosen.begin(), list.chosen.end());
    list.span.last = *std::max_element(list.chosen.begin(), list.chosen.end());
    for (unsigned c : list.chosen) list.position.push_back(c - list.span.first);
    return list;
}

// codes must hold scans times the span's count. With "8,2-3" (n = 7, k = 3), out[3], the first
// value of scan 1, comes from codes[7 + 6].
std::vector<uint32_t> PickChannels(const ChannelList& list, const uint32_t* codes, uint64_t scans) {
    const unsigned n = list.span.count(), k = list.count();
    std::vector<uint32_t> out(size_t(scans) * k);
    for (uint64_t s = 0; s < scans; ++s)
        for (unsigned i = 0; i < k; ++i) out[s * k + i] = codes[s * n + list.position[i]];
    return out;
}

}  // namespace dq4410cli
