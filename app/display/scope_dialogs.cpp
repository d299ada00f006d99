/*
 * Builds and runs the scope panel's dialogs for export, statistics, spectrum, trigger and jumping
 * to a time. They hold a pointer to the panel, ask it for ranges, source and results, and send
 * choices back to it. Export and jump run modally and do their work in accept, which closes the
 * dialog only on success. The other three stay open beside the panel and refresh on its signals.
 * Their constructors fill the widgets before connecting most signals, then run one update by hand,
 * so that handlers do not meet a half-built dialog.
 */
#include "scope_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "digitdraw.h"
#include "display_types.h"
#include "drawwave.h"
#include "res/message_box.h"
#include "scope_panel.h"

namespace morvik {

namespace {

// Widgets carry the decimal text of their control id as object name, which is how they can be
// found by id.
QString Id(int id) { return QString::number(id); }

// "确定" and "取消" (or one "关闭") at the bottom right.
QHBoxLayout* ButtonRow(QDialog* dlg, bool withOk) {
    // The row has no parent yet; the caller must add it to a layout, which then owns it.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (withOk) {
        auto* ok = new QPushButton(QStringLiteral("确定"), dlg);
        ok->setObjectName(Id(IDC_SCOPE_OK));
        ok->setDefault(true);
        // QDialog::accept is virtual, so in a dialog that overrides it this button runs the
        // override with its checks first.
        QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
        row->addWidget(ok);
    }
    auto* cancel = new QPushButton(withOk ? QStringLiteral("取消") : QStringLiteral("关闭"), dlg);
    cancel->setObjectName(Id(IDC_SCOPE_CANCEL));
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    row->addWidget(cancel);
    return row;
}

QString ScanRangeText(const ScanRange& r) {
    // Handled first because first + count - 1 would name a scan before the start, or wrap at 0.
    // Otherwise first 100 and count 50 read as 100 to 149.
    if (r.count == 0) return QStringLiteral("无数据");
    return QStringLiteral("第 %1 至 %2 点（共 %3 点）")
        .arg(qulonglong(r.first))
        .arg(qulonglong(r.first + r.count - 1))
        .arg(qulonglong(r.count));
}

QString HertzText(double f) {
    if (f >= 1e6) return QString::asprintf("%.3f MHz", f * 1e-6);
    if (f >= 1e3) return QString::asprintf("%.3f KHz", f * 1e-3);
    return QString::asprintf("%.3f Hz", f);
}

}  // namespace

// ---- 导出 ---------------------------------------------------------------------

CDlgScopeExport::CDlgScopeExport(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_EXPORT));
    setWindowTitle(QStringLiteral("导出"));
    auto* layout = new QVBoxLayout(this);

    auto* rangeBox = new QGroupBox(QStringLiteral("范围"), this);
    auto* rangeRow = new QVBoxLayout(rangeBox);
    // Radio buttons exclude each other among those of the same parent. The range buttons belong to
    // rangeBox and the format buttons to formatBox, so the two choices stay independent.
    m_visible = new QRadioButton(QStringLiteral("可见范围"), rangeBox);
    m_visible->setObjectName(Id(IDC_EXPORT_VISIBLE));
    m_cursors = new QRadioButton(QStringLiteral("两光标(X0、X1)之间"), rangeBox);
    m_cursors->setObjectName(Id(IDC_EXPORT_CURSORS));
    m_visible->setChecked(true);
    m_range = new QLabel(rangeBox);
    m_range->setObjectName(Id(IDC_EXPORT_RANGE));
    rangeRow->addWidget(m_visible);
    rangeRow->addWidget(m_cursors);
    rangeRow->addWidget(m_range);
    layout->addWidget(rangeBox);

    auto* formatBox = new QGroupBox(QStringLiteral("格式"), this);
    auto* formatRow = new QVBoxLayout(formatBox);
    for (const ScopeExportFormat& f : ScopeExportFormats()) {
        auto* radio = new QRadioButton(f.label, formatBox);
        radio->setObjectName(Id(f.controlId));
        formatRow->addWidget(radio);
        // Kept in the order of ScopeExportFormats(), because Format() uses the position of the
        // checked button as an index into that table.
        m_formats.push_back(radio);
        // The range does not apply to a picture: it shows what is on screen.
        connect(radio, &QRadioButton::toggled, this, [this, picture = f.picture](bool on) {
            // A change of format emits toggled for both the old and the new button; only the one
            // switched on is acted upon.
            if (!on) return;
            m_visible->setEnabled(!picture);
            m_cursors->setEnabled(!picture);
            UpdateRangeText();
        });
    }
    // This already fires the handler above, which uses m_range, m_visible and m_cursors, so the
    // range box has to exist by now. It also needs at least one entry in the format table.
    m_formats.front()->setChecked(true);
    layout->addWidget(formatBox);

    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(new QLabel(QStringLiteral("文件"), this));
    m_path = new QLineEdit(this);
    m_path->setObjectName(Id(IDC_EXPORT_PATH));
    m_path->setMinimumWidth(260);
    fileRow->addWidget(m_path, 1);
    auto* browse = new QPushButton(QStringLiteral("浏览…"), this);
    browse->setObjectName(Id(IDC_EXPORT_BROWSE));
    connect(browse, &QPushButton::clicked, this, &CDlgScopeExport::Browse);
    fileRow->addWidget(browse);
    layout->addLayout(fileRow);
    layout->addLayout(ButtonRow(this, true));

    // One connection is enough for the pair: choosing either range button changes the state of
    // m_cursors.
    connect(m_cursors, &QRadioButton::toggled, this, &CDlgScopeExport::UpdateRangeText);
    UpdateRangeText();
}

bool CDlgScopeExport::BetweenCursors() const { return m_cursors->isChecked(); }
bool CDlgScopeExport::AsPng() const { return Format().picture; }

