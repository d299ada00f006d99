/*
 * Lets the user tick the channels to draw, working on a private copy of the 16 flags it is given.
 * The list is filled on first show, the group buttons change just the ticks in it, and OK copies
 * those ticks back into the flags before accepting. After Cancel the copy still holds the values
 * passed in.
 */
#include "dlg_ai_replay_sel_line.h"

#include <QListWidget>
#include <QPushButton>

#include "res/message_box.h"
#include "replay_font.h"
#include "shell/dialog_keys.h"
#include "shell/dialog_units.h"

namespace morvik {

namespace {

QPushButton* MakeButton(QWidget* parent, const char* text, int id, const morvik::DialogUnits& du, int x,
                        int y, int w, int h) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::number(id));
    // QDialog makes its push buttons auto-default, so without this Enter could press whichever one
    // has the focus.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setGeometry(du.Rect(x, y, w, h));
    return b;
}

}  // namespace

CDlgAIReplaySelLine::CDlgAIReplaySelLine(uint32_t first, uint32_t last,
                                         const std::array<int32_t, 16>& checks, QWidget* parent)
    : QDialog(parent), m_first(first), m_last(last), m_checks(checks) {
    setObjectName(QStringLiteral("329"));
    setWindowTitle(QStringLiteral("波形通道显示选择"));
    setFont(ReplayDialogFont());
    // The units are measured from the dialog's font, so setFont has to come first or every
    // position below would be scaled for another face.
    const morvik::DialogUnits du(font());
    setFixedSize(du.X(227), du.Y(152));

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("1036"));
    // A multi-column list box: items run down a column, then into the next.
    m_list->setFlow(QListView::TopToBottom);
    m_list->setWrapping(true);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setGeometry(du.Rect(7, 7, 213, 80));

    auto* odd = MakeButton(this, "奇数通道", 1037, du, 21, 91, 50, 14);
    auto* even = MakeButton(this, "偶数通道", 1038, du, 75, 91, 50, 14);
    auto* all = MakeButton(this, "所有通道", 1039, du, 135, 91, 50, 14);
    auto* ok = MakeButton(this, "确定", 1030, du, 34, 111, 50, 17);
    auto* cancel = MakeButton(this, "取消", 1031, du, 122, 111, 50, 17);
    connect(odd, &QPushButton::clicked, this, [this] { Toggle(kOdd); });
    connect(even, &QPushButton::clicked, this, [this] { Toggle(kEven); });
    connect(all, &QPushButton::clicked, this, [this] { Toggle(kAll); });
    connect(ok, &QPushButton::clicked, this, &CDlgAIReplaySelLine::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CDlgAIReplaySelLine::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show event arrives each time the dialog is shown again; refilling the list then would
    // discard the user's ticks.
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
}

void CDlgAIReplaySelLine::OnInitDialog() {
    m_list->clear();
    // Both bounds index the 16 flags, so 15 is the highest allowed. On refusal the list stays
    // empty, and OK then leaves all flags unchanged.
    if (m_first <= 15 && m_last <= 15) {
        for (uint32_t ch = m_first; ch <= m_last; ++ch) {
            auto* item = new QListWidgetItem(QStringLiteral("CH%1").arg(ch), m_list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            item->setCheckState(m_checks[ch] ? Qt::Checked : Qt::Unchecked);
            // The row is not the channel number: with a first channel of 4, row 0 is CH4. Toggle
            // and OnOk therefore read the number from here.
            item->setData(Qt::UserRole, ch);
        }
        m_toggle[kOdd] = m_toggle[kEven] = m_toggle[kAll] = false;
    } else {
        morvik::AfxMessageBox(QStringLiteral("通道设置有问题!!"));
    }
}

void CDlgAIReplaySelLine::Toggle(Group group) {
    // The flags start false, so a group's first click clears its ticks and the second sets them,
    // whatever the ticks were before.
    const Qt::CheckState state = m_toggle[group] ? Qt::Checked : Qt::Unchecked;
    for (int k = 0; k < m_list->count(); ++k) {
        QListWidgetItem* item = m_list->item(k);
        const uint32_t ch = item->data(Qt::UserRole).toUInt();
        // Parity is that of the channel number, not the row. For kEven the left comparison is
        // false, so channel 6 matches and channel 7 does not.
        if (group == kAll || (group == kOdd) == (ch % 2 == 1)) item->setCheckState(state);
    }
    m_toggle[group] = !m_toggle[group];
}

void CDlgAIReplaySelLine::OnOk() {
    for (int k = 0; k < m_list->count(); ++k) {
        QListWidgetItem* item = m_list->item(k);
        const uint32_t ch = item->data(Qt::UserRole).toUInt();
        // Channels outside the list keep the value they came in with.
        if (ch < 16) m_checks[ch] = item->checkState() == Qt::Checked ? 1 : 0;
    }
    accept();
}

void CDlgAIReplaySelLine::keyPressEvent(QKeyEvent* event) {
    // QDialog's own handler rejects on Escape and clicks a default button on Enter, so a swallowed
    // key must not reach it.
    if (!morvik::SwallowDialogEndKey(event)) QDialog::keyPressEvent(event);
}

}  // namespace morvik
