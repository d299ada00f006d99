/*
 * Builds a row with a channel list and read-only fields, and a timer rewrites those fields from
 * the display view's waveform control. The channel list is rebuilt from the application's settings
 * at start-up and on WM_SETTINGS_CHANGED, and its selection decides whose amplitude statistics are
 * shown. The cursor readings come from the control's readouts, turned into text with the sample
 * rate of the run that supplied the data. The selected channel is read from the profile in
 * OnInitialUpdate and written back by the destructor.
 */
#include "ai/ai_info_view.h"

#include "scope_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTimer>

#include "ai/ai_digit_wave_view.h"
#include "ai/ai_frame.h"
#include "ai/gui_values.h"
#include "display/measure_text.h"
#include "drawwave.h"
#include "shell/morvik_app.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

struct FieldDef {
    int id;
    const char* label;
    const char* widest;  // the widest reading the field shows in use
};

// The order here is the order of the fields in the row. An id serves as its edit's object name, so
// it must be unique among the view's direct children for Field to find the right one.
constexpr FieldDef kFields[] = {
    {IDC_INFO_VPP, "VPP", "20.000"},
    {IDC_INFO_VMAX, "Vmax", "-10.000"},
    {IDC_INFO_VMIN, "Vmin", "-10.000"},
    {IDC_INFO_X0, "X0", "99999"},
    {IDC_INFO_X1, "X1", "99999"},
    {IDC_INFO_DX, "△X", "999.99 ms"},
    {IDC_INFO_INV_DX, "1/△X", "999.99 KHz"},
    {IDC_INFO_Y0, "Y0", "-10.000"},
    {IDC_INFO_Y1, "Y1", "-10.000"},
    {IDC_INFO_DY, "△Y", "20.00"},
};

// The width an edit needs to show `text` whole: the text, the frame and
// the edit's own margin of 2 pixels on either side.
int EditWidthFor(const QLineEdit* edit, const QString& text) {
    const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
    return edit->fontMetrics().horizontalAdvance(text) + 2 * frame + 2 * 2 + 2;
}

// A reading is shown from its first character: a field too narrow for it
// loses its end, never its leading digits.
void ShowReading(QLineEdit* edit, const QString& text) {
    // An unchanged reading is left alone because setText would drop a selection the user is making
    // in the field, and the timer comes round again and again.
    if (edit->text() == text) return;
    edit->setText(text);
    edit->setCursorPosition(0);
}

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
        // Wide enough for its readings at the frame's width on a 1024-pixel
        // screen; extra width is shared out.
        edit->setMinimumWidth(EditWidthFor(edit, QString::fromUtf8(f.widest)));
        row->addWidget(edit, 1);
    }
    m_pTimer = new QTimer(this);
    m_pTimer->setObjectName(QString::number(IDT_INFO_REFRESH));
    m_pTimer->setInterval(kInfoRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CAIInfoView::OnTimer);
}

CAIInfoView::~CAIInfoView() {
    // Before OnInitialUpdate the list is empty and ShownChannel gives 0, so saving then would
    // overwrite the stored choice.
    if (!m_bInitialised) return;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
        WriteGuiInt(*app->Profile(), kKeyWaveSelIndex, ShownChannel());
}

// Gives null for an id without an edit, and ShowReading does not check for that, so OnTimer may
// pass only ids listed in kFields.
QLineEdit* CAIInfoView::Field(int id) const {
    return findChild<QLineEdit*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// The result is the number in the item's text, not its index: with channels 2 to 5 listed, index 1
// means channel 2 + 1 = 3. A result of 0 can also mean that nothing is selected.
int CAIInfoView::ShownChannel() const {
    if (m_cbChannel->currentIndex() < 0) return 0;
    return m_cbChannel->currentText().toInt();
}

void CAIInfoView::FillChannelList(int selectNumber) {
    CMorvikApp* app = AfxGetApp();
    m_cbChannel->clear();
    if (!app) return;
    const AcquisitionSettings& s = app->settings;
    for (uint32_t ch = s.FirstCh; ch <= s.LastCh && ch < dq4410::wire::kCard.aiChannels; ++ch)
        m_cbChannel->addItem(QString::asprintf("%u", ch));
    // A number outside the list makes findText return -1, which clears the selection that adding
    // the first item had made. With channels 2 to 5, selecting 4 gives index 2, while selecting 7
    // leaves none selected.
    m_cbChannel->setCurrentIndex(m_cbChannel->findText(QString::number(selectNumber)));
}

void CAIInfoView::OnInitialUpdate() {
    int stored = 0;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
        stored = ReadGuiInt(*app->Profile(), kKeyWaveSelIndex, 0);
    m_bInitialised = true;
    FillChannelList(stored);
    m_pTimer->start();
    // This second fill settles a stored channel that is no longer listed. With channels 0 to 3 and
    // 7 stored, the first fill selects nothing, ShownChannel then gives 0, and this one selects
    // channel 0.
    OnSettingsChanged();
}

qintptr CAIInfoView::WindowProc(int message, qintptr, qintptr) {
    if (message == WM_SETTINGS_CHANGED) OnSettingsChanged();
    return 0;
}

// ShownChannel is evaluated before FillChannelList clears the list, which is how the selection
// survives the rebuild.
void CAIInfoView::OnSettingsChanged() { FillChannelList(ShownChannel()); }

void CAIInfoView::OnTimer() {
    CAIDigitWaveView* view = m_pFrame->DisplayView();
    CDrawWave* wave = view ? view->WaveCtrl() : nullptr;
    CMorvikApp* app = AfxGetApp();
    // With two points or fewer on display the fields keep their last readings instead of being
    // blanked.
    if (!wave || !app || wave->GetDisplayLength() <= 2) return;

    double pp = 0, vmax = 0, vmin = 0;
    if (wave->GetChannelStats(ShownChannel(), &pp, &vmax, &vmin)) {
        ShowReading(Field(IDC_INFO_VPP), QString::asprintf("%.3f", pp));
        ShowReading(Field(IDC_INFO_VMAX), QString::asprintf("%.3f", vmax));
        ShowReading(Field(IDC_INFO_VMIN), QString::asprintf("%.3f", vmin));
    }
    const WaveReadouts& r = wave->Readouts();
    // Times are those of the samples shown: the rate of the run that read
    // them, not a rate chosen since (or one whose start failed).
    const AcquisitionContext* data = m_pFrame->DataAcquisition();
    // The current settings serve only until some run has read a block.
    const uint32_t rate = data ? data->run.settings.Rate : app->settings.Rate;
    // Scans of the whole block at every zoom.
    CScopePanel* panel = view->Panel();
    const CursorTexts t = panel ? ComputeScanCursorTexts(panel->CursorScan(r.cursorX0),
                                                         panel->CursorScan(r.cursorX1), r.cursorY0,
                                                         r.cursorY1, r.shownMax, r.shownMin, rate)
                                : ComputeCursorTexts(r.cursorX0, r.cursorX1, r.cursorY0, r.cursorY1,
                                                     r.pointsInView, r.shownMax, r.shownMin, rate);
    ShowReading(Field(IDC_INFO_X0), t.x0);
    ShowReading(Field(IDC_INFO_X1), t.x1);
    ShowReading(Field(IDC_INFO_DX), t.deltaX);
    ShowReading(Field(IDC_INFO_INV_DX), t.inverseDeltaX);
    ShowReading(Field(IDC_INFO_Y0), t.y0);
    ShowReading(Field(IDC_INFO_Y1), t.y1);
    ShowReading(Field(IDC_INFO_DY), t.deltaY);
}

}  // namespace morvik