const ScopeExportFormat& CDlgScopeExport::Format() const {
    const std::vector<ScopeExportFormat>& table = ScopeExportFormats();
    for (std::size_t i = 0; i < m_formats.size(); ++i)
        if (m_formats[i]->isChecked()) return table[i];
    return table.front();
}
QString CDlgScopeExport::Path() const { return m_path->text().trimmed(); }

ScanRange CDlgScopeExport::ChosenRange() const {
    // Asked from the panel at each call instead of being stored, so the export uses the cursors
    // and view as they are when accept runs.
    return BetweenCursors() ? m_panel->CursorRange() : m_panel->VisibleRange();
}

void CDlgScopeExport::UpdateRangeText() {
    m_range->setText(AsPng() ? QStringLiteral("图片为当前显示的内容") : ScanRangeText(ChosenRange()));
}

void CDlgScopeExport::Browse() {
    const ScopeExportFormat& f = Format();
    QFileDialog dlg(this, QStringLiteral("导出") + f.label, Path(), f.filter);
    dlg.setObjectName(QStringLiteral("ScopeExportFileDialog"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    // Qt adds this suffix to a name typed without one, so the path taken over from the dialog
    // normally has it already. accept repeats the step for paths typed into the line edit.
    dlg.setDefaultSuffix(f.suffix);
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
        m_path->setText(dlg.selectedFiles().first());
}

// Every failure shows a message and returns before QDialog::accept, so the dialog stays open with
// its settings and the user can try again.
void CDlgScopeExport::accept() {
    QString path = Path();
    if (path.isEmpty()) {
        AfxMessageBox(QStringLiteral("请选择导出的文件"));
        return;
    }
    const ScopeExportFormat& f = Format();
    // Anything after the last dot of the file name counts as a suffix: "data" is extended, while
    // "run.1" is kept as typed.
    if (QFileInfo(path).suffix().isEmpty()) path += QLatin1Char('.') + f.suffix;
    QString error;
    bool ok;
    if (f.picture) {
        ok = m_panel->ExportPng(path, &error);
    } else {
        const ScanRange range = ChosenRange();
        // The count is tested first, so an empty range never reaches Export; the next line
        // supplies its error text.
        ok = range.count != 0 && m_panel->Export(f, path, range, &error);
        if (range.count == 0) error = QStringLiteral("没有可以导出的数据");
    }
    if (!ok) {
        // When no error text was provided, the message names the path instead.
        AfxMessageBox(QStringLiteral("导出失败：%1").arg(error.isEmpty() ? path : error));
        return;
    }
    // Shows the name really written, including a suffix added above.
    m_path->setText(path);
    QDialog::accept();
}

// ---- 通道统计 -------------------------------------------------------------------

CDlgScopeStats::CDlgScopeStats(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_STATS));
    setWindowTitle(QStringLiteral("通道统计"));
    auto* layout = new QVBoxLayout(this);
    auto* choices = new QHBoxLayout;
    m_visible = new QRadioButton(QStringLiteral("可见范围"), this);
    m_visible->setObjectName(Id(IDC_STATS_VISIBLE));
    m_visible->setChecked(true);
    m_cursors = new QRadioButton(QStringLiteral("两光标之间"), this);
    m_cursors->setObjectName(Id(IDC_STATS_CURSORS));
    choices->addWidget(m_visible);
    choices->addWidget(m_cursors);
    // The whole-block choice exists only for a block source. Otherwise m_block is not created
    // here, which is why Update tests it for null before asking its state.
    if (dynamic_cast<CScopeBlockSource*>(panel->Source()) != nullptr) {
        m_block = new QRadioButton(QStringLiteral("整个数据块"), this);
        m_block->setObjectName(Id(IDC_STATS_ALL));
        // The buttons share this dialog as parent, so checking this one clears m_visible, which
        // was checked above.
        m_block->setChecked(true);
        choices->addWidget(m_block);
    }
    choices->addStretch(1);
    layout->addLayout(choices);
    m_range = new QLabel(this);
    m_range->setObjectName(Id(IDC_STATS_RANGE));
    layout->addWidget(m_range);
    m_table = new QTableWidget(0, 6, this);
    m_table->setObjectName(Id(IDC_STATS_TABLE));
    m_table->setHorizontalHeaderLabels({QStringLiteral("通道"), QStringLiteral("平均值(V)"),
                                        QStringLiteral("有效值(V)"), QStringLiteral("最小值(V)"),
                                        QStringLiteral("最大值(V)"), QStringLiteral("频率估计")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setMinimumWidth(560);
    layout->addWidget(m_table, 1);
    layout->addLayout(ButtonRow(this, false));
    // Fills m_stats and the table before the sizing below, which depends on both. Four channels
    // give a height of 120 + 30 * 4 = 240, and from 16 channels on it stays at 600.
    Update();
    m_table->resizeColumnsToContents();
    resize(620, 120 + 30 * int(std::min<std::size_t>(m_stats.size(), 16)));
    connect(panel, &CScopePanel::Refreshed, this, &CDlgScopeStats::Update);
    // m_block needs no connection of its own, because moving to or from it toggles one of these
    // two. A change between these two toggles both and therefore runs Update twice.
    connect(m_visible, &QRadioButton::toggled, this, &CDlgScopeStats::Update);
    connect(m_cursors, &QRadioButton::toggled, this, &CDlgScopeStats::Update);
}

void CDlgScopeStats::Update() {
    ++m_updates;
    QString what;
    if (m_block != nullptr && m_block->isChecked()) {
        // Without a source the length is 0, so the measured range is empty and the label says that
        // there is no data.
        const std::uint64_t length = m_panel->Source() != nullptr ? m_panel->Source()->Facts().length : 0;
        m_measured = ScanRange{0, length};
        what = QStringLiteral("整个数据块：");
    } else if (m_cursors->isChecked()) {
        m_measured = m_panel->CursorRange();
        what = QStringLiteral("两光标之间：");
    } else {
        m_measured = m_panel->VisibleRange();
        what = QStringLiteral("可见范围：");
    }
    m_range->setText(what + ScanRangeText(m_measured));
    m_stats = m_panel->Statistics(m_measured);
    // Adjusts the table to the channels measured now. Rows that remain keep their items, and new
    // rows start with none, which the loop below handles.
    m_table->setRowCount(int(m_stats.size()));
    for (int r = 0; r < int(m_stats.size()); ++r) {
        const ScopeChannelStats& s = m_stats[std::size_t(r)];
        const QString cells[6] = {QString::asprintf("CH%u", s.channel),
                                  QString::asprintf("%.4f", s.mean),
                                  QString::asprintf("%.4f", s.rms),
                                  QString::asprintf("%.4f", s.minimum),
                                  QString::asprintf("%.4f", s.maximum),
                                  s.frequency ? HertzText(*s.frequency) : QStringLiteral("---")};
        for (int c = 0; c < 6; ++c) {
            QTableWidgetItem* item = m_table->item(r, c);
            // Items are created once and afterwards only get new text, so a refresh does not
            // rebuild the table. The table takes ownership of each item in setItem.
            if (item == nullptr) {
                item = new QTableWidgetItem;
                item->setTextAlignment(c == 0 ? Qt::Alignment(Qt::AlignCenter)
                                              : (Qt::AlignRight | Qt::AlignVCenter));
                m_table->setItem(r, c, item);
            }
            item->setText(cells[c]);
            // The channel number comes from the source and may exceed the colour table, so it is
            // checked before it is used as an index; such a channel keeps the default text colour.
            if (c == 0 && s.channel < std::size(kChannelColours))
                item->setForeground(ColourFromRef(kChannelColours[s.channel]).darker(150));
        }
    }
}

// ---- 频谱 --------------------------------------------------------------------------

namespace {

// The frequency axis: steps of 1, 2 or 5 × 10^n for about `ticks` labels.
double NiceStep(double span, int ticks) {
    // The span must be positive for the logarithm. For 500000 and 6 ticks, raw is about 83333, pw
    // is 10000 and m about 8.3, so the step becomes 10 * 10000 = 100000.
    const double raw = span / ticks;
    const double pw = std::pow(10.0, std::floor(std::log10(raw)));
    const double m = raw / pw;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * pw;
}

QString AmplitudeText(double volts, bool dbv, bool dc = false) {
    // The dc flag matters only for dBV and has to be true for bin 0, which AmplitudeToDbv treats
    // separately.
    if (dbv) return QString::asprintf("%.2f dBV", AmplitudeToDbv(volts, dc));
    return QString::asprintf("%.4f V", volts);
}

}  // namespace

CFftPlot::CFftPlot(QWidget* parent) : QWidget(parent) {
    setObjectName(Id(IDC_FFT_PLOT));
    setMinimumSize(480, 260);
    // Tells Qt not to clear the background, so paintEvent must cover the whole widget itself. That
    // is why it fills the rectangle before its early return.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// An empty vector clears the curve. The cursor is left alone: it is kept in hertz rather than as a
// bin, so it holds its place when the resolution changes.
void CFftPlot::SetSpectrum(std::vector<double> amplitudes, double binHz, std::uint32_t colour) {
    m_amp = std::move(amplitudes);
    m_binHz = binHz;
    m_colour = colour;
    update();
}

void CFftPlot::SetDbv(bool dbv) {
    m_dbv = dbv;
    update();
}

// A negative frequency stands for no cursor; paintEvent and ShowCursorReading both test for it.
void CFftPlot::SetCursorHz(double hz) {
    m_cursorHz = hz;
    update();
}

// The left margin holds the amplitude labels and the lower one the frequency labels. Painting and
// mouse handling both use this rectangle, so a click and the curve agree.
QRect CFftPlot::PlotRect() const { return rect().adjusted(70, 10, -14, -30); }

double CFftPlot::FrequencyAt(int x) const {
    const QRect plot = PlotRect();
    if (m_amp.size() < 2 || plot.width() <= 0) return 0.0;
    // The last element sits at the right edge, hence size - 1. With 513 bins of 10 Hz the axis
    // ends at 5120 Hz, and a click halfway across gives 2560 Hz.
    const double fmax = m_binHz * double(m_amp.size() - 1);
    return std::clamp(double(x - plot.left()) / double(plot.width()), 0.0, 1.0) * fmax;
}

void CFftPlot::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || m_amp.size() < 2) return QWidget::mousePressEvent(event);
    // The cursor is stored before the signal goes out, because the connected slot reads it back
    // through CursorHz().
    SetCursorHz(FrequencyAt(int(event->position().x())));
    emit CursorMoved(m_cursorHz);
}

void CFftPlot::mouseMoveEvent(QMouseEvent* event) {
    // A move event reports held buttons through buttons(); its button() is empty, so the test used
    // for a press would not work here. Positions outside the plot are clamped by FrequencyAt, so
    // dragging past an edge stops there.
    if (!(event->buttons() & Qt::LeftButton) || m_amp.size() < 2) return QWidget::mouseMoveEvent(event);
    SetCursorHz(FrequencyAt(int(event->position().x())));
    emit CursorMoved(m_cursorHz);
}

void CFftPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect plot = PlotRect();
    p.setPen(ColourFromRef(0xFFFF00));
    p.drawRect(plot.adjusted(-1, -1, 0, 0));
    if (m_amp.size() < 2 || plot.width() <= 0 || plot.height() <= 0) return;
    const QColor text = ColourFromRef(0xF7F3EF);
    const QColor grid = ColourFromRef(0xC8C8C8);
    QFont f = font();
    f.setPixelSize(12);
    p.setFont(f);
    const std::size_t n = m_amp.size();
    // The vertical axis: volts from 0 to a little above the highest bin, or
    // dBV in whole tens down to at most 140 dB below the top.
    std::vector<double> y(n);
    double top, bottom;
    if (m_dbv) {
        // Bin 0 is left out of both extremes, so a large constant offset does not set the scale
        // for the rest of the spectrum.
        double hi = kDbvFloor;
        for (std::size_t k = 0; k < n; ++k) {
            y[k] = AmplitudeToDbv(m_amp[k], k == 0);
            if (k > 0) hi = std::max(hi, y[k]);
        }
        double lo = hi;
        for (std::size_t k = 1; k < n; ++k) lo = std::min(lo, y[k]);
        // Four steps of a whole 10, 20, 30 or 40 dB.
        top = std::ceil((hi + 1e-9) / 10.0) * 10.0;
        const double reach = std::clamp(std::ceil((top - lo) / 40.0) * 40.0, 40.0, 160.0);
        bottom = top - reach;
    } else {
        for (std::size_t k = 0; k < n; ++k) y[k] = m_amp[k];
        // Starting at the second bin needs at least two of them, which the early return above
        // guarantees. A taller bin 0 is cut off at the upper edge by the clamp further down.
        top = *std::max_element(m_amp.begin() + 1, m_amp.end());
        // A spectrum of zeros would make top equal to bottom, and the scaling would then divide by
        // zero.
        if (!(top > 0)) top = 1.0;
        top *= 1.05;
        bottom = 0.0;
    }
    // Four intervals divide a reach in multiples of 40 dB into whole tens; the volt axis has two,
    // giving top, middle and zero.
    const int labels = m_dbv ? 4 : 2;
    for (int k = 0; k <= labels; ++k) {
        const int yy = plot.top() + plot.height() * k / labels;
        const double v = top - (top - bottom) * double(k) / labels;
        p.setPen(text);
        p.drawText(QRect(0, yy - 8, plot.left() - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                   m_dbv ? QString::asprintf("%.0f dBV", v) : QString::asprintf("%.4g V", v));
        p.setPen(QPen(grid, 1, Qt::DotLine));
        if (k > 0 && k < labels) p.drawLine(plot.left(), yy, plot.right(), yy);
    }
    // Frequency labels at steps of 1, 2 or 5 × 10^n Hz.
    const double fmax = m_binHz * double(n - 1);
    // With a bin width of 0 there is no frequency scale, so labels and cursor are left out while
    // the curve is still drawn.
    if (fmax > 0) {
        const double step = NiceStep(fmax, 6);
        // The 0.999 keeps a step that falls on the right edge from being labelled, even when
        // repeated addition leaves v slightly below fmax.
        for (double v = step; v < fmax * 0.999; v += step) {
            const int x = plot.left() + int(v / fmax * plot.width());
            p.setPen(QPen(grid, 1, Qt::DotLine));
            p.drawLine(x, plot.top(), x, plot.bottom());
            p.setPen(text);
            p.drawText(QRect(x - 50, plot.bottom() + 4, 100, 16), Qt::AlignCenter, HertzText(v));
        }
    }
    QPolygon line;
    for (std::size_t k = 0; k < n; ++k) {
        // Values outside the axis are held at its edges, such as a 0 Hz bin above the top or below
        // the bottom. Bins are spread evenly, from the left edge for the first to the right edge
        // for the last.
        const double f01 = std::clamp((y[k] - bottom) / (top - bottom), 0.0, 1.0);
        line << QPoint(plot.left() + int(double(k) / double(n - 1) * plot.width()),
                       plot.bottom() - int(f01 * plot.height()));
    }
    p.setPen(ColourFromRef(m_colour));
    p.drawPolyline(line);
    if (m_cursorHz >= 0 && fmax > 0) {
        // A cursor beyond the end of the present spectrum is drawn at the right edge, while its
        // stored frequency stays unchanged.
        const int x = plot.left() + int(std::min(m_cursorHz, fmax) / fmax * plot.width());
        p.setPen(QPen(ColourFromRef(0xFFC0FF), 1, Qt::DashDotLine));
        p.drawLine(x, plot.top(), x, plot.bottom());
    }
}

CDlgScopeFft::CDlgScopeFft(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_FFT));
    setWindowTitle(QStringLiteral("频谱(FFT)"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("通道"), this));
    m_channel = new QComboBox(this);
    m_channel->setObjectName(Id(IDC_FFT_CHANNEL));
    top->addWidget(m_channel);
    m_peakText = new QLabel(this);
    m_peakText->setObjectName(Id(IDC_FFT_PEAK));
    top->addWidget(m_peakText, 1);
    layout->addLayout(top);

    // The choices, in a row of their own under the channel.
    auto* choices = new QHBoxLayout;
    choices->addWidget(new QLabel(QStringLiteral("窗函数"), this));
    m_window = new QComboBox(this);
    m_window->setObjectName(Id(IDC_FFT_WINDOW));
    for (int w = 0; w < kFftWindowCount; ++w)
        m_window->addItem(QString::fromUtf8(FftWindowName(FftWindow(w))), w);
    // Works because the items were added in the order of the enum values, which makes index and
    // value equal.
    m_window->setCurrentIndex(int(FftWindow::Hann));
    choices->addWidget(m_window);
    choices->addWidget(new QLabel(QStringLiteral("点数"), this));
    m_points = new QComboBox(this);
    m_points->setObjectName(Id(IDC_FFT_POINTS));
    m_points->addItem(QStringLiteral("自动"), 0);
    // Offers powers of two from 256 to 1048576. The item data carries the number, and the 0 of the
    // automatic entry tells Update to use the panel's own limit.
    for (int p = 8; p <= 20; ++p) m_points->addItem(QString::number(1 << p), 1 << p);
    choices->addWidget(m_points);
    m_zeroPad = new QCheckBox(QStringLiteral("补零"), this);
    m_zeroPad->setObjectName(Id(IDC_FFT_ZERO_PAD));
    choices->addWidget(m_zeroPad);
    choices->addWidget(new QLabel(QStringLiteral("单位"), this));
    m_unit = new QComboBox(this);
    m_unit->setObjectName(Id(IDC_FFT_UNIT));
    m_unit->addItem(QStringLiteral("V"));
    m_unit->addItem(QStringLiteral("dBV"));
    choices->addWidget(m_unit);
    choices->addWidget(new QLabel(QStringLiteral("平均"), this));
    m_average = new QSpinBox(this);
    m_average->setObjectName(Id(IDC_FFT_AVERAGE));
    m_average->setRange(1, 64);
    m_average->setValue(1);
    choices->addWidget(m_average);
    m_visible = new QRadioButton(QStringLiteral("可见范围"), this);
    m_visible->setObjectName(Id(IDC_FFT_VISIBLE));
    m_visible->setChecked(true);
    m_cursors = new QRadioButton(QStringLiteral("两光标之间"), this);
    m_cursors->setObjectName(Id(IDC_FFT_CURSORS));
    m_all = new QRadioButton(QStringLiteral("全部数据"), this);
    m_all->setObjectName(Id(IDC_FFT_ALL));
    // Live, the whole block by default (the view shows only its start).
    if (dynamic_cast<CScopeBlockSource*>(panel->Source()) != nullptr) m_all->setChecked(true);
    choices->addWidget(m_visible);
    choices->addWidget(m_cursors);
    choices->addWidget(m_all);
    choices->addStretch(1);
    layout->addLayout(choices);

    m_plot = new CFftPlot(this);
    layout->addWidget(m_plot, 1);
    m_info = new QLabel(this);
    m_info->setObjectName(Id(IDC_FFT_INFO));
    layout->addWidget(m_info);
    m_cursorText = new QLabel(this);
    m_cursorText->setObjectName(Id(IDC_FFT_CURSOR));
    layout->addWidget(m_cursorText);
    layout->addLayout(ButtonRow(this, false));
    // The widgets get their starting values before the connections below exist, so setting them up
    // does not compute a spectrum each time. The single Update at the end of the constructor does
    // the first one.
    FillChannels();
    // These choices change what is being averaged, so they go through Restart, which discards the
    // average first. m_visible is not connected, because switching to or from it toggles m_cursors
    // or m_all.
    connect(m_channel, &QComboBox::currentIndexChanged, this, &CDlgScopeFft::Restart);
    connect(m_window, &QComboBox::currentIndexChanged, this, &CDlgScopeFft::Restart);
    connect(m_points, &QComboBox::currentIndexChanged, this, &CDlgScopeFft::Restart);
    connect(m_zeroPad, &QCheckBox::toggled, this, &CDlgScopeFft::Restart);
    connect(m_average, &QSpinBox::valueChanged, this, &CDlgScopeFft::Restart);
    connect(m_cursors, &QRadioButton::toggled, this, &CDlgScopeFft::Restart);
    connect(m_all, &QRadioButton::toggled, this, &CDlgScopeFft::Restart);
    // A new unit changes only how amplitudes are shown, so it does not call ResetAverage.
    connect(m_unit, &QComboBox::currentIndexChanged, this, [this](int unit) {
        m_plot->SetDbv(unit == 1);
        Update();
    });
    connect(m_plot, &CFftPlot::CursorMoved, this, &CDlgScopeFft::ShowCursorReading);
    connect(panel, &CScopePanel::Refreshed, this, &CDlgScopeFft::Update);
    resize(860, 460);
    Update();
}

