// The display view: hosts the scope panel with the waveform control (22) and
// the numeric control (23), keeps its display choices, and hands it the
// newest ring block.
#pragma once

#include <QWidget>

#include <vector>

#include "ai/ai_window_ids.h"
#include "display_model.h"
#include "scope_source.h"
#include "shell/doc_template.h"

class QMenu;

namespace morvik {

class CAIFrame;
class CDigitDraw;
class CDrawWave;
class CScopePanel;
struct AcquisitionSettings;

class CAIDigitWaveView : public QWidget, public CView, public CMessageTarget {
    Q_OBJECT
public:
    explicit CAIDigitWaveView(CAIFrame* frame, QWidget* parent = nullptr);
    ~CAIDigitWaveView() override;

    void OnInitialUpdate() override;
    qintptr WindowProc(int message, qintptr wParam, qintptr lParam) override;

    // Context-menu commands (32782, 32783, 32772, 32774, 32785, 32789, 32788).
    void OnCommand(int id);
    // Menu 311 in waveform mode, else 315, with its check marks.
    QMenu* BuildContextMenu(QWidget* parent);

    CDrawWave* WaveCtrl() const { return m_pWave; }
    CDigitDraw* DigitCtrl() const { return m_pDigit; }
    CScopePanel* Panel() const { return m_pPanel; }
    int ViewDrawMode() const;
    int LsbDrawMode() const;
    // Blocks shown since the view was created.
    int BlocksShown() const { return m_nBlocksShown; }

    // The vertical range for a range code; false for a code without one.
    static bool FixedRangeOf(int range, double* top, double* bottom);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void OnSettingsChanged();
    void OnDataReady();
    bool NoAcquisitionThread() const;
    void RunSelLine();

    CAIFrame* m_pFrame;
    CScopePanel* m_pPanel = nullptr;
    CDrawWave* m_pWave = nullptr;
    CDigitDraw* m_pDigit = nullptr;
    int m_nViewDrawMode = 1;  // as read, until the panel exists
    int m_nLsbDrawMode = 1;
    bool m_bModesRead = false;
    int m_nBlocksShown = 0;
    CScopeBlockSource m_block;     // the newest block shown, kept for zoom, export and statistics
    CScopeBlockSource m_incoming;  // a new block, until the panel's trigger took it
};

}  // namespace morvik
