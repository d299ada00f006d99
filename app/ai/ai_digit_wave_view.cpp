#include "ai/ai_digit_wave_view.h"

#include <QContextMenuEvent>
#include <QMenu>

#include <algorithm>

#include "ai/ai_frame.h"
#include "ai/dlg_ai_sel_line.h"
#include "ai/gui_values.h"
#include "ai/sample_ring.h"
#include "digitdraw.h"
#include "display_feed.h"
#include "drawwave.h"
#include "scope_panel.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

constexpr int kChannels = int(dq4410::wire::kCard.aiChannels);
// Continuous runs show this many samples per channel unless zoomed; the
// panel holds the whole block for "全部显示", statistics and export.
constexpr uint32_t kContinuousShown = 1000;

}  // namespace

CAIDigitWaveView::CAIDigitWaveView(CAIFrame* frame, QWidget* parent) : QWidget(parent), m_pFrame(frame) {
    setObjectName(QStringLiteral("CAIDigitWaveView"));
    // The controls cover the whole view; it never erases its own background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(1, 1);
}

CAIDigitWaveView::~CAIDigitWaveView() {
    if (!m_bModesRead) return;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile()) {
        WriteGuiInt(*app->Profile(), kKeyViewDrawMode, ViewDrawMode());
        WriteGuiInt(*app->Profile(), kKeyLsbDrawMode, LsbDrawMode());
        if (m_pPanel) WriteGuiInt(*app->Profile(), kKeyAxisSeconds, m_pPanel->AxisSeconds() ? 1 : 0);
    }
}

int CAIDigitWaveView::ViewDrawMode() const {
    return m_pPanel ? (m_pPanel->WaveMode() ? 1 : 0) : m_nViewDrawMode;
}

int CAIDigitWaveView::LsbDrawMode() const {
    return m_pPanel ? (m_pPanel->HexMode() ? 1 : 0) : m_nLsbDrawMode;
}

void CAIDigitWaveView::OnInitialUpdate() {
    if (CDocument* doc = GetDocument()) doc->SetTitle(QStringLiteral("AI Ctrl"));
    bool axisSeconds = false;
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile()) {
        m_nViewDrawMode = ReadGuiInt(*app->Profile(), kKeyViewDrawMode, 1);
        m_nLsbDrawMode = ReadGuiInt(*app->Profile(), kKeyLsbDrawMode, 1);
        axisSeconds = ReadGuiInt(*app->Profile(), kKeyAxisSeconds, 0) != 0;
    }
    m_bModesRead = true;

    m_pPanel = new CScopePanel(IDC_AI_WAVE_CTRL, IDC_AI_DIGIT_CTRL, this);
    m_pWave = m_pPanel->Wave();
    m_pDigit = m_pPanel->Digit();
    m_pPanel->SetSource(&m_block);
    m_pPanel->SetConversion(Lib().AI_ConvLsbToVolt);
    m_pPanel->SetAxisSeconds(axisSeconds);
    // While a run goes on, a new choice shows with the next block.
    m_pPanel->canRefreshNow = [this] { return NoAcquisitionThread(); };
    m_pPanel->chooseChannels = [this] { RunSelLine(); };

    SetUpDisplayControls(*m_pWave, *m_pDigit, true);
    m_pPanel->setGeometry(rect());
    OnSettingsChanged();
    m_pPanel->SetModes(m_nViewDrawMode != 0, m_nLsbDrawMode != 0);
}

qintptr CAIDigitWaveView::WindowProc(int message, qintptr, qintptr) {
    switch (message) {
    case WM_SETTINGS_CHANGED:
        OnSettingsChanged();
        break;
    case WM_DATA_READY:
        OnDataReady();
        break;
    default:
        break;
    }
    return 0;
}

bool CAIDigitWaveView::FixedRangeOf(int range, double* top, double* bottom) {
    const std::optional<VoltScale> scale = ScaleOfRange(uint32_t(range));
    if (!scale) return false;
    *top = scale->top;
    *bottom = scale->bottom;
    return true;
}