void CDlgScopeFft::FillChannels() {
    const std::vector<std::uint32_t> shown = m_panel->ShownChannels();
    std::vector<std::uint32_t> listed;
    for (int i = 0; i < m_channel->count(); ++i) listed.push_back(m_channel->itemData(i).toUInt());
    // This runs at every Update, so an unchanged list is left alone; otherwise each refresh would
    // rebuild the combo box and discard the average.
    if (listed == shown) return;
    const QVariant was = m_channel->currentData();
    // Without the blocker, clearing and refilling would emit currentIndexChanged and enter
    // Restart, Update and this method again in the middle of the rebuild.
    const QSignalBlocker quiet(m_channel);
    m_channel->clear();
    for (std::uint32_t c : shown) m_channel->addItem(QString::asprintf("CH%u", c), c);
    // The selection is found again by channel number, since its position may have moved. If the
    // channel is gone the first one is taken, or none when the list is empty.
    const int again = was.isValid() ? m_channel->findData(was) : -1;
    m_channel->setCurrentIndex(again >= 0 ? again : (m_channel->count() > 0 ? 0 : -1));
    // The selected channel may be another one now, and averaging across two channels would have no
    // meaning.
    m_spectrum.ResetAverage();
}

void CDlgScopeFft::Restart() {
    m_spectrum.ResetAverage();
    Update();
}

