// CScopePanel: the waveform control and the numeric control of one window,
// fed from a source (a live acquisition's newest block or a recording file),
// with what both windows offer on them: the waveform / number switch and its
// context menus (311, 315) and dialogs, wheel zoom and drag-to-pan on the
// time axis, "全部显示", the axis in samples or seconds, a typed jump to a
// time, export of the visible range or the range between the cursors in the
// formats of the export table (scope_export.h) and of the picture to PNG,
// per-channel statistics and an FFT view.
//
// The panel shows a window of the source's scans: [ViewStart, ViewStart +
// ViewSpan). A host sets the source and the default span (0 = all the source
// holds; the replay window shows 900 scans), and calls Refresh() when the
// source has new data or the host moved the window. Windows wider than
// kMaxDirectScans are drawn as an envelope: the exact lowest and highest
// value of each pixel column, which the source answers from its min/max
// summary; exports, statistics and the spectrum always read the scans
// themselves. All positions (the window, the cursors, the ranges) are scans
// of the whole source.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "display_model.h"
#include "scope_analysis.h"
#include "scope_export.h"
#include "scope_ids.h"
#include "scope_source.h"
#include "scope_trigger.h"

class QDialog;
class QMenu;

namespace morvik {

class CDigitDraw;
class CDrawWave;

class CDlgScopeFft;
class CDlgScopeStats;
class CDlgScopeTrigger;

class CScopePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr std::uint64_t kMinSpan = 10;
    static constexpr std::uint64_t kMaxDirectScans = 100000;
    // Envelope columns before the control has a width.
    static constexpr std::uint64_t kEnvelopeBuckets = 2000;
    // One wheel notch or "放大" / "缩小" changes the span by this factor.
    static constexpr double kZoomStep = 1.25;
    // Scans the spectrum takes at most (from the start of the range) when
    // no size is chosen.
    static constexpr std::uint64_t kFftLimit = 65536;
    // Scans a chosen spectrum size may take at most.
    static constexpr std::uint64_t kFftMaxScans = std::uint64_t(1) << 20;

    // The controls get the objectNames waveId and digitId ("22" / "23" in
    // the AI window, "1033" / "1043" in the replay window).
    CScopePanel(int waveId, int digitId, QWidget* parent = nullptr);
    ~CScopePanel() override;

    CDrawWave* Wave() const { return m_wave; }
    CDigitDraw* Digit() const { return m_digit; }
    DisplayModel& Model() { return m_model; }

    // ---- what hosts set ----
    void SetSource(IScopeSource* source) { m_source = source; }
    IScopeSource* Source() const { return m_source; }
    void SetConversion(LsbToVoltFn convert) {
        m_model.SetConversion(convert);
        m_convert = convert;
    }
    LsbToVoltFn Conversion() const { return m_convert; }
    // Scans shown when nothing was zoomed; 0 = all the source holds.
    void SetDefaultSpan(std::uint64_t span) { m_defaultSpan = span; }
    // Runs the host's channel dialog for "选择显示波形".
    std::function<void()> chooseChannels;
    // Whether a change of mode may re-feed the controls at once (the AI
    // window waits for the next block while a run goes on).
    std::function<bool()> canRefreshNow;
    // Told after the panel moved or resized its window (zoom, pan, fit,
    // jump), before it refreshes: the replay window moves its trackbar.
    std::function<void(std::uint64_t start, std::uint64_t span)> viewChanged;

    // ---- modes ----
    bool WaveMode() const { return m_waveMode; }
    bool HexMode() const { return m_hexMode; }
    // Shows the waveform or the numeric control; nothing is re-fed.
    void SetModes(bool waveMode, bool hexMode);
    DisplayForm Form() const;

