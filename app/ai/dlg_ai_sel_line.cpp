/*
 * Shows a check list of the acquired channels and hands back a visibility array. The dialog works
 * on its own copy of the caller's array: the group buttons change only the list items, OnOk copies
 * their states into the array, and the caller reads it through Visibility.
 */
#include "ai/dlg_ai_sel_line.h"

#include <QGridLayout>
#include <QListWidget>
#include <QPushButton>

#include "res/resource.h"
#include "shell/dialog_keys.h"

namespace morvik {

CDlgAISelLine::CDlgAISelLine(uint32_t firstCh, uint32_t lastCh,
                             const std::array<bool, dq4410::wire::kCard.aiChannels>& visible,
                             QWidget* parent)
    : QDialog(parent), m_visible(visible) {
    setObjectName(QString::number(IDD_AI_SEL_LINE));
    setWindowTitle(QStringLiteral("波形通道显示选择"));

    auto* grid = new QGridLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QString::number(IDC_SEL_LINE_LIST));
    // The second bound keeps the index inside the visibility array and also ends the loop for a
    // huge lastCh. With firstCh above lastCh the list stays empty.
    for (uint32_t ch = firstCh; ch <= lastCh && ch < dq4410::wire::kCard.aiChannels; ++ch)
        AddChannelItem(m_list, ch, visible[ch]);
    grid->addWidget(m_list, 0, 0, 5, 1);

    struct ButtonDef {
        int id;
        const char* text;
    };
    // The position in this table is also the grid row and the index used by the connects below, so
    // reordering it means changing those too.
    const ButtonDef defs[] = {{IDC_SEL_LINE_ODD, "奇数通道"},
                              {IDC_SEL_LINE_EVEN, "偶数通道"},
                              {IDC_SEL_LINE_ALL, "所有通道"},
                              {IDC_SEL_LINE_OK, "确定"},
                              {IDC_SEL_LINE_CANCEL, "取消"}};
    QPushButton* buttons[5];
    for (int i = 0; i < 5; ++i) {
        buttons[i] = new QPushButton(QString::fromUtf8(defs[i].text), this);
        buttons[i]->setObjectName(QString::number(defs[i].id));
        buttons[i]->setAutoDefault(false);
        buttons[i]->setDefault(false);
        grid->addWidget(buttons[i], i, 1);
    }
    connect(buttons[0], &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::Odd); });
    connect(buttons[1], &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::Even); });
    connect(buttons[2], &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::All); });
    connect(buttons[3], &QPushButton::clicked, this, &CDlgAISelLine::OnOk);
    connect(buttons[4], &QPushButton::clicked, this, &QDialog::reject);
}

// The switches start false, so the first press unchecks the group and the second checks it. They
// follow presses, not the items: after Odd once and All twice, everything is checked, and the next
// Odd press checks again with no visible change. The enum value is the index, so a new group needs
// a larger m_switch.
void CDlgAISelLine::Toggle(ChannelGroup group) {
    bool& on = m_switch[static_cast<int>(group)];
    CheckChannelGroup(m_list, group, on);
    on = !on;
}

// Channels not in the list keep the visibility passed to the constructor.
void CDlgAISelLine::OnOk() {
    for (const auto& [ch, checked] : ListedChannelChecks(m_list)) m_visible[ch] = checked;
    accept();
}

void CDlgAISelLine::keyPressEvent(QKeyEvent* event) {
    if (!morvik::SwallowDialogEndKey(event)) QDialog::keyPressEvent(event);
}

}  // namespace morvik
