// The scope panel's dialogs: "导出" (340), "通道统计" (341), "频谱(FFT)"
// (342) and "跳转到时间" (343). Each works on the panel it was opened for.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "scope_analysis.h"

class QComboBox;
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
    QRadioButton* m_csv;
    QRadioButton* m_png;
    QLineEdit* m_path;
    QLabel* m_range;
};

class CDlgScopeStats : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeStats(CScopePanel* panel, QWidget* parent = nullptr);
    QTableWidget* Table() const { return m_table; }
    const std::vector<ScopeChannelStats>& Stats() const { return m_stats; }

private:
    QTableWidget* m_table;
    std::vector<ScopeChannelStats> m_stats;
};

// The spectrum drawn like the waveform: black plot, frequency axis in Hz,
// amplitude axis in volts.
class CFftPlot : public QWidget {
    Q_OBJECT
public:
    explicit CFftPlot(QWidget* parent = nullptr);
    void SetSpectrum(std::vector<double> amplitudes, double binHz, std::uint32_t colour);
    const std::vector<double>& Amplitudes() const { return m_amp; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> m_amp;
    double m_binHz = 0.0;
    std::uint32_t m_colour = 0xFFFFFF;
};

class CDlgScopeFft : public QDialog {
    Q_OBJECT
public:
    explicit CDlgScopeFft(CScopePanel* panel, QWidget* parent = nullptr);
    QComboBox* ChannelList() const { return m_channel; }
    CFftPlot* Plot() const { return m_plot; }
    // Frequency of the strongest bin above 0 Hz of the channel shown (0 when none).
    double PeakHz() const { return m_peakHz; }

private:
    void ShowChannel();

    CScopePanel* m_panel;
    QComboBox* m_channel;
    CFftPlot* m_plot;
    QLabel* m_peak;
    QLabel* m_info;
    double m_peakHz = 0.0;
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
