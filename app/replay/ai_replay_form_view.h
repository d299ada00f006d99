// The replay window's view (form 317): the file facts, the waveform or the
// numeric control showing one window of kReplayWindow scans, the trackbar that
// moves the window through the file, and the cursor readouts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <QBasicTimer>
#include <QWidget>

#include "display/scope_ids.h"
#include "display_model.h"
#include "replay_file.h"
#include "replay_index.h"
#include "scope_source.h"
#include "shell/doc_template.h"
#include "replay_format.h"

class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSlider;

namespace morvik {

class CAIReplayDoc;
class CDigitDraw;
class CDrawWave;
class CReadOnlyEdit;
class CScopePanel;

// The recording of one replay window as the scope panel reads it: scans
// straight from the file, one positioned read per request; the extents of
// pixel columns from the recording's min/max summary once it exists.
class CReplayScopeSource : public IScopeSource {
public:
    // Codes (scans × channels, 32 MiB) read exactly for a zoomed-out view
    // while the summary is being made; wider windows are sampled until it
    // is there.
    static constexpr uint64_t kExactWithoutSummary = uint64_t(8) << 20;
    // Scans sampled per column meanwhile.
    static constexpr uint64_t kSampledPerColumn = 256;

    CReplayScopeSource(CReplayFile& file, const ReplayHeader& header, const uint32_t& channelCount)
        : m_file(file), m_header(header), m_channelCount(channelCount) {}
    // Scans the window may reach (points per channel, at most 2G).
    void SetLength(uint64_t scans) { m_length = scans; }
    // The summary of the recording (its channels must be the header's).
    void SetSummary(CMinMaxIndex index);
    bool HasSummary() const { return m_summarised; }
    const CMinMaxIndex& Summary() const { return m_index; }
    void SetGaps(std::vector<uint64_t> gaps) { m_gaps = std::move(gaps); }

    ScopeFacts Facts() const override;
    uint64_t ReadScans(uint64_t start, uint64_t count, std::vector<uint32_t>& out) override;
    uint32_t ColumnExtents(uint64_t start, uint64_t span, uint32_t columns,
                           std::vector<CodeExtent>& out) override;
    bool ExtentsExact() const override { return m_exact; }
    std::vector<uint64_t> GapScans() const override { return m_gaps; }

private:
    CReplayFile& m_file;
    const ReplayHeader& m_header;
    const uint32_t& m_channelCount;
    uint64_t m_length = 0;
    CMinMaxIndex m_index;
    bool m_summarised = false;
    bool m_exact = true;  // of the last ColumnExtents
    std::vector<uint64_t> m_gaps;
    std::vector<uint32_t> m_sample;
};

// Converts raw codes of a range into volts (the library's conversion export).
using ReplayConvFn = LsbToVoltFn;

class CAIReplayFormView : public QWidget, public morvik::CView {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 317;
    // Private message of this view: load the window at the trackbar position.
    static constexpr int WM_REPLAY_LOAD = 0x0400 + 1;
    static constexpr int kReadoutTimerId = 1;
    static constexpr int kReadoutPeriodMs = 300;

    // Control ids of form 317.
    enum : int {
        IDC_INFO = 1034,
        IDC_LENGTH = 1035,
        IDC_POINTS = 1036,
        IDC_POSITION = 1037,
        IDC_CLOSE = 1056,
        IDC_WAVE = 1033,
        IDC_DIGIT = 1043,
        IDC_TRACKBAR = 1055,
        IDC_X0_LABEL = 1051,
        IDC_X0 = 1049,
        IDC_X1_LABEL = 1053,
        IDC_X1 = 1050,
        IDC_DX_LABEL = 1044,
        IDC_DX = 1038,
        IDC_FREQ_LABEL = 1045,
        IDC_FREQ = 1039,
        IDC_Y0_LABEL = 1047,
        IDC_Y0 = 1046,
        IDC_Y1_LABEL = 1048,
        IDC_Y1 = 1041,
        IDC_DY_LABEL = 1052,
        IDC_DY = 1042,
    };
    // Context-menu commands: the scope panel's (display/scope_ids.h).
    enum : int {
        ID_WAVE_DISPLAY = ID_SCOPE_WAVE_MODE,
        ID_DIGIT_DISPLAY = ID_SCOPE_DIGIT_MODE,
        ID_HEX_DISPLAY = ID_SCOPE_HEX_MODE,
        ID_VOLT_DISPLAY = ID_SCOPE_VOLT_MODE,
        ID_AUTO_RANGE = ID_SCOPE_AUTO_RANGE,
        ID_SELECT_LINES = ID_SCOPE_SEL_LINE,
        ID_DISPLAY_POINTS = ID_SCOPE_DRAW_LEN,
    };

