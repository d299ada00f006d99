// "波形通道显示选择": which acquired channels the waveform control draws.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

#include "display/channel_check_list.h"
#include "wire/card_model.h"

class QListWidget;

namespace morvik {

class CDlgAISelLine : public QDialog {
    Q_OBJECT
public:
    // Lists channels firstCh..lastCh, each checked when visible[ch] is set.
    CDlgAISelLine(uint32_t firstCh, uint32_t lastCh,
                  const std::array<bool, dq4410::wire::kCard.aiChannels>& visible,
                  QWidget* parent = nullptr);

    // After OK: the visibility of every channel; listed channels carry their
    // item's check state, the others are unchanged.
    const std::array<bool, dq4410::wire::kCard.aiChannels>& Visibility() const { return m_visible; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Toggle(ChannelGroup group);
    void OnOk();

    QListWidget* m_list = nullptr;
    std::array<bool, dq4410::wire::kCard.aiChannels> m_visible{};
    // Each group button sets its items to its switch, then flips the switch.
    bool m_switch[3] = {false, false, false};
};

}  // namespace morvik
