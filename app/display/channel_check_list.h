// The check list of the channel-selection dialogs (329) of the AI window and
// the replay window: one checkable item "CH<n>" per channel, carrying its
// channel number, and the three group buttons' work on it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class QListWidget;

namespace morvik {

enum class ChannelGroup { Odd, Even, All };

void AddChannelItem(QListWidget* list, std::uint32_t ch, bool checked);

// Gives every listed channel of the group that check state.
void CheckChannelGroup(QListWidget* list, ChannelGroup group, bool checked);

// The listed channels that the card has, with their check states, in list
// order.
std::vector<std::pair<std::uint32_t, bool>> ListedChannelChecks(const QListWidget* list);

}  // namespace morvik