void CDlgScopeFft::Update() {
    ++m_updates;
    FillChannels();
    // Cleared before any early exit, so that no peak of an earlier spectrum remains when nothing
    // can be computed.
    m_peak = SpectrumPeak{};
    const bool dbv = m_unit->currentIndex() == 1;
    // Common exit for cases without a spectrum: it empties plot and readings, so old results do
    // not stand beside the explanation.
    auto nothing = [&](const QString& why) {
        m_plot->SetSpectrum({}, 0.0, 0xFFFFFF);
        m_info->setText(why);
        m_peakText->clear();
        m_cursorText->clear();
    };
    IScopeSource* source = m_panel->Source();
    if (m_channel->currentIndex() < 0 || source == nullptr)
        return nothing(QStringLiteral("没有显示的通道"));
    const std::uint32_t channel = m_channel->currentData().toUInt();
    const bool cursors = m_cursors->isChecked();
    const bool all = m_all->isChecked();
    m_range = all ? ScanRange{0, source->Facts().length}
                  : (cursors ? m_panel->CursorRange() : m_panel->VisibleRange());
    SpectrumRequest request;
    request.window = FftWindow(m_window->currentData().toInt());
    request.points = std::size_t(m_points->currentData().toULongLong());
    request.zeroPad = m_zeroPad->isChecked();
    // The scans read: as many as the transform takes at most.
    const std::uint64_t limit = request.points != 0
                                    ? std::min<std::uint64_t>(request.points, CScopePanel::kFftMaxScans)
                                    : CScopePanel::kFftLimit;
    // Reads from the start of the range and no further than the limit: with 1024 points chosen, at
    // most the first 1024 scans of it are used.
    const std::vector<double> volts = ChannelVolts(*source, m_range, channel, m_panel->Conversion(), limit);
    const double rate = source->Facts().rate;
    m_spectrum.SetAveraging(unsigned(m_average->value()));
    // An empty vector, which ChannelVolts also answers when there is no conversion for the range,
    // is passed on here and judged by Compute. On failure the method leaves before the results are
    // read.
    if (!m_spectrum.Compute(volts.data(), volts.size(), request, rate))
        return nothing(QStringLiteral("点数太少，无法计算频谱"));
    m_peak = m_spectrum.Peak();
    const double binHz = m_spectrum.BinHz();
    // Without a sampling rate the bins have no frequency, so the label says that the rate is
    // unknown instead of naming a peak.
    m_peakText->setText(rate > 0 && m_peak.found
                            ? QStringLiteral("峰值：%1，%2")
                                  .arg(HertzText(m_peak.frequency))
                                  .arg(dbv ? AmplitudeText(m_peak.amplitude, true)
                                           : QString::number(m_peak.amplitude, 'f', 4) +
                                                 QStringLiteral(" V"))
                            : (rate > 0 ? QStringLiteral("没有峰值") : QStringLiteral("采样频率未知")));
    QString info = QStringLiteral("%1前 %2 点")
                       .arg(all ? QStringLiteral("全部数据")
                                : (cursors ? QStringLiteral("两光标之间") : QStringLiteral("可见范围")))
                       .arg(qulonglong(m_spectrum.SamplesUsed()));
    // The two counts differ when the transform is longer than the data; the text then names the
    // padded length too.
    if (m_spectrum.Points() != m_spectrum.SamplesUsed())
        info += QStringLiteral("（补零至 %1 点）").arg(qulonglong(m_spectrum.Points()));
    info += QStringLiteral("，%1，分辨率 %2")
                .arg(QString::fromUtf8(FftWindowName(request.window)))
                .arg(binHz > 0 ? HertzText(binHz) : QStringLiteral("---"));
    if (m_spectrum.Averaging() > 1)
        info += QStringLiteral("，平均 %1/%2 次").arg(m_spectrum.Averaged()).arg(m_spectrum.Averaging());
    m_info->setText(info);
    // The colour table is indexed only for channel numbers below 16; a higher one is drawn in
    // white.
    m_plot->SetSpectrum(m_spectrum.Amplitudes(), binHz, channel < 16 ? kChannelColours[channel] : 0xFFFFFF);
    // The cursor may have stayed in place while amplitudes and bin width changed, so its reading
    // is worked out again.
    ShowCursorReading();
}

