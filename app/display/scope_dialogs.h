// The scope panel's dialogs: "导出" (340), "通道统计" (341), "频谱(FFT)"
// (342) and "跳转到时间" (343). Each works on the panel it was opened for.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "scope_analysis.h"
#include "scope_export.h"
#include "scope_trigger.h"
#include "spectrum.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTableWidget;

namespace morvik {

class CScopePanel;

class CDlgScopeExport : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeExport(CScopePanel* panel, QWidget* parent = nullptr);

    // The choices as they stand.
    bool BetweenCursors() const;
    bool AsPng() const;
    // The chosen row of the export table (ScopeExportFormats()).
    const ScopeExportFormat& Format() const;
    QString Path() const;
    ScanRange ChosenRange() const;

    // "确定": writes the file; a failure is said and the dialog stays open.
    void accept() override;

private:
    void Browse();
    void UpdateRangeText();

    CScopePanel* m_panel;
    QRadioButton* m_visible;
    QRadioButton* m_cursors;
    std::vector<QRadioButton*> m_formats;  // one per row of the export table
    QLineEdit* m_path;
    QLabel* m_range;
};

// The statistics of the visible range, of the range between the X cursors
// or (live) of the whole block, measured again after every refresh of the
// panel (each live block, each zoom or move).
class CDlgScopeStats : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeStats(CScopePanel* panel, QWidget* parent = nullptr);
    QTableWidget* Table() const { return m_table; }
    const std::vector<ScopeChannelStats>& Stats() const { return m_stats; }
    // Measured since the dialog opened (1 at first).
    std::uint64_t Updates() const { return m_updates; }
    void Update();
    QRadioButton* VisibleChoice() const { return m_visible; }
    QRadioButton* CursorsChoice() const { return m_cursors; }
    // Offered by live panels only (a recording can be far too long to
    // measure whole at every move); their default.
    QRadioButton* BlockChoice() const { return m_block; }
    // The scans measured by the last update.
    ScanRange Range() const { return m_measured; }

private:
    CScopePanel* m_panel;
    QRadioButton* m_visible;
    QRadioButton* m_cursors;
    QRadioButton* m_block = nullptr;
    ScanRange m_measured;
    QLabel* m_range;
    QTableWidget* m_table;
    std::vector<ScopeChannelStats> m_stats;
    std::uint64_t m_updates = 0;
};

// The spectrum drawn like the waveform: black plot, frequency axis in Hz,
// amplitude axis in volts or dBV, and a cursor the user places with the
// left button.
class CFftPlot : public QWidget {
    Q_OBJECT
public:
    explicit CFftPlot(QWidget* parent = nullptr);
    void SetSpectrum(std::vector<double> amplitudes, double binHz, std::uint32_t colour);
    // Volts peak per bin, whatever the unit shown.
    const std::vector<double>& Amplitudes() const { return m_amp; }
    void SetDbv(bool dbv);
    bool Dbv() const { return m_dbv; }
    // The cursor's frequency; negative = none.
    void SetCursorHz(double hz);
    double CursorHz() const { return m_cursorHz; }
    // The plot's frequency at a point of the widget (clamped to the axis).
    double FrequencyAt(int x) const;

signals:
    void CursorMoved(double hz);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QRect PlotRect() const;

    std::vector<double> m_amp;
    double m_binHz = 0.0;
    std::uint32_t m_colour = 0xFFFFFF;
    bool m_dbv = false;
    double m_cursorHz = -1.0;
};

// The spectrum of one channel over the visible range, between the X cursors
// or over all the data (from its start; a live panel's default), computed again after every refresh of the
// panel; successive spectra can be averaged.
class CDlgScopeFft : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeFft(CScopePanel* panel, QWidget* parent = nullptr);
    QComboBox* ChannelList() const { return m_channel; }
    QComboBox* WindowList() const { return m_window; }
    QComboBox* PointsList() const { return m_points; }
    QCheckBox* ZeroPad() const { return m_zeroPad; }
    QComboBox* UnitList() const { return m_unit; }
    QSpinBox* Averaging() const { return m_average; }
    QRadioButton* VisibleChoice() const { return m_visible; }
    QRadioButton* CursorsChoice() const { return m_cursors; }
    QRadioButton* AllChoice() const { return m_all; }
    CFftPlot* Plot() const { return m_plot; }
    const CSpectrum& Spectrum() const { return m_spectrum; }
    // The strongest peak above 0 Hz of the channel shown, placed between the
    // bins (0 when none).
    double PeakHz() const { return m_peak.frequency; }
    const SpectrumPeak& Peak() const { return m_peak; }
    // The range the spectrum was taken over.
    ScanRange Range() const { return m_range; }
    // Spectra computed since the dialog opened.
    std::uint64_t Updates() const { return m_updates; }
    // Computes the spectrum anew (and adds it to the average).
    void Update();

private:
    void Restart();
    void FillChannels();
    void ShowCursorReading();

    CScopePanel* m_panel;
    QComboBox* m_channel;
    QComboBox* m_window;
    QComboBox* m_points;
    QCheckBox* m_zeroPad;
    QComboBox* m_unit;
    QSpinBox* m_average;
    QRadioButton* m_visible;
    QRadioButton* m_cursors;
    QRadioButton* m_all;
    CFftPlot* m_plot;
    QLabel* m_peakText;
    QLabel* m_info;
    QLabel* m_cursorText;
    CSpectrum m_spectrum;
    SpectrumPeak m_peak;
    ScanRange m_range;
    std::uint64_t m_updates = 0;
};

// The live display's trigger, applied as it is changed.
class CDlgScopeTrigger : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeTrigger(CScopePanel* panel, QWidget* parent = nullptr);
    QCheckBox* Enabled() const { return m_on; }
    QComboBox* ChannelList() const { return m_channel; }
    QDoubleSpinBox* Level() const { return m_level; }
    QRadioButton* Rising() const { return m_rising; }
    QRadioButton* Falling() const { return m_falling; }
    QSpinBox* PreTrigger() const { return m_pre; }
    QComboBox* ModeList() const { return m_mode; }
    QPushButton* Rearm() const { return m_rearm; }
    QLabel* State() const { return m_state; }
    // What the controls say.
    ScopeTrigger Chosen() const;

private:
    void Apply();
    void ShowState();
    void FillChannels();

    CScopePanel* m_panel;
    QCheckBox* m_on;
    QComboBox* m_channel;
    QDoubleSpinBox* m_level;
    QRadioButton* m_rising;
    QRadioButton* m_falling;
    QSpinBox* m_pre;
    QComboBox* m_mode;
    QPushButton* m_rearm;
    QLabel* m_state;
    bool m_filling = false;
};

class CDlgScopeJump : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeJump(CScopePanel* panel, QWidget* parent = nullptr);
    // "确定": jumps; a time that is no number or lies outside the data is
    // refused with a message and the dialog stays open.
    void accept() override;

private:
    CScopePanel* m_panel;
    QLineEdit* m_time;
};

}  // namespace morvik
