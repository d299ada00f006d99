/*
 * Shows a checkable list of the acquired channels and turns it into a visibility array. The
 * constructor copies the caller's array and makes one item per channel; Toggle changes check marks
 * in groups, and OnOk copies the marks into m_visible, which the caller reads through Visibility.
 * Until OnOk runs, m_visible holds the values passed in, so a cancelled dialog reports no change.
 */
#include "ai/dlg_ai_sel_line.h"

#include <QGridLayout>
#include <QListWidget>
#include <QPushButton>

#include "shell/dialog_keys.h"

namespace morvik {

CDlgAISelLine::CDlgAISelLine(uint32_t firstCh, uint32_t lastCh, const std::array<bool, 16>& visible,
                             QWidget* parent)
    : QDialog(parent), m_visible(visible) {
    setObjectName(QStringLiteral("329"));
    setWindowTitle(QStringLiteral("波形通道显示选择"));

    auto* grid = new QGridLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("1036"));
    // The bound of 16 keeps the index inside the array. The channel number is stored in the item
    // because rows start at 0: with firstCh 4, row 0 is channel 4.
    for (uint32_t ch = firstCh; ch <= lastCh && ch < 16; ++ch) {
        auto* item = new QListWidgetItem(QString::asprintf("CH%u", ch), m_list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(visible[ch] ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, ch);
    }
    grid->addWidget(m_list, 0, 0, 5, 1);

    struct ButtonDef {
        const char* id;
        const char* text;
    };
    const ButtonDef defs[] = {{"1037", "奇数通道"},
                              {"1038", "偶数通道"},
                              {"1039", "所有通道"},
                              {"1030", "确定"},
                              {"1031", "取消"}};
    QPushButton* buttons[5];
    for (int i = 0; i < 5; ++i) {
        buttons[i] = new QPushButton(QString::fromUtf8(defs[i].text), this);
        buttons[i]->setObjectName(QString::fromLatin1(defs[i].id));
        buttons[i]->setAutoDefault(false);
        buttons[i]->setDefault(false);
        grid->addWidget(buttons[i], i, 1);
    }
    connect(buttons[0], &QPushButton::clicked, this, [this] { Toggle(kOdd); });
    connect(buttons[1], &QPushButton::clicked, this, [this] { Toggle(kEven); });
    connect(buttons[2], &QPushButton::clicked, this, [this] { Toggle(kAll); });
    connect(buttons[3], &QPushButton::clicked, this, &CDlgAISelLine::OnOk);
    connect(buttons[4], &QPushButton::clicked, this, &QDialog::reject);
}

// The switches start false, so the first click on a group button unchecks its channels and the
// second checks them. Each switch follows its own button only, not the marks set by hand or by
// another group.
void CDlgAISelLine::Toggle(Group group) {
    const Qt::CheckState state = m_switch[group] ? Qt::Checked : Qt::Unchecked;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        const uint32_t ch = item->data(Qt::UserRole).toUInt();
        const bool member = group == kAll || (group == kOdd ? (ch % 2) == 1 : (ch % 2) == 0);
        if (member) item->setCheckState(state);
    }
    m_switch[group] = !m_switch[group];
}

void CDlgAISelLine::OnOk() {
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        const uint32_t ch = item->data(Qt::UserRole).toUInt();
        if (ch < 16) m_visible[ch] = item->checkState() == Qt::Checked;
    }
    accept();
}

// Keys the helper does not take go on to the normal dialog handling.
void CDlgAISelLine::keyPressEvent(QKeyEvent* event) {
    if (!morvik::SwallowDialogEndKey(event)) QDialog::keyPressEvent(event);
}

}  // namespace morvik
