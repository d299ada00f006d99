#include "scope_dialogs.h"

#include <QComboBox>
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

#include "digitdraw.h"
#include "display_types.h"
#include "drawwave.h"
#include "res/message_box.h"
#include "scope_panel.h"

namespace morvik {

namespace {

QString Id(int id) { return QString::number(id); }

// "确定" and "取消" (or one "关闭") at the bottom right.
QHBoxLayout* ButtonRow(QDialog* dlg, bool withOk) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (withOk) {
        auto* ok = new QPushButton(QStringLiteral("确定"), dlg);
        ok->setObjectName(Id(IDC_SCOPE_OK));
        ok->setDefault(true);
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
    m_csv = new QRadioButton(QStringLiteral("CSV数据(时间、电压)"), formatBox);
    m_csv->setObjectName(Id(IDC_EXPORT_CSV));
    m_png = new QRadioButton(QStringLiteral("PNG图片(当前显示)"), formatBox);
    m_png->setObjectName(Id(IDC_EXPORT_PNG));
    m_csv->setChecked(true);
    formatRow->addWidget(m_csv);
    formatRow->addWidget(m_png);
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

    connect(m_cursors, &QRadioButton::toggled, this, &CDlgScopeExport::UpdateRangeText);
    // The range does not apply to a picture: it shows what is on screen.
    connect(m_png, &QRadioButton::toggled, this, [this](bool png) {
        m_visible->setEnabled(!png);
        m_cursors->setEnabled(!png);
        UpdateRangeText();
    });
    UpdateRangeText();
}

bool CDlgScopeExport::BetweenCursors() const { return m_cursors->isChecked(); }
bool CDlgScopeExport::AsPng() const { return m_png->isChecked(); }
QString CDlgScopeExport::Path() const { return m_path->text().trimmed(); }

ScanRange CDlgScopeExport::ChosenRange() const {
    return BetweenCursors() ? m_panel->CursorRange() : m_panel->VisibleRange();
}

void CDlgScopeExport::UpdateRangeText() {
    m_range->setText(AsPng() ? QStringLiteral("图片为当前显示的内容") : ScanRangeText(ChosenRange()));
}

void CDlgScopeExport::Browse() {
    const bool png = AsPng();
    QFileDialog dlg(this, png ? QStringLiteral("导出PNG图片") : QStringLiteral("导出CSV文件"), Path(),
                    png ? QStringLiteral("PNG图片(*.png)") : QStringLiteral("CSV文件(*.csv)"));
    dlg.setObjectName(QStringLiteral("ScopeExportFileDialog"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix(png ? QStringLiteral("png") : QStringLiteral("csv"));
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
        m_path->setText(dlg.selectedFiles().first());
}

void CDlgScopeExport::accept() {
    QString path = Path();
    if (path.isEmpty()) {
        AfxMessageBox(QStringLiteral("请选择导出的文件"));
        return;
    }
    const QString suffix = AsPng() ? QStringLiteral("png") : QStringLiteral("csv");
    if (QFileInfo(path).suffix().isEmpty()) path += QLatin1Char('.') + suffix;
    QString error;
    bool ok;
    if (AsPng()) {
        ok = m_panel->ExportPng(path);
    } else {
        const ScanRange range = ChosenRange();
        ok = range.count != 0 && m_panel->ExportCsv(path, range, &error);
        if (range.count == 0) error = QStringLiteral("没有可以导出的数据");
    }
    if (!ok) {
        AfxMessageBox(QStringLiteral("导出失败：%1").arg(error.isEmpty() ? path : error));
        return;
    }
    m_path->setText(path);
    QDialog::accept();
}

// ---- 通道统计 -------------------------------------------------------------------

CDlgScopeStats::CDlgScopeStats(CScopePanel* panel, QWidget* parent) : QDialog(parent) {
    setObjectName(Id(IDD_SCOPE_STATS));
    setWindowTitle(QStringLiteral("通道统计"));
    auto* layout = new QVBoxLayout(this);
    auto* range = new QLabel(QStringLiteral("可见范围：") + ScanRangeText(panel->VisibleRange()), this);
    range->setObjectName(Id(IDC_STATS_RANGE));
    layout->addWidget(range);
    m_stats = panel->Statistics();
    m_table = new QTableWidget(int(m_stats.size()), 6, this);
    m_table->setObjectName(Id(IDC_STATS_TABLE));
    m_table->setHorizontalHeaderLabels({QStringLiteral("通道"), QStringLiteral("平均值(V)"),
                                        QStringLiteral("有效值(V)"), QStringLiteral("最小值(V)"),
                                        QStringLiteral("最大值(V)"), QStringLiteral("频率估计")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int r = 0; r < int(m_stats.size()); ++r) {
        const ScopeChannelStats& s = m_stats[std::size_t(r)];
        const QString cells[6] = {QString::asprintf("CH%u", s.channel),
                                  QString::asprintf("%.4f", s.mean),
                                  QString::asprintf("%.4f", s.rms),
                                  QString::asprintf("%.4f", s.minimum),
                                  QString::asprintf("%.4f", s.maximum),
                                  s.frequency ? HertzText(*s.frequency) : QStringLiteral("---")};
        for (int c = 0; c < 6; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setTextAlignment(c == 0 ? Qt::Alignment(Qt::AlignCenter)
                                          : (Qt::AlignRight | Qt::AlignVCenter));
            if (c == 0 && s.channel < 16)
                item->setForeground(ColourFromRef(kChannelColours[s.channel]).darker(150));
            m_table->setItem(r, c, item);
        }
    }
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setMinimumWidth(560);
    layout->addWidget(m_table, 1);
    layout->addLayout(ButtonRow(this, false));
    resize(620, 120 + 30 * int(std::min<std::size_t>(m_stats.size(), 16)));
}

// ---- 频谱 --------------------------------------------------------------------------

CFftPlot::CFftPlot(QWidget* parent) : QWidget(parent) {
    setObjectName(Id(IDC_FFT_PLOT));
    setMinimumSize(480, 260);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CFftPlot::SetSpectrum(std::vector<double> amplitudes, double binHz, std::uint32_t colour) {
    m_amp = std::move(amplitudes);
    m_binHz = binHz;
    m_colour = colour;
    update();
}

void CFftPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect plot = rect().adjusted(70, 10, -14, -30);
    p.setPen(ColourFromRef(0xFFFF00));
    p.drawRect(plot.adjusted(-1, -1, 0, 0));
    if (m_amp.size() < 2 || plot.width() <= 0 || plot.height() <= 0) return;
    double top = *std::max_element(m_amp.begin() + 1, m_amp.end());
    if (!(top > 0)) top = 1.0;
    top *= 1.05;
    const QColor text = ColourFromRef(0xF7F3EF);
    const QColor grid = ColourFromRef(0xC8C8C8);
    QFont f = font();
    f.setPixelSize(12);
    p.setFont(f);
    // Amplitude labels: top, middle, bottom.
    for (int k = 0; k <= 2; ++k) {
        const int y = plot.top() + plot.height() * k / 2;
        p.setPen(text);
        p.drawText(QRect(0, y - 8, plot.left() - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::asprintf("%.4g V", top * (1.0 - k / 2.0)));
        p.setPen(QPen(grid, 1, Qt::DotLine));
        if (k == 1) p.drawLine(plot.left(), y, plot.right(), y);
    }
    // Frequency labels at steps of 1, 2 or 5 × 10^n Hz.
    const double fmax = m_binHz * double(m_amp.size() - 1);
    if (fmax > 0) {
        const double raw = fmax / 6;
        const double pw = std::pow(10.0, std::floor(std::log10(raw)));
        const double m = raw / pw;
        const double step = (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * pw;
        for (double v = step; v < fmax * 0.999; v += step) {
            const int x = plot.left() + int(v / fmax * plot.width());
            p.setPen(QPen(grid, 1, Qt::DotLine));
            p.drawLine(x, plot.top(), x, plot.bottom());
            p.setPen(text);
            p.drawText(QRect(x - 50, plot.bottom() + 4, 100, 16), Qt::AlignCenter, HertzText(v));
        }
    }
    QPolygon line;
    const std::size_t n = m_amp.size();
    for (std::size_t k = 0; k < n; ++k)
        line << QPoint(plot.left() + int(double(k) / double(n - 1) * plot.width()),
                       plot.bottom() - int(m_amp[k] / top * plot.height()));
    p.setPen(ColourFromRef(m_colour));
    p.drawPolyline(line);
}

CDlgScopeFft::CDlgScopeFft(CScopePanel* panel, QWidget* parent) : QDialog(parent), m_panel(panel) {
    setObjectName(Id(IDD_SCOPE_FFT));
    setWindowTitle(QStringLiteral("频谱(FFT)"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("通道"), this));
    m_channel = new QComboBox(this);
    m_channel->setObjectName(Id(IDC_FFT_CHANNEL));
    for (std::uint32_t c : panel->ShownChannels()) m_channel->addItem(QString::asprintf("CH%u", c), c);
    top->addWidget(m_channel);
    m_peak = new QLabel(this);
    m_peak->setObjectName(Id(IDC_FFT_PEAK));
    top->addWidget(m_peak, 1);
    layout->addLayout(top);
    m_plot = new CFftPlot(this);
    layout->addWidget(m_plot, 1);
    m_info = new QLabel(this);
    m_info->setObjectName(Id(IDC_FFT_INFO));
    layout->addWidget(m_info);
    layout->addLayout(ButtonRow(this, false));
    connect(m_channel, &QComboBox::currentIndexChanged, this, &CDlgScopeFft::ShowChannel);
    resize(720, 420);
    ShowChannel();
}

void CDlgScopeFft::ShowChannel() {
    m_peakHz = 0.0;
    if (m_channel->currentIndex() < 0) {
        m_plot->SetSpectrum({}, 0.0, 0xFFFFFF);
        m_info->setText(QStringLiteral("没有显示的通道"));
        m_peak->clear();
        return;
    }
    const std::uint32_t channel = m_channel->currentData().toUInt();
    std::uint64_t points = 0;
    std::vector<double> amp = m_panel->Spectrum(channel, &points);
    const double rate = m_panel->Source() != nullptr ? m_panel->Source()->Facts().rate : 0.0;
    if (amp.empty()) {
        m_plot->SetSpectrum({}, 0.0, 0xFFFFFF);
        m_info->setText(QStringLiteral("点数太少，无法计算频谱"));
        m_peak->clear();
        return;
    }
    const double binHz = points != 0 && rate > 0 ? rate / double(points) : 0.0;
    const std::size_t peak = PeakBin(amp);
    m_peakHz = binHz * double(peak);
    m_peak->setText(
        rate > 0 ? QStringLiteral("峰值：%1，%2 V").arg(HertzText(m_peakHz)).arg(amp[peak], 0, 'f', 4)
                 : QStringLiteral("采样频率未知"));
    m_info->setText(QStringLiteral("可见范围前 %1 点，汉宁窗，分辨率 %2")
                        .arg(qulonglong(points))
                        .arg(binHz > 0 ? HertzText(binHz) : QStringLiteral("---")));
    m_plot->SetSpectrum(std::move(amp), binHz, channel < 16 ? kChannelColours[channel] : 0xFFFFFF);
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
    if (rate > 0) m_time->setText(QString::number(double(panel->ViewStart()) / rate, 'g', 10));
    form->addRow(QStringLiteral("时间(秒)"), m_time);
    layout->addLayout(form);
    layout->addLayout(ButtonRow(this, true));
}

void CDlgScopeJump::accept() {
    bool ok = false;
    const double t = m_time->text().trimmed().toDouble(&ok);
    const ScopeFacts f = m_panel->Source() != nullptr ? m_panel->Source()->Facts() : ScopeFacts{};
    if (!(f.rate > 0)) {
        AfxMessageBox(QStringLiteral("采样频率为0，无法按时间跳转"));
        return;
    }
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
    dlg.exec();
}

void CScopePanel::RunStatsDialog() {
    CDlgScopeStats dlg(this, this);
    dlg.exec();
}

void CScopePanel::RunFftDialog() {
    CDlgScopeFft dlg(this, this);
    dlg.exec();
}

void CScopePanel::RunJumpDialog() {
    CDlgScopeJump dlg(this, this);
    dlg.exec();
}

}  // namespace morvik
