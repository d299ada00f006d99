/*
 * Opens a recording, shows its facts and displays one movable window of its scans, as a waveform
 * or as numbers. The view checks the file again, fills the header and channel count that the scope
 * source reads by reference, and then posts the first load. From there the trackbar and the panel
 * drive each other: a trackbar move sets the panel's start and refreshes it, while a zoom or pan
 * in the panel moves the trackbar with its signals blocked. One timer refreshes the cursor
 * readouts, a second one watches the thread that builds the min/max summary. Until that summary is
 * there, wide views are drawn from samples. Most handlers return early until the initial update
 * has succeeded.
 */
#include "ai_replay_form_view.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSlider>
#include <QTimerEvent>

#include "ai/acquisition_settings.h"
#include "ai/gui_values.h"
#include "display/measure_text.h"
#include "ai_replay_doc.h"
#include "display/digitdraw.h"
#include "display/display_feed.h"
#include "display/display_types.h"
#include "display/drawwave.h"
#include "display/scope_panel.h"
#include "dlg_ai_replay_sel_line.h"
#include "read_only_edit.h"
#include "res/message_box.h"
#include "replay_font.h"
#include "replay_gaps.h"
#include "shell/dialog_units.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

// Shared by all replay views of the process; null selects the library's export.
ReplayConvFn g_conversion = nullptr;

// Asked again at each load and view change, so a conversion set while a window is open takes
// effect with its next load.
ReplayConvFn Conversion() {
    return g_conversion != nullptr ? g_conversion : morvik::Lib().AI_ConvLsbToVolt;
}