void CAIDigitWaveView::OnSettingsChanged() {
    CMorvikApp* app = AfxGetApp();
    if (!m_pPanel || !app) return;
    const AcquisitionSettings& s = app->settings;
    DisplayModel& model = m_pPanel->Model();
    model.SetAcquired(s.FirstCh, s.LastCh);
    ShowAcquiredChannels(model, *m_pWave, *m_pDigit);
    // A range code without a scale of its own (edited settings) keeps the
    // scale shown so far.
    model.SetScaleFor(uint32_t(s.Range));
    ApplyScale(model, *m_pWave);
    // New settings make new blocks: the view starts unzoomed.
    m_pPanel->ResetView();
    m_pWave->update();
    m_pDigit->update();
}

void CAIDigitWaveView::OnDataReady() {
    // The newest block and the run that read it (a later start that failed
    // read none, and its settings do not describe the ring's blocks).
    const AcquisitionContext* acq = m_pFrame->DataAcquisition();
    if (!m_pPanel || !acq) return;  // nothing was acquired yet
    const AcquisitionSettings& s = acq->run.settings;
    const uint32_t spc = acq->samplesPerChannel;
    const uint32_t channels = acq->channelCount;
    const bool interleaved = acq->saving.load() != 0;
    // The newest block, held while it is copied out: the acquisition thread
    // fills other slots meanwhile, never this one.
    const CSlotReadHold hold;
    if (!hold.Held()) return;
    const uint32_t* block = g_SampleRing.Slot(hold.Slot());
    m_pPanel->SetConversion(Lib().AI_ConvLsbToVolt);
    m_pPanel->SetDefaultSpan(s.SampleMode == 1 ? kContinuousShown : 0);
    m_incoming.SetFacts(s.FirstCh, s.LastCh, uint32_t(s.Range), double(s.Rate));
    m_incoming.TakeBlock(block, channels, spc, spc, interleaved);
    // The panel's trigger may leave a block aside (Normal without an edge,
    // a Single shot taken); the one shown stays then.
    if (m_pPanel->OfferBlock(m_incoming, [this] { m_block.Swap(m_incoming); })) ++m_nBlocksShown;
}

bool CAIDigitWaveView::NoAcquisitionThread() const { return !m_pFrame->HasAcquisitionThread(); }

void CAIDigitWaveView::OnCommand(int id) {
    if (!m_pPanel) return;
    // The display choices, zoom, export and statistics are the panel's; a
    // mode change while idle shows the last block again at once.
    m_pPanel->OnCommand(id);
    // The axis choice is the program's: windows opened next start with it.
    if (id == ID_SCOPE_AXIS_SECONDS || id == ID_SCOPE_AXIS_SAMPLES)
        if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
            WriteGuiInt(*app->Profile(), kKeyAxisSeconds, m_pPanel->AxisSeconds() ? 1 : 0);
}

void CAIDigitWaveView::RunSelLine() {
    CMorvikApp* app = AfxGetApp();
    if (!app) return;
    std::array<bool, kChannels> visible{};
    for (int i = 0; i < kChannels; ++i) visible[i] = m_pWave->Channels()[i].visible;
    CDlgAISelLine dlg(app->settings.FirstCh, app->settings.LastCh, visible, this);
    if (dlg.exec() != QDialog::Accepted) return;
    for (int i = 0; i < kChannels; ++i) m_pWave->SetChannelVisible(i, dlg.Visibility()[i]);
    m_pWave->update();
}

QMenu* CAIDigitWaveView::BuildContextMenu(QWidget* parent) {
    return m_pPanel ? m_pPanel->BuildContextMenu(parent) : nullptr;
}

void CAIDigitWaveView::contextMenuEvent(QContextMenuEvent* event) {
    if (!m_pPanel) return;
    QMenu* menu = BuildContextMenu(window());
    menu->exec(event->globalPos());
    delete menu;
}

void CAIDigitWaveView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_pPanel) m_pPanel->setGeometry(rect());
}

void CAIDigitWaveView::paintEvent(QPaintEvent*) {
    // Covered by the controls; nothing of its own to draw.
}

}  // namespace morvik
