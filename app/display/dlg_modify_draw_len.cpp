/*
 * Asks for a number of samples and keeps it as an unsigned length: OnOk parses the edit and
 * accepts, while Cancel leaves the length given to the constructor.
 */
#include "display/dlg_modify_draw_len.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <climits>
#include <cstdlib>

#include "res/resource.h"

namespace morvik {

CDlgModifyDrawLen::CDlgModifyDrawLen(uint32_t currentLength, QWidget* parent) : QDialog(parent) {
    setObjectName(QString::number(IDD_AI_DRAW_LEN));
    setWindowTitle(QStringLiteral("显示点数"));
    m_length = currentLength;

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("显示点数"), this), 0, 0);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QString::number(IDC_DRAW_LEN));
    // The cast shows 0xFFFFFFFF as -1, which ParseDisplayLength turns back into 0xFFFFFFFF if the
    // entry is left as it is.
    m_edit->setText(QString::asprintf("%d", static_cast<int>(currentLength)));
    grid->addWidget(m_edit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("<=0原来长度"), this), 1, 1);

    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QString::number(IDOK));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QString::number(IDCANCEL));
    ok->setDefault(true);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    connect(ok, &QPushButton::clicked, this, &CDlgModifyDrawLen::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

uint32_t CDlgModifyDrawLen::ParseDisplayLength(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    // strtoll stops at the first character that does not fit and saturates on overflow: "12abc"
    // gives 12, "abc" gives 0 and thus 0xFFFFFFFF, and a huge entry ends at INT_MAX, which the int
    // cast in the constructor can still show.
    long long v = std::strtoll(bytes.constData(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < 1) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

void CDlgModifyDrawLen::OnOk() {
    m_length = ParseDisplayLength(m_edit->text());
    accept();
}

}  // namespace morvik