// An id of 0 leaves the label without an object name, for captions that no code looks up.
QLabel* MakeLabel(QWidget* parent, const QString& text, bool rightAligned, const QRect& r, int id = 0) {
    auto* l = new QLabel(text, parent);
    if (id != 0) l->setObjectName(QString::number(id));
    l->setAlignment((rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
    l->setGeometry(r);
    return l;
}

CReadOnlyEdit* MakeEdit(QWidget* parent, int id, const QRect& r) {
    auto* e = new CReadOnlyEdit(parent);
    e->setObjectName(QString::number(id));
    e->setGeometry(r);
    return e;
}

}  // namespace

void CAIReplayFormView::SetConversion(ReplayConvFn conv) { g_conversion = conv; }

CAIReplayFormView::CAIReplayFormView(CAIReplayDoc* document, QWidget* parent) : QWidget(parent) {
    setObjectName(QString::number(kTemplateId));
    SetDocument(document);
    CreateControls();
}

// The cast holds because the constructor accepts nothing but a CAIReplayDoc (or null) and hands it
// to SetDocument.
CAIReplayDoc* CAIReplayFormView::GetDocument() const {
    return static_cast<CAIReplayDoc*>(CView::GetDocument());
}

// The answer can be dropped: on failure InitialUpdate has already shown the message and queued the
// request to close.
void CAIReplayFormView::OnInitialUpdate() { InitialUpdate(); }

// The timers stop first so that no tick polls a build being torn down; the file is closed last,
// after the build's thread has ended.
CAIReplayFormView::~CAIReplayFormView() {
    m_timer.stop();
    m_summaryTimer.stop();
    m_summaryBuild.reset();  // cancels and joins its thread
    m_file.Close();
}

// The font must be set before the dialog units are made, since they are computed from it. A widget
// that is not yet shown gets its resize event only on being shown, so LayoutControls finds every
// control in place.
void CAIReplayFormView::CreateControls() {
    setFont(ReplayDialogFont());
    const morvik::DialogUnits du(font());
    resize(du.X(342), du.Y(245));

    MakeLabel(this, QStringLiteral("文件信息"), false, du.Rect(12, 13, 28, 14));
    m_info = new QPlainTextEdit(this);
    m_info->setObjectName(QString::number(IDC_INFO));
    m_info->setReadOnly(true);
    m_info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_info->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_info->setGeometry(du.Rect(42, 13, 250, 14));
    // A narrow margin, so that the single line of text fits a box 14 units high that has no scroll
    // bars.
    m_info->document()->setDocumentMargin(1);

    MakeLabel(this, QStringLiteral("文件长度"), true, du.Rect(12, 34, 28, 14));
    m_length = MakeEdit(this, IDC_LENGTH, du.Rect(42, 34, 40, 14));
    MakeLabel(this, QStringLiteral("单通道点数"), true, du.Rect(91, 34, 34, 14));
    m_points = MakeEdit(this, IDC_POINTS, du.Rect(128, 34, 40, 14));
    MakeLabel(this, QStringLiteral("当前位置"), true, du.Rect(173, 34, 30, 14));
    m_position = MakeEdit(this, IDC_POSITION, du.Rect(205, 34, 40, 14));

    m_close = new QPushButton(QStringLiteral("关闭文件"), this);
    m_close->setObjectName(QString::number(IDC_CLOSE));
    m_close->setGeometry(du.Rect(253, 33, 50, 14));
    // The view only asks to be closed; whoever listens to CloseRequested destroys the window.
    connect(m_close, &QPushButton::clicked, this, &CAIReplayFormView::CloseRequested);

    // The scope panel with both display controls takes the place of the
    // template's placeholders; the controls inside it carry their numbers.
    auto* wavePlaceholder = new QPushButton(this);
    wavePlaceholder->setObjectName(QString::number(IDC_WAVE));
    wavePlaceholder->setGeometry(du.Rect(7, 54, 299, 127));
    auto* digitPlaceholder = new QPushButton(this);
    digitPlaceholder->setObjectName(QString::number(IDC_DIGIT));
    digitPlaceholder->setGeometry(du.Rect(7, 54, 297, 127));
    m_panel = new CScopePanel(IDC_WAVE, IDC_DIGIT, this);
    // The panel takes the numeric placeholder's rectangle, 297 units wide, not the waveform's 299.
    m_panel->setGeometry(digitPlaceholder->geometry());
    // Both placeholders go at once, so that a search by object name can't find them instead of the
    // panel's own controls.
    delete wavePlaceholder;
    delete digitPlaceholder;
    m_wave = m_panel->Wave();
    m_digit = m_panel->Digit();
    m_panel->SetSource(&m_source);
    m_panel->SetDefaultSpan(kReplayWindow);
    m_panel->chooseChannels = [this] { OnSelectLines(); };
    m_panel->viewChanged = [this](uint64_t start, uint64_t span) { OnPanelView(start, span); };
    // A right click on the numeric control's scroll bars counts as one on
    // the control (menu 315), not as the bars' own scrolling menu.
    m_digit->horizontalScrollBar()->setContextMenuPolicy(Qt::NoContextMenu);
    m_digit->verticalScrollBar()->setContextMenuPolicy(Qt::NoContextMenu);

    m_trackbar = new QSlider(Qt::Horizontal, this);
    m_trackbar->setObjectName(QString::number(IDC_TRACKBAR));
    m_trackbar->setTickPosition(QSlider::NoTicks);
    m_trackbar->setRange(0, 0);
    m_trackbar->setSingleStep(1);
    m_trackbar->setGeometry(du.Rect(7, 187, 263, 15));
    // Every change of the trackbar reloads the window at its new position.
    connect(m_trackbar, &QSlider::valueChanged, this, [this] { SendReplayLoad(); });

    // The label's rectangle, then the edit's, both in dialog units.
    struct Readout {
        int labelId, editId;
        const char* text;
        bool rightAligned;
        int lx, ly, lw, lh, ex, ey, ew, eh;
    };
    // The row order is fixed: UpdateReadouts writes to the edits by index, 0 for X0 up to 6 for
    // △Y, and LayoutControls places them from left to right in this order.
    static const Readout kReadouts[7] = {
        {IDC_X0_LABEL, IDC_X0, "X0", false, 7, 220, 8, 11, 17, 220, 27, 12},
        {IDC_X1_LABEL, IDC_X1, "X1", false, 49, 220, 8, 11, 58, 220, 27, 12},
        {IDC_DX_LABEL, IDC_DX, "△X", true, 89, 220, 13, 11, 103, 219, 38, 12},
        {IDC_FREQ_LABEL, IDC_FREQ, "1/△X", true, 140, 220, 19, 11, 161, 219, 40, 12},
        {IDC_Y0_LABEL, IDC_Y0, "Y0", true, 204, 220, 10, 11, 216, 219, 27, 12},
        {IDC_Y1_LABEL, IDC_Y1, "Y1", true, 245, 220, 9, 11, 256, 219, 27, 12},
        {IDC_DY_LABEL, IDC_DY, "△Y", true, 286, 220, 13, 11, 301, 219, 34, 12},
    };
    for (int k = 0; k < 7; ++k) {
        const Readout& r = kReadouts[k];
        m_readoutLabels[k] = MakeLabel(this, QString::fromUtf8(r.text), r.rightAligned,
                                       du.Rect(r.lx, r.ly, r.lw, r.lh), r.labelId);
        m_readoutEdits[k] = MakeEdit(this, r.editId, du.Rect(r.ex, r.ey, r.ew, r.eh));
    }
}

// The common way out of a failed initial update. m_initialised stays false, so loads, readouts and
// the channel dialog do nothing during the time until the queued close is handled.
void CAIReplayFormView::FailInitialUpdate(const QString& message) {
    m_file.Close();
    morvik::AfxMessageBox(message);
    // Closing from inside the initial update would pull the window away from
    // under the code that is creating it; close once that has finished.
    QMetaObject::invokeMethod(this, &CAIReplayFormView::CloseRequested, Qt::QueuedConnection);
}

// The order matters: the header and channel count come before the summary, the length before the
// trackbar range, and m_initialised is set only when all of it is in place.
bool CAIReplayFormView::InitialUpdate() {
    m_panel->SetModes(true, false);

    // The document's checks passed moments ago, but the file may have gone or
    // changed since; a window is only shown for a file it can read.
    const QString path = GetDocument() != nullptr ? GetDocument()->GetPathName() : QString();
    if (!m_file.Open(path)) {
        FailInitialUpdate(QStringLiteral("打开文件错误"));
        return false;
    }

    SetUpDisplayControls(*m_wave, *m_digit, false);
    m_digit->ShowScrollBars(true, true);
    m_digit->update();

    if (m_file.ReadHeader() != datfile::OpenFault::None) {
        FailInitialUpdate(QStringLiteral("不是可以回放的文件"));
        return false;
    }
    // m_source holds a reference to this copy, so it sees the new header without being told.
    m_header = m_file.header();

    const morvik::LabelTable ranges = morvik::AiRangeTable();
    // The card's ranges have rows; any other code (as a 32-bit value) has none.
    const int row = morvik::FindRow(ranges, int32_t(m_header.rangeCode));
    QString rangeLabel;
    if (row >= 0) {
        rangeLabel = QString::fromUtf8(ranges[size_t(row)].label);
    } else {
        morvik::AfxMessageBox(QStringLiteral("本程序可能不支持此文件回放，回放中可能出现量程转换错误"));
        // Changes the view's copy only. The panel then scales with code 1, while StartSummary
        // still works with the code in the file's own header.
        m_header.rangeCode = 1;
    }
    m_info->setPlainText(FormatReplayInfoLine(m_header, rangeLabel));

    // Must be known before StartSummary: CReplayScopeSource::SetSummary compares the summary's
    // channels with this count.
    m_channelCount = ReplayChannelCount(m_header);
    const uint64_t length = m_file.Length();
    m_length->setText(FormatReplayFileLength(length));
    double points = ReplayPointsPerChannel(length, m_channelCount);
    // Shows the full count, before the limit below is applied, so the field can show more points
    // than the trackbar reaches.
    m_points->setText(FormatReplayPoints(points));
    if (points > kReplayMaxPoints) {
        morvik::AfxMessageBox(QStringLiteral("单通道点数超过了2G，本程序只能回放到2G"));
        points = kReplayMaxPoints;
    }

    DisplayModel& model = m_panel->Model();
    model.SetAcquired(m_header.firstChannel, m_header.lastChannel);
    ShowAcquiredChannels(model, *m_wave, *m_digit);
    // The conversion drops any fraction of a point: 10.5 points would make 10 reachable scans.
    m_reachable = uint64_t(points);
    m_source.SetLength(m_reachable);
    m_source.SetGaps(ReadRecordingGaps(path));
    m_panel->SetSourceName(QFileInfo(path).fileName());
    // Needs m_channelCount and m_reachable, both set above.
    StartSummary(path);

    const int top = ReplayTrackbarMaximum(points);
    {
        const QSignalBlocker quiet(m_trackbar);
        m_trackbar->setRange(0, top);
        // The trackbar's own page: a fifth of its range.
        m_trackbar->setPageStep(std::max(1, top / 5));
    }

    // The range code is one of the card's here (others were replaced by 1 above).
    model.SetScaleFor(m_header.rangeCode);
    ApplyScale(model, *m_wave);
    m_wave->SetAutoRange(false);

    // The time axis as chosen last, in any window.
    if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
        m_panel->SetAxisSeconds(ReadGuiInt(*app->Profile(), kKeyAxisSeconds, 0) != 0);

    // Set before the load is posted, because OnReplayLoad returns without it; StatusText is empty
    // up to this point as well.
    m_initialised = true;
    emit StatusChanged();
    // Posted, not sent: the first read runs from the event loop, after the code that is creating
    // the window has returned.
    PostReplayLoad();
    m_timer.start(kReadoutPeriodMs, this);
    return true;
}

// Gets the summary in one of three ways: a stored one that LoadSummary accepts, one built here for
// a small recording, or one built by a background thread that the summary timer polls.
void CAIReplayFormView::StartSummary(const QString& path) {
    // The file's own header (the range code shown may have been replaced).
    const datfile::Header& header = m_file.header();
    const RecordingStamp stamp = RecordingStamp::Of(path);
    // Limited both by what the window can reach and by the scans that the file's size holds.
    const uint64_t scans = std::min<uint64_t>(m_reachable, datfile::ScansInFile(header, stamp.size));
    CMinMaxIndex index;
    if (LoadSummary(path, stamp, header, index)) {
        m_source.SetSummary(std::move(index));
        return;
    }
    // Four bytes per code: 16 channels with 1,000,000 scans count as 64,000,000 bytes against the
    // limit. The cast makes the product 64 bits wide, so a long recording can't wrap it.
    if (uint64_t(m_channelCount) * 4 * scans <= kSummaryAtOnceBytes) {
        // Made again next time as fast as it would be loaded: not kept.
        if (BuildSummary(path, header, scans, index)) m_source.SetSummary(std::move(index));
        return;
    }
    m_summaryBuild = std::make_unique<CSummaryBuild>(path, header, scans, stamp);
    m_summaryTimer.start(100, this);
}

// Takes over a finished background build. It is called by the summary timer and directly by
// WaitForSummary, so it must also cope with there being no build.
void CAIReplayFormView::PollSummary() {
    if (!m_summaryBuild) {
        m_summaryTimer.stop();
        return;
    }
    // Still running: the signal lets the status bar fetch the new percentage.
    if (!m_summaryBuild->Done()) {
        emit StatusChanged();
        return;
    }
    m_summaryTimer.stop();
    // After a failed build the source stays without a summary, and wide views go on being sampled.
    if (m_summaryBuild->Succeeded()) m_source.SetSummary(m_summaryBuild->Take());
    // Only after Take, which needs the build object. With the pointer empty, StatusText no longer
    // shows a percentage.
    m_summaryBuild.reset();
    emit StatusChanged();
    // A zoomed-out view was sampled meanwhile: show it exactly now.
    if (m_initialised && m_panel->ViewSpan() > CScopePanel::kMaxDirectScans) m_panel->Refresh();
}

// 1.0 is kept for a summary that is in use. A build that has finished but is not yet taken over is
// held at 0.999, which StatusText cuts to 99%.
double CAIReplayFormView::SummaryProgress() const {
    if (m_source.HasSummary()) return 1.0;
    return m_summaryBuild ? std::min(m_summaryBuild->Progress(), 0.999) : 0.0;
}

// Blocks the calling thread in steps of 5 ms and handles no events, so the timer can't deliver the
// result; hence the direct call of PollSummary. After a timeout the build goes on and the answer
// is false.
bool CAIReplayFormView::WaitForSummary(int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (m_summaryBuild && !m_summaryBuild->Done() && clock.elapsed() < timeoutMs) QThread::msleep(5);
    PollSummary();
    return m_source.HasSummary();
}

QString CAIReplayFormView::StatusText() const {
    if (!m_initialised) return QString();
    const QString name = GetDocument() != nullptr ? QFileInfo(GetDocument()->GetPathName()).fileName()
                                                  : QString();
    QString text = QStringLiteral("回放 %1  扫描数 %2").arg(name).arg(qulonglong(m_reachable));
    // Without a sample rate there is no duration, and the division would be by zero.
    if (m_header.sampleRate > 0) {
        const double seconds = double(m_reachable) / double(m_header.sampleRate);
        // Rounded to whole milliseconds: 90,500 scans at a rate of 1000 give 90.5 s, so 90500 ms,
        // shown as 00:01:30.500. The hours are not wrapped at 24.
        const qint64 ms = qint64(seconds * 1000.0 + 0.5);
        text += QStringLiteral("  时长 %1")
                    .arg(QString::asprintf("%02lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60,
                                           (ms / 1000) % 60, ms % 1000));
    }
    text += QStringLiteral("  间隙 %1").arg(m_source.GapScans().size());
    if (!m_source.HasSummary() && m_summaryBuild)
        text += QStringLiteral("  建立索引 %1%").arg(int(SummaryProgress() * 100.0));
    return text;
}

// Qt drops the queued call if the view is destroyed before it is delivered. Calls are not merged:
// two posts make two loads.
void CAIReplayFormView::PostReplayLoad() {
    QMetaObject::invokeMethod(this, &CAIReplayFormView::OnReplayLoad, Qt::QueuedConnection);
}

// Loads the window at the trackbar's position. The conversion and the start must be set before
// Refresh, which shows the data with them.
void CAIReplayFormView::OnReplayLoad() {
    if (!m_initialised) return;
    const int p = m_trackbar->value();
    m_position->setText(QString::number(p));
    m_panel->SetConversion(Conversion());
    m_panel->SetViewStart(uint64_t(p));
    // A read that yields no whole scan leaves the display as it was.
    m_panel->Refresh();
}

// The reverse of OnReplayLoad: the panel's view has changed, and the trackbar and position field
// follow without starting a load.
void CAIReplayFormView::OnPanelView(uint64_t start, uint64_t span) {
    if (!m_initialised) return;
    // The last start that still fills the window: 10,000 reachable scans and a span of 1,000 give
    // 9,000. A span as long as the recording or longer gives 0, where a plain unsigned subtraction
    // would wrap.
    const uint64_t top = m_reachable > span ? m_reachable - span : 0;
    // Otherwise the new range or value would emit valueChanged, which loads the window again from
    // inside the panel's own change.
    const QSignalBlocker quiet(m_trackbar);
    // The slider works with int, so the 64-bit value is limited before the cast.
    m_trackbar->setRange(0, int(std::min<uint64_t>(top, uint64_t(kReplayMaxPoints))));
    // A fifth of the range, but at least 1: a maximum of 9,000 gives 1,800, and a maximum of 3
    // gives 1 where the division alone gives 0.
    m_trackbar->setPageStep(std::max(1, m_trackbar->maximum() / 5));
    m_trackbar->setValue(int(std::min<uint64_t>(start, uint64_t(m_trackbar->maximum()))));
    m_position->setText(QString::number(m_trackbar->value()));
    m_panel->SetConversion(Conversion());
}

// Read through the references on each call, so a replaced range code shows up here; a rate of 0
// means the recording has none.
ScopeFacts CReplayScopeSource::Facts() const {
    ScopeFacts f;
    f.first = m_header.firstChannel;
    f.last = m_header.lastChannel;
    f.rangeCode = m_header.rangeCode;
    f.rate = double(m_header.sampleRate);
    f.length = m_length;
    return f;
}

// A summary whose channel count differs from the header's is stored but not used: HasSummary stays
// false and ColumnExtents takes its other routes.
void CReplayScopeSource::SetSummary(CMinMaxIndex index) {
    m_index = std::move(index);
    m_summarised = m_index.Channels() == m_channelCount && m_channelCount != 0;
}

// Fills one extent per column and channel, by the summary if there is one, by reading everything
// if the span is small enough, or else by sampling. Answers the number of columns filled, 0 if
// there is nothing to show.
uint32_t CReplayScopeSource::ColumnExtents(uint64_t start, uint64_t span, uint32_t columns,
                                           std::vector<CodeExtent>& out) {
    const uint32_t c = m_channelCount;
    if (c == 0 || c > dq4410::wire::kCard.aiChannels || columns == 0 || start >= m_length) return 0;
    // Can't wrap, because a start at or past the length has already returned.
    span = std::min(span, m_length - start);
    // Holds for the summary and the full read; the sampling below takes it back. ExtentsExact
    // reports it for the latest call.
    m_exact = true;
    if (m_summarised) {
        // Lets the index fetch raw codes through this source where it asks for them.
        const ScanReader read = [this](uint64_t s, uint64_t n, std::vector<uint32_t>& codes) {
            return ReadScans(s, n, codes);
        };
        m_index.ColumnExtents(read, start, span, columns, out);
        return columns;
    }
    // The limit counts codes, not scans: 8 << 20 is 8,388,608 codes, so 16 channels are read in
    // full up to 524,288 scans and 2 channels up to 4,194,304.
    if (span * c <= kExactWithoutSummary) return IScopeSource::ColumnExtents(start, span, columns, out);
    // Until the summary is there: the first scans of every column.
    m_exact = false;
    // Columns lie one after another, each with c extents, so channel j of column k is at k * c +
    // j. A column for which nothing is read keeps the default extent.
    out.assign(size_t(columns) * c, CodeExtent{});
    for (uint32_t k = 0; k < columns; ++k) {
        const uint64_t a = ColumnEdge(start, span, columns, k);
        const uint64_t b = ColumnEdge(start, span, columns, k + 1);
        if (a >= b) continue;
        // At most 256 scans from the column's start. In a column 10,000 scans wide the other 9,744
        // go unseen, so a short peak among them is missing until the summary arrives. The buffer
        // is a member so that it is reused from column to column.
        const uint64_t got = ReadScans(a, std::min(b - a, kSampledPerColumn), m_sample);
        // Uses the count actually read, which may be less than asked for; the rest of the buffer
        // can hold codes of an earlier column.
        WidenExtents(m_sample.data(), c, got, out.data() + size_t(k) * c);
    }
    return columns;
}

// Answers the number of whole scans read. The buffer grows but never shrinks, so callers must go
// by this number and not by out.size().
uint64_t CReplayScopeSource::ReadScans(uint64_t start, uint64_t count, std::vector<uint32_t>& out) {
    if (m_channelCount == 0 || m_channelCount > dq4410::wire::kCard.aiChannels || count == 0) return 0;
    const size_t values = size_t(count) * m_channelCount;
    if (out.size() < values) out.resize(values);
    // One positioned read straight into the panel's buffer; a partial last
    // scan is dropped.
    return m_file.ReadScans(start, out.data(), count);
}

uint32_t CAIReplayFormView::LoadsDone() const { return m_panel->Refreshes(); }

bool CAIReplayFormView::WaveMode() const { return m_panel->WaveMode(); }
bool CAIReplayFormView::HexMode() const { return m_panel->HexMode(); }

// Turns the cursors' places in the shown window into scans of the recording and writes the seven
// fields. Does nothing while the waveform holds two points or fewer.
void CAIReplayFormView::UpdateReadouts() {
    if (!m_initialised || m_wave->GetDisplayLength() <= 2) return;
    const WaveReadouts& r = m_wave->Readouts();
    // Scans of the whole recording at every zoom and position.
    const morvik::CursorTexts t = morvik::ComputeScanCursorTexts(m_panel->CursorScan(r.cursorX0),
                                                                 m_panel->CursorScan(r.cursorX1),
                                                                 r.cursorY0, r.cursorY1, r.shownMax,
                                                                 r.shownMin, m_header.sampleRate);
    // Scans of a long recording have more digits than the fields were made
    // for: such a number is set smaller rather than cut.
    FitReadout(m_readoutEdits[0], t.x0);
    FitReadout(m_readoutEdits[1], t.x1);
    if (m_header.sampleRate == 0) {
        // A recording without a rate has no time axis: neither a span nor
        // its frequency can be given.
        m_readoutEdits[2]->setText(QStringLiteral("ERR"));
        m_readoutEdits[3]->setText(QStringLiteral("ERR"));
    } else {
        m_readoutEdits[2]->setText(t.deltaX);
        m_readoutEdits[3]->setText(t.inverseDeltaX);
    }
    m_readoutEdits[4]->setText(t.y0);
    m_readoutEdits[5]->setText(t.y1);
    m_readoutEdits[6]->setText(t.deltaY);
}

// Starts from the view's own font each time, so the text returns to full size once a shorter
// number fits. It shrinks in half-point steps and stops at about 5 points, where a very long
// number may still be cut.
void CAIReplayFormView::FitReadout(CReadOnlyEdit* edit, const QString& text) {
    QFont f = font();
    const int room = edit->contentsRect().width() - 2;
    while (QFontMetrics(f).horizontalAdvance(text) > room && f.pointSizeF() > 5.0)
        f.setPointSizeF(f.pointSizeF() - 0.5);
    // This runs at every readout tick, so the font is set only when it differs, which spares a
    // needless new layout.
    if (edit->font() != f) edit->setFont(f);
    edit->setText(text);
}

void CAIReplayFormView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer.timerId()) UpdateReadouts();
    else if (event->timerId() == m_summaryTimer.timerId()) PollSummary();
    else QWidget::timerEvent(event);
}