void CDlgScopeFft::ShowCursorReading() {
    const double hz = m_plot->CursorHz();
    if (hz < 0 || m_spectrum.Amplitudes().empty() || !(m_spectrum.BinHz() > 0)) {
        m_cursorText->setText(m_spectrum.BinHz() > 0 ? QStringLiteral("光标：在频谱上单击放置")
                                                     : QString());
        return;
    }
    // The bin under the cursor.
    const double bin = m_spectrum.BinHz();
    // Rounds to the nearest bin and stays within the last one. With 10 Hz bins a click at 47 Hz
    // selects bin 5, and the text then names 50 Hz, the frequency of the bin and not of the click.
    const std::size_t k = std::min(m_spectrum.Amplitudes().size() - 1, std::size_t(std::llround(hz / bin)));
    m_cursorText->setText(QStringLiteral("光标：%1，%2")
                              .arg(HertzText(double(k) * bin))
                              .arg(AmplitudeText(m_spectrum.Amplitudes()[k], m_unit->currentIndex() == 1,
                                                 k == 0)));
}

// ---- 触发 --------------------------------------------------------------------------

CDlgScopeTrigger::CDlgScopeTrigger(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_TRIGGER));
    setWindowTitle(QStringLiteral("触发"));
    // This must be a copy: FillChannels below ends in Apply, which overwrites the panel's trigger
    // before the remembered channel has been selected.
    const ScopeTrigger t = panel->Trigger();
    auto* layout = new QVBoxLayout(this);
    m_on = new QCheckBox(QStringLiteral("启用触发（只改变显示，存盘仍得到每个扫描）"), this);
    m_on->setObjectName(Id(IDC_TRIGGER_ON));
    m_on->setChecked(t.enabled);
    layout->addWidget(m_on);
    auto* form = new QFormLayout;
    m_channel = new QComboBox(this);
    m_channel->setObjectName(Id(IDC_TRIGGER_CHANNEL));
    form->addRow(QStringLiteral("通道"), m_channel);
    m_level = new QDoubleSpinBox(this);
    m_level->setObjectName(Id(IDC_TRIGGER_LEVEL));
    m_level->setRange(-10.0, 10.0);
    m_level->setDecimals(3);
    m_level->setSingleStep(0.1);
    // Set after the limits, since a spin box clamps its value to the range in force at that
    // moment.
    m_level->setValue(t.level);
    form->addRow(QStringLiteral("电平(V)"), m_level);
    auto* slopes = new QHBoxLayout;
    m_rising = new QRadioButton(QStringLiteral("上升沿"), this);
    m_rising->setObjectName(Id(IDC_TRIGGER_RISING));
    m_falling = new QRadioButton(QStringLiteral("下降沿"), this);
    m_falling->setObjectName(Id(IDC_TRIGGER_FALLING));
    (t.slope == TriggerSlope::Rising ? m_rising : m_falling)->setChecked(true);
    slopes->addWidget(m_rising);
    slopes->addWidget(m_falling);
    slopes->addStretch(1);
    form->addRow(QStringLiteral("边沿"), slopes);
    m_pre = new QSpinBox(this);
    m_pre->setObjectName(Id(IDC_TRIGGER_PRE));
    m_pre->setRange(0, 100);
    m_pre->setSuffix(QStringLiteral(" %"));
    // The panel keeps the position as a fraction and the box shows percent, so 0.25 becomes 25;
    // Chosen divides by 100 again.
    m_pre->setValue(int(std::lround(t.preTrigger * 100.0)));
    form->addRow(QStringLiteral("预触发位置"), m_pre);
    auto* modes = new QHBoxLayout;
    m_mode = new QComboBox(this);
    m_mode->setObjectName(Id(IDC_TRIGGER_MODE));
    m_mode->addItem(QStringLiteral("自动"), int(TriggerMode::Auto));
    m_mode->addItem(QStringLiteral("正常"), int(TriggerMode::Normal));
    m_mode->addItem(QStringLiteral("单次"), int(TriggerMode::Single));
    // Uses the mode's number as an index, so the items have to be added in the order of the enum
    // values.
    m_mode->setCurrentIndex(int(t.mode));
    modes->addWidget(m_mode);
    m_rearm = new QPushButton(QStringLiteral("重新单次"), this);
    m_rearm->setObjectName(Id(IDC_TRIGGER_REARM));
    modes->addWidget(m_rearm);
    modes->addStretch(1);
    form->addRow(QStringLiteral("方式"), modes);
    layout->addLayout(form);
    m_state = new QLabel(this);
    m_state->setObjectName(Id(IDC_TRIGGER_STATE));
    layout->addWidget(m_state);
    layout->addLayout(ButtonRow(this, false));
    // Called once the other widgets exist, because its Apply reads the choices through Chosen and
    // ShowState writes to m_rearm and m_state. The next line then puts back the channel from the
    // copy.
    FillChannels();
    if (const int i = m_channel->findData(t.channel); i >= 0) m_channel->setCurrentIndex(i);

    connect(m_on, &QCheckBox::toggled, this, &CDlgScopeTrigger::Apply);
    connect(m_channel, &QComboBox::currentIndexChanged, this, &CDlgScopeTrigger::Apply);
    connect(m_level, &QDoubleSpinBox::valueChanged, this, &CDlgScopeTrigger::Apply);
    // The two slope buttons exclude each other, so a change of m_rising reports either choice and
    // m_falling needs no connection.
    connect(m_rising, &QRadioButton::toggled, this, &CDlgScopeTrigger::Apply);
    connect(m_pre, &QSpinBox::valueChanged, this, &CDlgScopeTrigger::Apply);
    connect(m_mode, &QComboBox::currentIndexChanged, this, &CDlgScopeTrigger::Apply);
    connect(m_rearm, &QPushButton::clicked, this, [this] {
        m_panel->RearmTrigger();
        ShowState();
    });
    connect(panel, &CScopePanel::Refreshed, this, [this] {
        FillChannels();
        ShowState();
    });
    connect(panel, &CScopePanel::BlockOffered, this, [this] {
        FillChannels();
        ShowState();
    });
    // Nothing was connected when the channel was restored above, so the complete selection is sent
    // to the panel here.
    Apply();
}

