#include "ai/ai_digit_wave_view.h"

#include <QContextMenuEvent>
#include <QMenu>

#include <algorithm>

#include "ai/ai_frame.h"
#include "ai/dlg_ai_sel_line.h"
#include "display/dlg_modify_draw_len.h"
#include "ai/gui_values.h"
#include "ai/sample_ring.h"
#include "digitdraw.h"
#include "display_feed.h"
#include "drawwave.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

constexpr int kChannels = 16;
// Continuous runs show at most this many samples per channel.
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
        WriteGuiInt(*app->Profile(), kKeyViewDrawMode, m_nViewDrawMode);
        WriteGuiInt(*app->Profile(), kKeyLsbDrawMode, m_nLsbDrawMode);
    }
}

void CAIDigitWaveView::OnInitialUpdate() {
    if (CDocument* doc = GetDocument()) doc->SetTitle(QStringLiteral("AI Ctrl"));
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile()) {
        m_nViewDrawMode = ReadGuiInt(*app->Profile(), kKeyViewDrawMode, 1);
        m_nLsbDrawMode = ReadGuiInt(*app->Profile(), kKeyLsbDrawMode, 1);
    }
    m_bModesRead = true;

    m_pWave = new CDrawWave(this);
    m_pWave->setObjectName(QString::number(IDC_AI_WAVE_CTRL));
    m_pDigit = new CDigitDraw(this);
    m_pDigit->setObjectName(QString::number(IDC_AI_DIGIT_CTRL));

    SetUpDisplayControls(*m_pWave, *m_pDigit, true);
    m_pWave->setGeometry(rect());
    m_pDigit->setGeometry(rect());
    OnSettingsChanged();
    ShowMode();
}

void CAIDigitWaveView::ShowMode() {
    if (!m_pWave) return;
    m_pWave->setVisible(m_nViewDrawMode != 0);
    m_pDigit->setVisible(m_nViewDrawMode == 0);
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
    if (!m_pWave || !app) return;
    const AcquisitionSettings& s = app->settings;
    m_model.SetAcquired(s.FirstCh, s.LastCh);
    ShowAcquiredChannels(m_model, *m_pWave, *m_pDigit);
    // A range code without a scale of its own (edited settings) keeps the
    // scale shown so far.
    m_model.SetScaleFor(uint32_t(s.Range));
    ApplyScale(m_model, *m_pWave);
    m_pWave->update();
    m_pDigit->update();
}

void CAIDigitWaveView::OnDataReady() {
    // The newest block and the run that read it (a later start that failed
    // read none, and its settings do not describe the ring's blocks).
    const AcquisitionContext* acq = m_pFrame->DataAcquisition();
    if (!m_pWave || !acq) return;  // nothing was acquired yet
    const AcquisitionSettings& s = acq->run.settings;
    const uint32_t spc = acq->samplesPerChannel;
    const uint32_t channels = acq->channelCount;
    const bool interleaved = acq->saving.load() != 0;
    // The newest block, held while it is read: the acquisition thread fills
    // other slots meanwhile, never this one.
    const CSlotReadHold hold;
    if (!hold.Held()) return;
    const uint32_t* block = g_SampleRing.Slot(hold.Slot());
    const uint32_t n = s.SampleMode == 1 ? std::min(spc, kContinuousShown) : spc;
    const bool wave = m_nViewDrawMode != 0;
    const DisplayForm form = wave ? DisplayForm::Wave
                                  : (m_nLsbDrawMode != 0 ? DisplayForm::Hex : DisplayForm::Volts);
    m_model.SetConversion(Lib().AI_ConvLsbToVolt);

    for (uint32_t i = 0; i < channels; ++i) {
        const uint32_t ch = s.FirstCh + i;
        if (ch >= uint32_t(kChannels)) break;
        const uint32_t* codes;
        if (!interleaved) {
            codes = block + size_t(i) * spc;
        } else {
            m_gather.resize(n);
            for (uint32_t j = 0; j < n; ++j) m_gather[j] = block[i + size_t(j) * channels];
            codes = m_gather.data();
        }
        // Volts fill a buffer of one channel's block (capacity spc).
        m_model.SetBlock(ch, codes, n, form, uint32_t(s.Range), spc);
        FeedChannel(m_model, ch, form, *m_pWave, *m_pDigit);
    }
    ++m_nBlocksShown;
    if (wave) m_pWave->update();
    else m_pDigit->update();
}