bool CAIReplayFormView::OnCommand(int id) {
    // Every display choice reloads the window from the file.
    if (id == ID_WAVE_DISPLAY || id == ID_DIGIT_DISPLAY || id == ID_HEX_DISPLAY || id == ID_VOLT_DISPLAY) {
        // The panel's answer is ignored: these four ids count as handled in any case.
        m_panel->OnCommand(id);
        return true;
    }
    // Comes before the axis choice is stored, because AxisSeconds must already give the new state.
    // InitialUpdate reads the stored value back for the next window.
    const bool done = m_panel->OnCommand(id);
    // The axis choice is the program's: the next window starts with it.
    if (id == ID_SCOPE_AXIS_SECONDS || id == ID_SCOPE_AXIS_SAMPLES)
        if (CMorvikApp* app = AfxGetApp(); app && app->Profile())
            WriteGuiInt(*app->Profile(), kKeyAxisSeconds, m_panel->AxisSeconds() ? 1 : 0);
    return done;
}

bool CAIReplayFormView::IsCommandChecked(int id) const { return m_panel->IsCommandChecked(id); }

// The arrays are indexed by the card's channel number, not by the offset from the first channel: a
// recording of channels 4 to 7 uses entries 4 to 7 and leaves the others 0.
void CAIReplayFormView::OnSelectLines() {
    if (!m_initialised) return;
    std::array<int32_t, dq4410::wire::kCard.aiChannels> checks{};
    for (uint32_t c = m_header.firstChannel;
         c <= m_header.lastChannel && c < dq4410::wire::kCard.aiChannels; ++c)
        checks[c] = m_wave->Channels()[c].visible ? 1 : 0;
    CDlgAIReplaySelLine dlg(m_header.firstChannel, m_header.lastChannel, checks, this);
    // Cancelling leaves the visible channels as they were.
    if (dlg.exec() != QDialog::Accepted) return;
    for (uint32_t c = m_header.firstChannel;
         c <= m_header.lastChannel && c < dq4410::wire::kCard.aiChannels; ++c)
        m_wave->SetChannelVisible(c, dlg.Checks()[c] != 0);
    // Visibility affects the drawing only, so a repaint is enough and nothing is read from the
    // file.
    m_wave->update();
}