void CDlgScopeTrigger::FillChannels() {
    // Every acquired channel, drawn or not: a scope triggers on a hidden one too.
    std::vector<std::uint32_t> shown;
    if (IScopeSource* source = m_panel->Source()) {
        // The channel numbers run from first to last inclusive; the test of the count keeps a
        // source without channels from adding entries.
        const ScopeFacts f = source->Facts();
        for (std::uint32_t c = f.first; c <= f.last && f.ChannelCount() != 0; ++c) shown.push_back(c);
    }
    std::vector<std::uint32_t> listed;
    for (int i = 0; i < m_channel->count(); ++i) listed.push_back(m_channel->itemData(i).toUInt());
    // With the same channels as before, neither the level's limits nor the panel's trigger is
    // touched by a refresh.
    if (listed == shown) return;
    const QVariant was = m_channel->currentData();
    // Holds back Apply while the box is rebuilt. Clearing it leaves no current channel, and Chosen
    // would then report the trigger as disabled to the panel.
    m_filling = true;
    m_channel->clear();
    for (std::uint32_t c : shown) m_channel->addItem(QString::asprintf("CH%u", c), c);
    const int again = was.isValid() ? m_channel->findData(was) : -1;
    m_channel->setCurrentIndex(again >= 0 ? again : (m_channel->count() > 0 ? 0 : -1));
    // Has to be reset before the Apply at the end, which would otherwise return without doing
    // anything.
    m_filling = false;
    // The level's limits: the range of the data shown.
    if (IScopeSource* source = m_panel->Source())
        if (const std::optional<VoltScale> scale = ScaleOfRange(source->Facts().rangeCode))
            m_level->setRange(scale->bottom, scale->top);
    // The channel may have fallen back to the first one and the level may have been clamped to new
    // limits, so the panel is given the values now shown.
    Apply();
}

