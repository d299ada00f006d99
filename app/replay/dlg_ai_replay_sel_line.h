// "波形通道显示选择" of the replay window: which recorded channels the
// waveform control draws.
#pragma once

#include <array>
#include <cstdint>

#include <QDialog>

#include "display/channel_check_list.h"
#include "wire/card_model.h"

class QListWidget;

namespace morvik {

class CDlgAIReplaySelLine : public QDialog {
    Q_OBJECT
public:
    // first, last: the recorded channels; checks: one entry per channel
    // number of the card (entries first..last start the items' check states).
    CDlgAIReplaySelLine(uint32_t first, uint32_t last,
                        const std::array<int32_t, dq4410::wire::kCard.aiChannels>& checks,
                        QWidget* parent = nullptr);

    // After OK: entries of the listed channels hold their items' checks.
    const std::array<int32_t, dq4410::wire::kCard.aiChannels>& Checks() const { return m_checks; }

    QListWidget* List() const { return m_list; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    void Toggle(ChannelGroup group);
    void OnOk();

    QListWidget* m_list = nullptr;
    uint32_t m_first;
    uint32_t m_last;
    std::array<int32_t, dq4410::wire::kCard.aiChannels> m_checks;
    bool m_initialised = false;
    // Each group button sets its items to its flag, then inverts the flag.
    bool m_toggle[3] = {false, false, false};
};

}  // namespace morvik