    explicit CAIReplayFormView(CAIReplayDoc* document, QWidget* parent = nullptr);
    ~CAIReplayFormView() override;

    CAIReplayDoc* GetDocument() const;

    // The initial update: opens the document's file, shows its facts and
    // posts the first load. When the file can no longer be read as a
    // recording the view says so and asks its frame to close.
    void OnInitialUpdate() override;
    bool IsShowingFile() const { return m_initialised; }

    // WM_REPLAY_LOAD, sent (handled at once) or posted (handled later).
    void SendReplayLoad() { OnReplayLoad(); }
    void PostReplayLoad();

    // A command of the context menus; answers false for an unknown id.
    bool OnCommand(int id);
    // Whether a command's menu item carries a check mark.
    bool IsCommandChecked(int id) const;
    // The context menu offered at a point of the view (311 over the
    // waveform, 315 over the numeric control), or null elsewhere. The caller
    // owns it.
    QMenu* CreateContextMenu(const QPoint& viewPoint);

    // The timer-1 readouts, also callable directly.
    void UpdateReadouts();

    CDrawWave* Wave() const { return m_wave; }
    CDigitDraw* Digit() const { return m_digit; }
    CScopePanel* Panel() const { return m_panel; }
    QSlider* Trackbar() const { return m_trackbar; }
    const ReplayHeader& Header() const { return m_header; }
    uint32_t ChannelCount() const { return m_channelCount; }
    // Windows loaded from the file and shown.
    uint32_t LoadsDone() const;

    // The recording's min/max summary: loaded, made at once, or being made
    // in the background (SummaryProgress below 1 until it is there).
    bool HasSummary() const { return m_source.HasSummary(); }
    double SummaryProgress() const;
    // Waits until a background summary is there and shows it (tests).
    bool WaitForSummary(int timeoutMs);
    // What the status bar shows while this window is active: the file's
    // figures, gaps and the summary's progress.
    QString StatusText() const;

    // The conversion used for volts; the library's export by default.
    static void SetConversion(ReplayConvFn conv);

    // Display mode: the panel's (waveform or numbers, hexadecimal or volts).
    bool WaveMode() const;
    bool HexMode() const;
    CReplayFile m_file;
    ReplayHeader m_header;
    uint32_t m_channelCount = 0;

signals:
    // The view's window asks to be destroyed ("关闭文件", or its file could
    // not be read again).
    void CloseRequested();
    // StatusText() changed.
    void StatusChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void CreateControls();
    void OnReplayLoad();
    void LayoutControls(int cx, int cy);
    bool InitialUpdate();
    // The panel zoomed, panned or jumped: the trackbar follows its window.
    void OnPanelView(uint64_t start, uint64_t span);
    void FailInitialUpdate(const QString& message);
    void OnSelectLines();
    void StartSummary(const QString& path);
    void FitReadout(CReadOnlyEdit* edit, const QString& text);
    void PollSummary();

    CScopePanel* m_panel = nullptr;
    CDrawWave* m_wave = nullptr;
    CDigitDraw* m_digit = nullptr;
    QSlider* m_trackbar = nullptr;
    QPlainTextEdit* m_info = nullptr;
    CReadOnlyEdit* m_length = nullptr;
    CReadOnlyEdit* m_points = nullptr;
    CReadOnlyEdit* m_position = nullptr;
    QPushButton* m_close = nullptr;
    // The readout row in order X0, X1, △X, 1/△X, Y0, Y1, △Y: label, edit.
    std::array<QLabel*, 7> m_readoutLabels{};
    std::array<CReadOnlyEdit*, 7> m_readoutEdits{};
    QBasicTimer m_timer;
    bool m_initialised = false;

    CReplayScopeSource m_source{m_file, m_header, m_channelCount};
    uint64_t m_reachable = 0;  // points per channel the window can reach
    std::unique_ptr<CSummaryBuild> m_summaryBuild;
    QBasicTimer m_summaryTimer;
};

}  // namespace morvik