ScopeTrigger CDlgScopeTrigger::Chosen() const {
    ScopeTrigger t;
    // The trigger counts as enabled only with a channel selected; with an empty list the check box
    // alone does not switch it on.
    t.enabled = m_on->isChecked() && m_channel->currentIndex() >= 0;
    t.channel = m_channel->currentIndex() >= 0 ? m_channel->currentData().toUInt() : 0;
    t.level = m_level->value();
    t.slope = m_rising->isChecked() ? TriggerSlope::Rising : TriggerSlope::Falling;
    t.preTrigger = double(m_pre->value()) / 100.0;
    t.mode = TriggerMode(m_mode->currentData().toInt());
    return t;
}

void CDlgScopeTrigger::Apply() {
    if (m_filling) return;
    // Sends the complete set of choices on any change, then refreshes the state line, which is
    // read back from the panel.
    m_panel->SetTrigger(Chosen());
    ShowState();
}

void CDlgScopeTrigger::ShowState() {
    const ScopeTrigger& t = m_panel->Trigger();
    // Rearming applies only to an enabled trigger in single mode, so the button is disabled
    // otherwise.
    m_rearm->setEnabled(t.enabled && t.mode == TriggerMode::Single);
    QString state;
    // The order of the tests decides which text wins: off comes first, then a held single shot,
    // then waiting, and only then a found edge. The last two cases tell automatic mode from the
    // others when none of these applies.
    if (!t.enabled) state = QStringLiteral("触发关闭：每个数据块照原样显示");
    else if (m_panel->TriggerHolding()) state = QStringLiteral("单次已触发，显示保持");
    else if (m_panel->TriggerWaiting()) state = QStringLiteral("等待触发");
    else if (m_panel->TriggerEdge()) state = QStringLiteral("已触发");
    else if (t.mode == TriggerMode::Auto) state = QStringLiteral("自动：未找到触发沿，照原样显示");
    else state = QStringLiteral("等待触发");
    m_state->setText(state);
}

