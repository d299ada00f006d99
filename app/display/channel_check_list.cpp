/*
 * Keeps each item's channel number in its user data, so that group selection and reading back go
 * by channel and not by row or label.
 */
#include "channel_check_list.h"

#include <QListWidget>

#include "wire/card_model.h"

namespace morvik {

namespace {

std::uint32_t ChannelOf(const QListWidgetItem* item) { return item->data(Qt::UserRole).toUInt(); }

}  // namespace

// Constructing the item with the list appends it and gives the list ownership.
void AddChannelItem(QListWidget* list, std::uint32_t ch, bool checked) {
    auto* item = new QListWidgetItem(QStringLiteral("CH%1").arg(ch), list);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setData(Qt::UserRole, ch);
}

void CheckChannelGroup(QListWidget* list, ChannelGroup group, bool checked) {
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const bool odd = ChannelOf(item) % 2 == 1;
        // For Odd the comparison is true == odd, for Even false == odd; so CH3 belongs to Odd and
        // All. Parity comes from the channel, so a list starting at CH3 works alike.
        const bool member = group == ChannelGroup::All || (group == ChannelGroup::Odd) == odd;
        if (member) item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

std::vector<std::pair<std::uint32_t, bool>> ListedChannelChecks(const QListWidget* list) {
    std::vector<std::pair<std::uint32_t, bool>> checks;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        const std::uint32_t ch = ChannelOf(item);
        // Callers use the number as an array index, so channels beyond the card are dropped here.
        if (ch < dq4410::wire::kCard.aiChannels) checks.emplace_back(ch, item->checkState() == Qt::Checked);
    }
    return checks;
}

}  // namespace morvik