bool CAIDigitWaveView::NoAcquisitionThread() const { return !m_pFrame->HasAcquisitionThread(); }

void CAIDigitWaveView::OnCommand(int id) {
    if (!m_pWave) return;
    switch (id) {
    case ID_AI_WAVE_MODE:
        m_nViewDrawMode = 1;
        ShowMode();
        update();
        break;
    case ID_AI_DIGIT_MODE:
        m_nViewDrawMode = 0;
        ShowMode();
        if (NoAcquisitionThread()) SendMessage(WM_DATA_READY);
        break;
    case ID_AI_SEL_LINE:
        RunSelLine();
        break;
    case ID_AI_AUTO_RANGE:
        m_pWave->SetAutoRange(!m_pWave->AutoRange());
        m_pWave->update();
        break;
    case ID_AI_DRAW_LEN:
        RunDrawLen();
        break;
    case ID_AI_HEX_MODE:
        m_nLsbDrawMode = 1;
        if (NoAcquisitionThread()) SendMessage(WM_DATA_READY);
        break;
    case ID_AI_VOLT_MODE:
        m_nLsbDrawMode = 0;
        if (NoAcquisitionThread()) SendMessage(WM_DATA_READY);
        break;
    default:
        break;
    }
}

void CAIDigitWaveView::RunSelLine() {
    CMorvikApp* app = AfxGetApp();
    if (!app) return;
    std::array<bool, 16> visible{};
    for (int i = 0; i < kChannels; ++i) visible[i] = m_pWave->Channels()[i].visible;
    CDlgAISelLine dlg(app->settings.FirstCh, app->settings.LastCh, visible, this);
    if (dlg.exec() != QDialog::Accepted) return;
    for (int i = 0; i < kChannels; ++i) m_pWave->SetChannelVisible(i, dlg.Visibility()[i]);
    m_pWave->update();
}

void CAIDigitWaveView::RunDrawLen() {
    CDlgModifyDrawLen dlg(m_pWave->GetDisplayLength(), this);
    if (dlg.exec() != QDialog::Accepted) return;
    m_pWave->SetDisplayLength(dlg.DisplayLength());
    // While a run goes on, the next block shows the new length.
    if (NoAcquisitionThread()) m_pWave->update();
}

QMenu* CAIDigitWaveView::BuildContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool waveMenu = m_nViewDrawMode != 0;
    menu->setObjectName(QString::number(waveMenu ? IDR_AI_WAVE_MENU : IDR_AI_DIGIT_MENU));
    auto add = [&](int id, const char* text, bool checkable, bool checked) {
        QAction* a = menu->addAction(QString::fromUtf8(text));
        a->setObjectName(QString::number(id));
        a->setData(id);
        a->setCheckable(checkable);
        a->setChecked(checked);
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    };
    add(ID_AI_WAVE_MODE, "波形显示", true, m_nViewDrawMode != 0);
    add(ID_AI_DIGIT_MODE, "数字显示", true, m_nViewDrawMode == 0);
    // The mode pair apart from the commands of that mode, as in the replay
    // window's menus.
    menu->addSeparator();
    if (waveMenu) {
        add(ID_AI_SEL_LINE, "选择显示波形", false, false);
        add(ID_AI_AUTO_RANGE, "自动量程", true, m_pWave && m_pWave->AutoRange());
        add(ID_AI_DRAW_LEN, "显示点数", false, false);
    } else {
        add(ID_AI_HEX_MODE, "十六进制显示", true, m_nLsbDrawMode != 0);
        add(ID_AI_VOLT_MODE, "电压值显示", true, m_nLsbDrawMode == 0);
    }
    return menu;
}

void CAIDigitWaveView::contextMenuEvent(QContextMenuEvent* event) {
    if (!m_pWave) return;
    QMenu* menu = BuildContextMenu(window());
    menu->exec(event->globalPos());
    delete menu;
}

void CAIDigitWaveView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_pWave) return;
    m_pWave->setGeometry(rect());
    m_pDigit->setGeometry(rect());
    m_pWave->update();
    m_pDigit->update();
}

void CAIDigitWaveView::paintEvent(QPaintEvent*) {
    // Covered by the controls; nothing of its own to draw.
}

}  // namespace morvik
