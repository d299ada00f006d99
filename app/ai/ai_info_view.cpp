#include "ai/ai_info_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "ai/ai_digit_wave_view.h"
#include "ai/ai_frame.h"
#include "ai/gui_values.h"
#include "ai/measure_text.h"
#include "drawwave.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

struct FieldDef {
    int id;
    const char* label;
};

constexpr FieldDef kFields[] = {
    {IDC_INFO_VPP, "VPP"}, {IDC_INFO_VMAX, "Vmax"}, {IDC_INFO_VMIN, "Vmin"},   {IDC_INFO_X0, "X0"},
    {IDC_INFO_X1, "X1"},   {IDC_INFO_DX, "△X"},     {IDC_INFO_INV_DX, "1/△X"}, {IDC_INFO_Y0, "Y0"},
    {IDC_INFO_Y1, "Y1"},   {IDC_INFO_DY, "△Y"},
};

}  // namespace

CAIInfoView::CAIInfoView(CAIFrame* frame, QWidget* parent) : QWidget(parent), m_pFrame(frame) {
    setObjectName(QString::number(IDD_AI_INFO_FORM));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    row->addWidget(new QLabel(QStringLiteral("通道"), this));
    m_cbChannel = new QComboBox(this);
    m_cbChannel->setObjectName(QString::number(IDC_INFO_CHANNEL));
    m_cbChannel->setMinimumContentsLength(3);
    row->addWidget(m_cbChannel);
    for (const FieldDef& f : kFields) {
        row->addWidget(new QLabel(QString::fromUtf8(f.label), this));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(f.id));
        edit->setReadOnly(true);
        edit->setMinimumWidth(40);
        row->addWidget(edit, 1);
    }
    m_pTimer = new QTimer(this);
    m_pTimer->setObjectName(QString::number(IDT_INFO_REFRESH));
    m_pTimer->setInterval(kInfoRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CAIInfoView::OnTimer);
}

CAIInfoView::~CAIInfoView() {
    if (!m_bInitialised) return;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
        WriteGuiInt(*app->Profile(), kKeyWaveSelIndex, ShownChannel());
}

QLineEdit* CAIInfoView::Field(int id) const {
    return findChild<QLineEdit*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

int CAIInfoView::ShownChannel() const {
    if (m_cbChannel->currentIndex() < 0) return 0;
    return m_cbChannel->currentText().toInt();
}

void CAIInfoView::FillChannelList(int selectNumber) {
    CMorvikApp* app = AfxGetApp();
    m_cbChannel->clear();
    if (!app) return;
    const AcquisitionSettings& s = app->settings;
    for (uint32_t ch = s.FirstCh; ch <= s.LastCh && ch < 16; ++ch)
        m_cbChannel->addItem(QString::asprintf("%u", ch));
    m_cbChannel->setCurrentIndex(m_cbChannel->findText(QString::number(selectNumber)));
}

void CAIInfoView::OnInitialUpdate() {
    int stored = 0;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
        stored = ReadGuiInt(*app->Profile(), kKeyWaveSelIndex, 0);
    m_bInitialised = true;
    FillChannelList(stored);
    m_pTimer->start();
    OnSettingsChanged();
}

qintptr CAIInfoView::WindowProc(int message, qintptr, qintptr) {
    if (message == WM_SETTINGS_CHANGED) OnSettingsChanged();
    return 0;
}

void CAIInfoView::OnSettingsChanged() { FillChannelList(ShownChannel()); }

void CAIInfoView::OnTimer() {
    CAIDigitWaveView* view = m_pFrame->DisplayView();
    CDrawWave* wave = view ? view->WaveCtrl() : nullptr;
    CMorvikApp* app = AfxGetApp();
    if (!wave || !app || wave->GetDisplayLength() <= 2) return;

    double pp = 0, vmax = 0, vmin = 0;
    if (wave->GetChannelStats(ShownChannel(), &pp, &vmax, &vmin)) {
        Field(IDC_INFO_VPP)->setText(QString::asprintf("%.3f", pp));
        Field(IDC_INFO_VMAX)->setText(QString::asprintf("%.3f", vmax));
        Field(IDC_INFO_VMIN)->setText(QString::asprintf("%.3f", vmin));
    }
    const WaveReadouts& r = wave->Readouts();
    const CursorTexts t = ComputeCursorTexts(r.cursorX0, r.cursorX1, r.cursorY0, r.cursorY1, r.pointsInView,
                                             r.shownMax, r.shownMin, app->settings.Rate);
    Field(IDC_INFO_X0)->setText(t.x0);
    Field(IDC_INFO_X1)->setText(t.x1);
    Field(IDC_INFO_DX)->setText(t.deltaX);
    Field(IDC_INFO_INV_DX)->setText(t.inverseDeltaX);
    Field(IDC_INFO_Y0)->setText(t.y0);
    Field(IDC_INFO_Y1)->setText(t.y1);
    Field(IDC_INFO_DY)->setText(t.deltaY);
}

}  // namespace morvik