    // ---- the window over the source ----
    std::uint64_t ViewStart() const { return m_start; }
    // The span in scans: the zoomed one, else the default, limited to the source.
    std::uint64_t ViewSpan() const;
    bool IsZoomed() const { return m_span != 0; }
    // Moves the window (clamped to the source) without telling viewChanged.
    void SetViewStart(std::uint64_t start);
    // Zoom by `factor` (> 1 = in) keeping the scan at `fraction` of the
    // width in place; pan by a fraction of the width (positive = the data
    // move right, toward earlier scans); fit all; jump (left edge to a time
    // in seconds, false when the time lies outside the source or no rate).
    void Zoom(double fraction, double factor);
    void Pan(double fraction);
    void FitAll();
    bool JumpToTime(double seconds);
    // Back to the default window at scan 0 (new settings, new file).
    void ResetView();

    // Zoom and pan undone and done again (Ctrl+Z, Ctrl+Y); false when there
    // is nothing to undo or redo.
    bool Undo();
    bool Redo();
    bool CanUndo() const { return !m_undo.empty(); }
    bool CanRedo() const { return !m_redo.empty(); }
    // Home / End: the window to the start / the end of the source.
    void GoHome();
    void GoEnd();
    // The keys of the waveform: + / - zoom, Left / Right pan by a tenth of
    // the width, Home / End, F fits all, Ctrl+Z / Ctrl+Y undo and redo.
    // Answers whether the key was one of them.
    bool HandleKey(int key, Qt::KeyboardModifiers modifiers);

    bool AxisSeconds() const { return m_axisSeconds; }
    void SetAxisSeconds(bool seconds);

    // Reads the window from the source and feeds the control shown (or
    // both forms' data when `form` is given). Answers the scans shown; 0
    // leaves the controls as they were.
    std::uint64_t Refresh();
    // Scans shown by the last Refresh and the samples each point stands for.
    std::uint64_t ShownScans() const { return m_shownScans; }
    // ---- the live display's trigger ----
    // A new live block (in `incoming`, a source like the panel's) is offered
    // here: with the trigger off it is always taken; on, the trigger decides
    // (an edge places the window; without one Auto takes it as it comes,
    // Normal and a Single shot taken leave the display as it was). Taking it
    // calls `adopt` (the host makes it the panel's source's data), moves the
    // window and refreshes. Answers whether it was taken.
    bool OfferBlock(IScopeSource& incoming, const std::function<void()>& adopt);
    void SetTrigger(const ScopeTrigger& trigger);
    const ScopeTrigger& Trigger() const { return m_trigger; }
    // A Single shot waits for its edge again.
    void RearmTrigger();
    // The scan of the edge shown (none when the block shown had none).
    std::optional<std::uint64_t> TriggerEdge() const { return m_triggerEdge; }
    // The Single shot was taken and the display holds.
    bool TriggerHolding() const {
        return m_trigger.enabled && m_trigger.mode == TriggerMode::Single && m_singleTaken;
    }
    // Blocks offered that the trigger left aside.
    std::uint64_t BlocksLeftAside() const { return m_blocksLeftAside; }
    // The last block offered was left aside for want of an edge (Normal or
    // Single still waiting).
    bool TriggerWaiting() const { return m_trigger.enabled && m_lastLeftAside && !TriggerHolding(); }
    // Only a live panel (fed block by block) offers the trigger.
    bool OffersTrigger() const;

    double SamplesPerPoint() const { return m_samplesPerPoint; }
    std::uint32_t Refreshes() const { return m_refreshes; }

    // ---- ranges ----
    ScanRange VisibleRange() const;
    // Scans from the X0 to the X1 cursor (either order), both included.
    ScanRange CursorRange() const;
    // The scan of the whole source under a vertical cursor (a fraction of
    // the plot) at the last paint: the view's first scan plus the hosts'
    // point index floor(fraction × points + 0.5) times the scans per point.
    // In the plain view this is the point index itself.
    std::uint64_t CursorScan(double fraction) const;
    // Channels the waveform draws among the source's (in order).
    std::vector<std::uint32_t> ShownChannels() const;

    // ---- commands and menus ----
    bool OnCommand(int id);
    bool IsCommandChecked(int id) const;
    // Menu 311 in waveform mode, else 315 (objectName = its number, each
    // action named by its command), with check marks. The caller owns it.
    QMenu* BuildContextMenu(QWidget* parent);

