/*
 * Lets the user pick which recorded channels are drawn, working on its own copy of the check
 * array. The constructor lays out the controls and wires the buttons, while the list is filled on
 * the first show. The group buttons change list items alone; OK copies the item states back into
 * the array before accepting, so after a cancel Checks() still answers what was passed in.
 */
#include "dlg_ai_replay_sel_line.h"

#include <QListWidget>
#include <QPushButton>

#include "res/message_box.h"
#include "res/resource.h"
#include "replay_font.h"
#include "shell/dialog_keys.h"
#include "shell/dialog_units.h"

namespace morvik {

namespace {

QPushButton* MakeButton(QWidget* parent, const char* text, int id, const morvik::DialogUnits& du, int x,
                        int y, int w, int h) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::number(id));
    // QDialog makes its push buttons auto-default, so Enter would click one of them; both
    // properties are turned off to prevent that.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setGeometry(du.Rect(x, y, w, h));
    return b;
}

}  // namespace

CDlgAIReplaySelLine::CDlgAIReplaySelLine(uint32_t first, uint32_t last,
                                         const std::array<int32_t, dq4410::wire::kCard.aiChannels>& checks,
                                         QWidget* parent)
    : QDialog(parent), m_first(first), m_last(last), m_checks(checks) {
    setObjectName(QString::number(IDD_AI_SEL_LINE));
    setWindowTitle(QStringLiteral("波形通道显示选择"));
    setFont(ReplayDialogFont());
    const morvik::DialogUnits du(font());
    setFixedSize(du.X(227), du.Y(152));

    m_list = new QListWidget(this);
    m_list->setObjectName(QString::number(IDC_SEL_LINE_LIST));
    // A multi-column list box: items run down a column, then into the next.
    m_list->setFlow(QListView::TopToBottom);
    m_list->setWrapping(true);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setGeometry(du.Rect(7, 7, 213, 80));

    auto* odd = MakeButton(this, "奇数通道", IDC_SEL_LINE_ODD, du, 21, 91, 50, 14);
    auto* even = MakeButton(this, "偶数通道", IDC_SEL_LINE_EVEN, du, 75, 91, 50, 14);
    auto* all = MakeButton(this, "所有通道", IDC_SEL_LINE_ALL, du, 135, 91, 50, 14);
    auto* ok = MakeButton(this, "确定", IDC_SEL_LINE_OK, du, 34, 111, 50, 17);
    auto* cancel = MakeButton(this, "取消", IDC_SEL_LINE_CANCEL, du, 122, 111, 50, 17);
    connect(odd, &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::Odd); });
    connect(even, &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::Even); });
    connect(all, &QPushButton::clicked, this, [this] { Toggle(ChannelGroup::All); });
    connect(ok, &QPushButton::clicked, this, &CDlgAIReplaySelLine::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CDlgAIReplaySelLine::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog hidden and shown again gets another show event; the flag keeps the user's checks
    // from being overwritten by a second fill.
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
}

void CDlgAIReplaySelLine::OnInitDialog() {
    m_list->clear();
    // Both ends index m_checks, so they are tested before the loop. Channels 2 to 5 give four
    // items; an end outside the card's range gives the message and an empty list.
    if (m_first < dq4410::wire::kCard.aiChannels && m_last < dq4410::wire::kCard.aiChannels) {
        for (uint32_t ch = m_first; ch <= m_last; ++ch) AddChannelItem(m_list, ch, m_checks[ch] != 0);
        m_toggle[0] = m_toggle[1] = m_toggle[2] = false;
    } else {
        morvik::AfxMessageBox(QStringLiteral("通道设置有问题!!"));
    }
}

void CDlgAIReplaySelLine::Toggle(ChannelGroup group) {
    // The reference lets the inversion below reach the stored flag. Flags start false, so a
    // button's first click unchecks its group and the second checks it.
    bool& on = m_toggle[static_cast<int>(group)];
    CheckChannelGroup(m_list, group, on);
    on = !on;
}

void CDlgAIReplaySelLine::OnOk() {
    // Entries of channels that are not listed keep the values they came with.
    for (const auto& [ch, checked] : ListedChannelChecks(m_list)) m_checks[ch] = checked ? 1 : 0;
    accept();
}

void CDlgAIReplaySelLine::keyPressEvent(QKeyEvent* event) {
    if (!morvik::SwallowDialogEndKey(event)) QDialog::keyPressEvent(event);
}

}  // namespace morvik