// ---- 跳转到时间 ------------------------------------------------------------------

CDlgScopeJump::CDlgScopeJump(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_JUMP));
    setWindowTitle(QStringLiteral("跳转到时间"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_time = new QLineEdit(this);
    m_time->setObjectName(Id(IDC_JUMP_TIME));
    const double rate = panel->Source() != nullptr ? panel->Source()->Facts().rate : 0.0;
    // Starts with the time at the left of the view: scan 50000 at a rate of 100000 gives 0.5.
    // Without a rate the field stays blank, as there is no time to show.
    if (rate > 0) m_time->setText(QString::number(double(panel->ViewStart()) / rate, 'g', 10));
    form->addRow(QStringLiteral("时间(秒)"), m_time);
    layout->addLayout(form);
    layout->addLayout(ButtonRow(this, true));
}

void CDlgScopeJump::accept() {
    bool ok = false;
    const double t = m_time->text().trimmed().toDouble(&ok);
    const ScopeFacts f = m_panel->Source() != nullptr ? m_panel->Source()->Facts() : ScopeFacts{};
    // Tested before the input, because the message below divides by the rate.
    if (!(f.rate > 0)) {
        AfxMessageBox(QStringLiteral("采样频率为0，无法按时间跳转"));
        return;
    }
    // A text that is not a number never reaches JumpToTime. Both kinds of refusal show the valid
    // span and leave the dialog open; 1000 scans at a rate of 100 end at 999 / 100 = 9.99 seconds.
    if (!ok || !m_panel->JumpToTime(t)) {
        AfxMessageBox(QStringLiteral("请输入 0 至 %1 秒之间的时间")
                          .arg(double(f.length == 0 ? 0 : f.length - 1) / f.rate, 0, 'g', 10));
        return;
    }
    QDialog::accept();
}

// ---- the panel's dialog commands ----------------------------------------------

void CScopePanel::RunExportDialog() {
    CDlgScopeExport dlg(this, this);
    // The result is not needed, because the dialog's accept has already written the file.
    dlg.exec();
}

namespace {

// Shows a dialog of the panel that stays open beside it: made at the first
// request (and gone when closed), brought to the front after that.
template <typename Dialog>
Dialog* ShowModeless(QPointer<Dialog>& slot, CScopePanel* panel) {
    // A QPointer becomes null by itself when its dialog is deleted, so after closing, the next
    // request builds a new one instead of using a dead pointer. The panel is also the parent and
    // deletes a dialog still open when it goes.
    if (slot.isNull()) {
        slot = new Dialog(panel, panel);
        slot->setAttribute(Qt::WA_DeleteOnClose);
        slot->setModal(false);
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
    return slot.data();
}

}  // namespace

// Null as long as no such dialog exists, which includes the time after it was closed and deleted;
// the same holds for the two accessors below.
CDlgScopeStats* CScopePanel::StatsDialog() const { return m_statsDialog.data(); }
CDlgScopeFft* CScopePanel::FftDialog() const { return m_fftDialog.data(); }
CDlgScopeTrigger* CScopePanel::TriggerDialog() const { return m_triggerDialog.data(); }

void CScopePanel::RunStatsDialog() { ShowModeless(m_statsDialog, this); }

void CScopePanel::RunFftDialog() { ShowModeless(m_fftDialog, this); }

void CScopePanel::RunTriggerDialog() { ShowModeless(m_triggerDialog, this); }

void CScopePanel::RunJumpDialog() {
    CDlgScopeJump dlg(this, this);
    dlg.exec();
}

}  // namespace morvik
