#include "ai/ai_digit_wave_view.h"

#include <QContextMenuEvent>
#include <QMenu>

#include <algorithm>

#include "ai/ai_frame.h"
#include "ai/dlg_ai_sel_line.h"
#include "ai/dlg_modify_draw_len.h"
#include "ai/gui_values.h"
#include "ai/sample_ring.h"
#include "digitdraw.h"
#include "drawwave.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

constexpr int kChannels = 16;
// Continuous runs show at most this many samples per channel.
constexpr uint32_t kContinuousShown = 1000;

}  // namespace

CAIDigitWaveView::CAIDigitWaveView(CAIFrame* frame, QWidget* parent)
    : QWidget(parent), m_pFrame(frame) {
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

    m_pWave->m_channels.resize(kChannels);
    m_pWave->m_fixedMax = 10.0;
    m_pWave->m_fixedMin = -10.0;
    m_pWave->m_autoRange = false;
    m_pWave->m_caption = QStringLiteral(" ");
    m_pWave->m_captionColour = 0x001000FF;
    for (int i = 0; i < kChannels; ++i) {
        WaveChannel& ch = m_pWave->m_channels[i];
        ch.name = QString::asprintf("CH%d", i);
        ch.visible = true;
        ch.colour = kChannelColours[i];
        ch.samples.assign(1, 0.0);
        ch.points.assign(1, QPoint());
        ch.statsValid = false;
    }
    m_pDigit->m_channels.resize(kChannels);
    for (int i = 0; i < kChannels; ++i) {
        DigitChannel& ch = m_pDigit->m_channels[i];
        ch.name = QString::asprintf("CH%d", i);
        ch.visible = true;
        ch.colour = kChannelColours[i];
    }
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
    switch (range) {
    case 0: *top = 5.0; *bottom = -5.0; return true;
    case 1: *top = 10.0; *bottom = -10.0; return true;
    case 2: *top = 2.5; *bottom = -2.5; return true;
    case 3: *top = 10.0; *bottom = 0.0; return true;
    default: return false;
    }
}

void CAIDigitWaveView::OnSettingsChanged() {
    CMorvikApp* app = AfxGetApp();
    if (!m_pWave || !app) return;
    const AcquisitionSettings& s = app->settings;
    for (int i = 0; i < kChannels; ++i) {
        const bool on = uint32_t(i) >= s.FirstCh && uint32_t(i) <= s.LastCh;
        m_pWave->m_channels[i].visible = on;
        m_pDigit->m_channels[i].visible = on;
    }
    // A range code without a scale of its own (edited settings) keeps the
    // scale shown so far.
    double top, bottom;
    if (FixedRangeOf(s.Range, &top, &bottom)) {
        m_pWave->m_fixedMax = top;
        m_pWave->m_fixedMin = bottom;
    }
    m_pWave->update();
    m_pDigit->update();
}

void CAIDigitWaveView::OnDataReady() {
    const AcquisitionContext* acq = m_pFrame->Acquisition();
    if (!m_pWave || !acq) return;  // nothing was acquired yet
    const AcquisitionSettings& s = acq->run.settings;
    const uint32_t spc = acq->samplesPerChannel;
    const uint32_t channels = acq->channelCount;
    const bool interleaved = acq->saving.load() != 0;
    const uint32_t k = g_latestSlot.load(std::memory_order_acquire);
    const uint32_t* block = g_SampleRing.Slot(k);
    const uint32_t n = s.SampleMode == 1 ? std::min(spc, kContinuousShown) : spc;
    const bool wave = m_nViewDrawMode != 0;
    const bool hex = !wave && m_nLsbDrawMode != 0;
    const DQ4410Api& lib = Lib();

    m_volts.resize(spc);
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
        if (hex) {
            DigitChannel& rec = m_pDigit->m_channels[ch];
            rec.codes.assign(codes, codes + n);
            rec.samples.clear();
            continue;
        }
        uint32_t converted = 0;
        if (lib.AI_ConvLsbToVolt(static_cast<unsigned>(s.Range), codes, n, m_volts.data(), spc,
                                 &converted) < 0)
            converted = 0;
        if (wave) {
            WaveChannel& rec = m_pWave->m_channels[ch];
            rec.points.resize(converted);
            rec.samples.assign(m_volts.begin(), m_volts.begin() + converted);
            rec.statsValid = false;
        } else {
            DigitChannel& rec = m_pDigit->m_channels[ch];
            rec.samples.assign(m_volts.begin(), m_volts.begin() + converted);
            rec.codes.clear();
        }
    }
    ++m_nBlocksShown;
    if (wave)
        m_pWave->update();
    else
        m_pDigit->update();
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
        m_pWave->m_autoRange = !m_pWave->m_autoRange;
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
    for (int i = 0; i < kChannels; ++i) visible[i] = m_pWave->m_channels[i].visible;
    CDlgAISelLine dlg(app->settings.FirstCh, app->settings.LastCh, visible, this);
    if (dlg.exec() != QDialog::Accepted) return;
    for (int i = 0; i < kChannels; ++i) m_pWave->m_channels[i].visible = dlg.Visibility()[i];
    m_pWave->update();
}

void CAIDigitWaveView::RunDrawLen() {
    CDlgModifyDrawLen dlg(m_pWave->GetDisplayLength(), this);
    if (dlg.exec() != QDialog::Accepted) return;
    m_pWave->m_displayLength = dlg.DisplayLength();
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
        add(ID_AI_AUTO_RANGE, "自动量程", true, m_pWave && m_pWave->m_autoRange);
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