    // ---- the dialogs' work, callable without them ----
    bool ExportCsv(const QString& path, const ScanRange& range, QString* error = nullptr);
    // Scans `range` of the shown channels in a data format of the export table.
    bool Export(const ScopeExportFormat& format, const QString& path, const ScanRange& range,
                QString* error = nullptr);
    // What the panel shows, captioned with the source, the rate and the span.
    bool ExportPng(const QString& path, QString* error = nullptr);
    // What exports and captions call the source ("run.dat"); empty for none.
    void SetSourceName(const QString& name) { m_sourceName = name; }
    std::vector<ScopeChannelStats> Statistics();  // over the visible range
    std::vector<ScopeChannelStats> Statistics(const ScanRange& range);
    // Spectrum of one channel over the visible range (at most kFftLimit scans).
    std::vector<double> Spectrum(std::uint32_t channel, std::uint64_t* points = nullptr);

    // Export and jump are modal and return when closed; statistics, the
    // spectrum and the trigger are windows of their own that stay open
    // beside the panel (the run can be stopped meanwhile) and follow every
    // refresh. Asked again, the open one comes to the front.
    void RunExportDialog();
    void RunStatsDialog();
    void RunFftDialog();
    void RunJumpDialog();
    void RunTriggerDialog();
    // The open ones (null when closed).
    CDlgScopeStats* StatsDialog() const;
    CDlgScopeFft* FftDialog() const;
    CDlgScopeTrigger* TriggerDialog() const;

signals:
    // After every refresh that showed data (new data, zoom, pan, fit...).
    void Refreshed();
    // After every block offered, taken or not.
    void BlockOffered(bool taken);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void ShowMode();
    void ModeChanged();
    void RunDrawLen();
    struct ViewPlace {
        std::uint64_t start = 0;
        std::uint64_t span = 0;
    };
    // Moves the window and keeps where it was for Undo (a run of pans in
    // quick succession, as a drag makes, is one step).
    void SetWindow(std::uint64_t start, std::uint64_t span, bool isPan = false);
    void MoveWindow(std::uint64_t start, std::uint64_t span);
    void FeedEnvelope(std::uint64_t start, std::uint64_t span, const ScopeFacts& facts);
    std::uint32_t EnvelopeColumns() const;
    void ApplyGapMarks();
    void ApplyAxis(const ScopeFacts& facts);
    std::uint64_t SpanFor(std::uint64_t length) const;
    bool TakeBlock(IScopeSource& incoming, const std::function<void()>& adopt);
    void ShowTriggerMarker();

    CDrawWave* m_wave = nullptr;
    CDigitDraw* m_digit = nullptr;
    IScopeSource* m_source = nullptr;
    LsbToVoltFn m_convert = nullptr;
    QString m_sourceName;
    DisplayModel m_model;
    bool m_waveMode = true;
    bool m_hexMode = false;
    bool m_axisSeconds = false;
    std::uint64_t m_defaultSpan = 0;
    std::uint64_t m_start = 0;
    std::uint64_t m_span = 0;  // 0: not zoomed
    std::uint64_t m_shownScans = 0;
    double m_samplesPerPoint = 1.0;
    std::uint32_t m_refreshes = 0;
    std::vector<std::uint32_t> m_scans;  // the window as read, scan order
    std::vector<CodeExtent> m_extents;   // the envelope's columns
    std::vector<ViewPlace> m_undo;
    std::vector<ViewPlace> m_redo;
    bool m_lastWasPan = false;
    std::int64_t m_lastPanMs = 0;
    ScopeTrigger m_trigger;
    std::optional<std::uint64_t> m_triggerEdge;
    bool m_singleTaken = false;
    std::uint64_t m_blocksLeftAside = 0;
    bool m_lastLeftAside = false;
    QPointer<CDlgScopeStats> m_statsDialog;
    QPointer<CDlgScopeFft> m_fftDialog;
    QPointer<CDlgScopeTrigger> m_triggerDialog;
};

}  // namespace morvik