// The point is in the view's coordinates, the same as those of the panel's geometry, since the
// panel is its direct child.
QMenu* CAIReplayFormView::CreateContextMenu(const QPoint& viewPoint) {
    // Over the control shown (311 over the waveform, 315 over the numbers);
    // elsewhere nothing.
    QWidget* shown = m_panel->WaveMode() ? static_cast<QWidget*>(m_wave) : static_cast<QWidget*>(m_digit);
    if (!shown->isVisible() || !m_panel->geometry().contains(viewPoint)) return nullptr;
    return m_panel->BuildContextMenu(this);
}

void CAIReplayFormView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateContextMenu(mapFromGlobal(event->globalPos()));
    if (menu == nullptr) {
        QWidget::contextMenuEvent(event);
        return;
    }
    // popup returns at once, so the menu must delete itself on closing; otherwise each right click
    // would leave one more menu until the view goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

void CAIReplayFormView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutControls(event->size().width(), event->size().height());
}

// Keeps the panel's top left corner and fits the rest to the new size in pixels, with 20 free at
// the right and 80 below. For a view of 800 by 600 and a panel at (10, 80), the panel becomes 770
// by 440 and ends at 520, and the trackbar starts at 532. Sizes stop at 0 in a very small window.
void CAIReplayFormView::LayoutControls(int cx, int cy) {
    const QRect r = m_panel->geometry();
    const QRect display(QPoint(r.left(), r.top()),
                        QSize(std::max(0, cx - 20 - r.left()), std::max(0, cy - 80 - r.top())));
    m_panel->setGeometry(display);

    const int barTop = cy - 80 + 12;
    m_trackbar->setGeometry(r.left(), barTop, std::max(0, cx - 20 - r.left()), m_trackbar->height());

    const int rowTop = barTop + m_trackbar->height() + 15;
    // The first label's height serves for the whole row, so labels and edits line up.
    const int rowHeight = m_readoutLabels[0]->height();
    int x = r.left();
    for (int k = 0; k < 7; ++k) {
        // 15 pixels between the pairs and 3 between a label and its edit. The widths stay as
        // created, so the row does not stretch with the window.
        if (k > 0) x += 15;
        QLabel* label = m_readoutLabels[k];
        label->setGeometry(x, rowTop, label->width(), rowHeight);
        x += label->width() + 3;
        CReadOnlyEdit* edit = m_readoutEdits[k];
        edit->setGeometry(x, rowTop, edit->width(), rowHeight);
        x += edit->width();
    }
}

}  // namespace morvik
