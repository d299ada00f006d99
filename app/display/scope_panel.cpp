/*
 * Shows a movable window of scans from an IScopeSource as a waveform or as numbers, and runs the
 * commands on it. The window is m_start and m_span, where a span of 0 means the unzoomed view.
 * Zooming, panning, jumping and fitting go through SetWindow, which records undo steps, then
 * MoveWindow, then Refresh, which reads the source and feeds the controls. Live blocks arrive
 * through OfferBlock, where the trigger decides whether a block is adopted and where its window
 * starts. Export, statistics and spectrum read the same source again rather than the points drawn.
 */
#include "scope_panel.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QMenu>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

#include "digitdraw.h"
#include "display/dlg_modify_draw_len.h"
#include "display/measure_text.h"
#include "display_feed.h"
#include "scope_dialogs.h"
#include "drawwave.h"

namespace morvik {

// Both controls are children of the panel, so Qt deletes them with it.
CScopePanel::CScopePanel(int waveId, int digitId, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CScopePanel"));
    // The controls cover the whole panel; it has nothing of its own to draw.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    m_wave = new CDrawWave(this);
    m_wave->setObjectName(QString::number(waveId));
    m_digit = new CDigitDraw(this);
    m_digit->setObjectName(QString::number(digitId));
    // Steps are an exponent: -1 gives 1 / kZoomStep, so one step in and one step out cancel.
    connect(m_wave, &CDrawWave::ZoomRequested, this,
            [this](double fraction, double steps) { Zoom(fraction, std::pow(kZoomStep, steps)); });
    connect(m_wave, &CDrawWave::PanRequested, this, [this](double fraction) { Pan(fraction); });
    // The keys work once the waveform has the focus (a click gives it).
    m_wave->setFocusPolicy(Qt::StrongFocus);
    // Key presses go to the focused waveform, not to the panel, so the panel has to listen in
    // through a filter.
    m_wave->installEventFilter(this);
    ShowMode();
}

CScopePanel::~CScopePanel() = default;

// Changes only which control is visible and the form of the next feed. Unlike ModeChanged it reads
// no data, so the new form shows after the next Refresh.
void CScopePanel::SetModes(bool waveMode, bool hexMode) {
    m_waveMode = waveMode;
    m_hexMode = hexMode;
    ShowMode();
}

// The hex flag counts only while numbers are shown, but keeps its value during waveform mode.
DisplayForm CScopePanel::Form() const {
    if (m_waveMode) return DisplayForm::Wave;
    return m_hexMode ? DisplayForm::Hex : DisplayForm::Volts;
}

void CScopePanel::ShowMode() {
    m_wave->setVisible(m_waveMode);
    m_digit->setVisible(!m_waveMode);
}

std::uint64_t CScopePanel::ViewSpan() const {
    return SpanFor(m_source != nullptr ? m_source->Facts().length : 0);
}

// Takes the zoomed span, else the default, else the whole length. For 2000 scans an m_span of 5000
// gives 2000, while a default of 5000 stays 5000, so callers must allow for a span longer than the
// data. The length is a parameter so that TakeBlock can size a block before it is adopted.
std::uint64_t CScopePanel::SpanFor(std::uint64_t length) const {
    std::uint64_t span = m_span != 0 ? m_span : (m_defaultSpan != 0 ? m_defaultSpan : length);
    // A window wider than the data shows all of it.
    if (m_span != 0 && length != 0) span = std::min(span, length);
    return span;
}

// Records no undo step, calls no viewChanged and does not redraw; the next Refresh uses the new
// start and pulls it back if it runs past the data.
void CScopePanel::SetViewStart(std::uint64_t start) { m_start = start; }

void CScopePanel::SetWindow(std::uint64_t start, std::uint64_t span, bool isPan) {
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    // Pans less than 500 ms apart count as one drag and share one undo step. Pans at 0, 300 and
    // 700 ms store only the place before the first; another at 1300 ms stores a new one.
    const bool sameDrag = isPan && m_lastWasPan && now - m_lastPanMs < 500;
    if (!sameDrag && (start != m_start || span != m_span)) {
        m_undo.push_back(ViewPlace{m_start, m_span});
        // Only the latest 200 places are kept. The new move also ends the line of places that Redo
        // could return to.
        if (m_undo.size() > 200) m_undo.erase(m_undo.begin());
        m_redo.clear();
    }
    m_lastWasPan = isPan;
    if (isPan) m_lastPanMs = now;
    MoveWindow(start, span);
}

// Undo and Redo call this directly, so that their own moves are not recorded as new ones.
void CScopePanel::MoveWindow(std::uint64_t start, std::uint64_t span) {
    m_start = start;
    m_span = span;
    // The host hears of the move before the data is read. It gets ViewSpan because an m_span of 0
    // is a marker, not a width.
    if (viewChanged) viewChanged(m_start, ViewSpan());
    Refresh();
}

bool CScopePanel::Undo() {
    if (m_undo.empty()) return false;
    // m_span is stored as it is, so going back to a stored 0 restores the unzoomed view rather
    // than the width it had then.
    m_redo.push_back(ViewPlace{m_start, m_span});
    const ViewPlace back = m_undo.back();
    m_undo.pop_back();
    // Without this, a pan soon after an undo could pass for the earlier drag and get no undo step.
    m_lastWasPan = false;
    MoveWindow(back.start, back.span);
    return true;
}

// The mirror of Undo. Passing by SetWindow matters here, since that would clear the places still
// to be redone.
bool CScopePanel::Redo() {
    if (m_redo.empty()) return false;
    m_undo.push_back(ViewPlace{m_start, m_span});
    const ViewPlace next = m_redo.back();
    m_redo.pop_back();
    m_lastWasPan = false;
    MoveWindow(next.start, next.span);
    return true;
}

void CScopePanel::GoHome() {
    if (m_source == nullptr || m_start == 0) return;
    SetWindow(0, m_span);
}

void CScopePanel::GoEnd() {
    if (m_source == nullptr) return;
    const std::uint64_t length = m_source->Facts().length;
    const std::uint64_t span = ViewSpan();
    // 10000 scans with a span of 3000 give 7000; a span that covers everything gives 0 and avoids
    // unsigned wrap.
    const std::uint64_t last = length > span ? length - span : 0;
    if (last != m_start) SetWindow(last, m_span);
}

// True means the key belongs to the panel, even if nothing moved, as with Undo on an empty
// history; eventFilter then keeps it from the waveform.
bool CScopePanel::HandleKey(int key, Qt::KeyboardModifiers modifiers) {
    const bool ctrl = modifiers & Qt::ControlModifier;
    // Must come before the undo test, which Ctrl+Shift+Z would also pass.
    if (ctrl && (key == Qt::Key_Y || (key == Qt::Key_Z && (modifiers & Qt::ShiftModifier)))) {
        Redo();
        return true;
    }
    if (ctrl && key == Qt::Key_Z) {
        Undo();
        return true;
    }
    switch (key) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        Zoom(0.5, kZoomStep);
        return true;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        Zoom(0.5, 1.0 / kZoomStep);
        return true;
    case Qt::Key_Left:
        // A positive fraction moves toward earlier scans, here by a tenth of the window.
        Pan(0.1);
        return true;
    case Qt::Key_Right:
        Pan(-0.1);
        return true;
    case Qt::Key_Home:
        GoHome();
        return true;
    case Qt::Key_End:
        GoEnd();
        return true;
    case Qt::Key_F:
        if (ctrl) return false;
        FitAll();
        return true;
    default:
        return false;
    }
}

bool CScopePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_wave && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (HandleKey(key->key(), key->modifiers())) {
            key->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The scan at `fraction` of the window keeps its place while the span is divided by `factor`.
// Start 1000, span 4000, fraction 0.25 and factor 2 put the anchor at scan 2000; the new span is
// 2000 and the new start 1500, so scan 2000 is still a quarter of the way in.
void CScopePanel::Zoom(double fraction, double factor) {
    // Written as a negated comparison so that NaN is refused along with zero and negative factors.
    if (m_source == nullptr || !(factor > 0)) return;
    const std::uint64_t length = m_source->Facts().length;
    if (length <= kMinSpan) return;
    const std::uint64_t span = ViewSpan();
    const double wanted = std::round(double(span) / factor);
    const std::uint64_t newSpan = std::uint64_t(
        std::clamp(wanted, double(kMinSpan), double(std::max<std::uint64_t>(length, kMinSpan))));
    // At either limit the span stops changing; leaving here avoids an undo step that does nothing.
    if (newSpan == span) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const double anchor = double(m_start) + fraction * double(span);
    double start = std::round(anchor - fraction * double(newSpan));
    // Near the ends the window stays inside the data, even if the anchor then has to shift.
    start = std::clamp(start, 0.0, double(length - std::min(length, newSpan)));
    // All of a live block is its plain, unzoomed view again.
    SetWindow(std::uint64_t(start), m_defaultSpan == 0 && newSpan >= length ? 0 : newSpan);
}

// Moves by a fraction of the window: start 5000, span 2000 and fraction 0.1 give 4800. At an edge
// the start does not change, and the early return spares an undo step and a redraw.
void CScopePanel::Pan(double fraction) {
    if (m_source == nullptr) return;
    const std::uint64_t length = m_source->Facts().length;
    const std::uint64_t span = ViewSpan();
    if (span >= length) return;
    double start = double(m_start) - fraction * double(span);
    start = std::clamp(std::round(start), 0.0, double(length - span));
    if (std::uint64_t(start) == m_start) return;
    SetWindow(std::uint64_t(start), m_span, true);
}

// With a default span, 0 would mean that default, so the full length is stored as an explicit
// span. The minimum of 1 keeps an empty source from storing the marker 0.
void CScopePanel::FitAll() {
    if (m_source == nullptr) return;
    const std::uint64_t length = m_source->Facts().length;
    // Without a default the whole source is the unzoomed view.
    SetWindow(0, m_defaultSpan == 0 ? 0 : std::max<std::uint64_t>(length, 1));
}

bool CScopePanel::JumpToTime(double seconds) {
    if (m_source == nullptr) return false;
    const ScopeFacts f = m_source->Facts();
    // The negated comparisons also refuse NaN; infinity needs its own test.
    if (!(f.rate > 0) || !(seconds >= 0) || !std::isfinite(seconds)) return false;
    // The small addition makes up for rounding: 0.29 s at 100 Hz multiplies to just under 29, and
    // a bare floor would give scan 28.
    const double scan = std::floor(seconds * f.rate + 1e-9);
    // A time past the data is refused, not clamped: with 1000 scans at 100 Hz, 9.99 s is accepted
    // and 10 s is not.
    if (scan >= double(f.length)) return false;
    std::uint64_t span = ViewSpan();
    std::uint64_t zoomed = m_span;
    // With all of the source in view there is nowhere to move: the jump
    // shows the default window (a tenth of the source without one) there.
    if (span >= f.length && f.length > kMinSpan) {
        span = m_defaultSpan != 0 ? std::min(m_defaultSpan, f.length)
                                  : std::max<std::uint64_t>(kMinSpan, f.length / 10);
        zoomed = span;
    }
    // The target becomes the first scan shown unless the window would run past the end. In 10000
    // scans with a span of 1000, a jump to scan 9500 starts the window at 9000.
    const std::uint64_t last = f.length > span ? f.length - span : 0;
    SetWindow(std::min(std::uint64_t(scan), last), zoomed);
    return true;
}

// Leaves the undo and redo places alone and does not redraw; a Refresh has to follow for the
// change to show.
void CScopePanel::ResetView() {
    m_start = 0;
    m_span = 0;
}

// Only the labels change, so the axis is set again without reading any scans.
void CScopePanel::SetAxisSeconds(bool seconds) {
    m_axisSeconds = seconds;
    if (m_source != nullptr) ApplyAxis(m_source->Facts());
    m_wave->update();
}

// Reads m_start and m_samplesPerPoint, so it must run after a feed has brought them up to date.
void CScopePanel::ApplyAxis(const ScopeFacts& facts) {
    AxisMapping axis;
    axis.rate = facts.rate;
    axis.seconds = m_axisSeconds;
    axis.samplesPerPoint = m_samplesPerPoint;
    // The plain view labels its points from 0, as it always did; a zoomed,
    // decimated or timed view labels where in the data it is.
    if (IsZoomed() || m_axisSeconds || m_samplesPerPoint != 1.0) axis.origin = double(m_start);
    m_wave->SetAxis(axis);
}

// Returns the scans now shown, or 0 if there was nothing to read; in that case the controls are
// not fed and Refreshed is not emitted. Feeding comes first because the axis, gap marks and
// trigger marker use the m_shownScans and m_samplesPerPoint it sets.
std::uint64_t CScopePanel::Refresh() {
    if (m_source == nullptr) return 0;
    const ScopeFacts facts = m_source->Facts();
    const std::uint32_t width = facts.ChannelCount();
    if (width == 0 || facts.length == 0) return 0;
    const std::uint64_t span = ViewSpan();
    // The source may be shorter than when the start was set. Start 8000 with span 3000 in 10000
    // scans slides back to 7000.
    if (m_start + span > facts.length) m_start = facts.length > span ? facts.length - span : 0;
    const DisplayForm form = Form();
    // Long windows are reduced to a low and a high point per column, which bounds the points
    // handed to the controls.
    if (span > kMaxDirectScans) {
        FeedEnvelope(m_start, span, facts);
    } else {
        // The source may return fewer scans than asked for, so the count it reports is used from
        // here on.
        const std::uint64_t got = m_source->ReadScans(m_start, span, m_scans);
        if (got == 0) return 0;
        m_model.SetScans(m_scans.data(), std::uint32_t(got), width, facts.first, form, facts.rangeCode);
        m_shownScans = got;
        m_samplesPerPoint = 1.0;
    }
    for (std::uint32_t i = 0; i < width && facts.first + i < kDisplayChannels; ++i)
        FeedChannel(m_model, facts.first + i, form, *m_wave, *m_digit);
    ApplyAxis(facts);
    ApplyGapMarks();
    ShowTriggerMarker();
    ++m_refreshes;
    if (m_waveMode) m_wave->update();
    else m_digit->update();
    emit Refreshed();
    return m_shownScans;
}

std::uint32_t CScopePanel::EnvelopeColumns() const {
    // One column per pixel of the plot (the control's frame takes 112 of
    // its width); before the first layout a fixed count.
    const int plot = m_wave->width() - 112;
    return plot > 0 ? std::uint32_t(plot) : std::uint32_t(kEnvelopeBuckets);
}

void CScopePanel::ApplyGapMarks() {
    // A gap between scan g - 1 and g is drawn where scan g is.
    std::vector<double> marks;
    // Marks are fractions of the shown scans: with start 1000 and 2000 scans shown, a gap at 1500
    // is drawn at 0.25. A gap at m_start itself is left out, as its earlier side is not in view.
    const std::uint64_t shown = m_shownScans;
    if (m_source != nullptr && shown != 0)
        for (std::uint64_t g : m_source->GapScans())
            if (g > m_start && g < m_start + shown) marks.push_back(double(g - m_start) / double(shown));
    m_wave->SetGapMarks(std::move(marks));
}

// `adopt` runs only if the block is taken. The counters are updated before the signal, so a slot
// that reads them sees this block included.
bool CScopePanel::OfferBlock(IScopeSource& incoming, const std::function<void()>& adopt) {
    const bool taken = TakeBlock(incoming, adopt);
    m_lastLeftAside = !taken;
    if (!taken) ++m_blocksLeftAside;
    emit BlockOffered(taken);
    return taken;
}

// Only a live block source has a trigger; with no source the cast gives null and the answer is
// false.
bool CScopePanel::OffersTrigger() const { return dynamic_cast<CScopeBlockSource*>(m_source) != nullptr; }

// The edge is searched in `incoming` before `adopt`, so a refused block leaves the shown data as
// it is. `adopt` comes before every Refresh, because Refresh reads m_source and not `incoming`.
bool CScopePanel::TakeBlock(IScopeSource& incoming, const std::function<void()>& adopt) {
    if (!m_trigger.enabled) {
        m_triggerEdge.reset();
        adopt();
        Refresh();
        return true;
    }
    if (TriggerHolding()) {
        return false;
    }
    const std::uint64_t length = incoming.Facts().length;
    // Sized by the incoming block, since m_source has not been switched over yet.
    const std::uint64_t span = SpanFor(length);
    if (span >= length) {
        // No room to move the window: the block as it is, its first edge
        // marked; the mode still decides whether one without an edge shows.
        const std::optional<std::uint64_t> edge = FindTriggerEdge(incoming, m_trigger, m_convert, 0,
                                                                  length);
        if (!edge && m_trigger.mode != TriggerMode::Auto) {
            return false;
        }
        adopt();
        m_start = 0;
        m_triggerEdge = edge;
        // The shot counts as taken until RearmTrigger or a changed trigger setting clears the
        // flag.
        if (edge && m_trigger.mode == TriggerMode::Single) m_singleTaken = true;
        Refresh();
        return true;
    }
    const std::optional<std::uint64_t> start = TriggeredWindowStart(incoming, m_trigger, m_convert, span);
    if (!start && m_trigger.mode != TriggerMode::Auto) {
        return false;
    }
    adopt();
    if (start) {
        m_start = *start;
        // The window starts PreTriggerScans before the edge, so adding them back gives the edge:
        // start 3000 with 500 scans before it marks scan 3500.
        m_triggerEdge = *start + PreTriggerScans(m_trigger, span);
        if (m_trigger.mode == TriggerMode::Single) m_singleTaken = true;
    } else {
        // Auto without an edge: the block as it comes, from its start.
        m_start = 0;
        m_triggerEdge.reset();
    }
    Refresh();
    return true;
}

void CScopePanel::SetTrigger(const ScopeTrigger& trigger) {
    // Equal settings change nothing and so do not rearm a finished single shot; RearmTrigger does
    // that.
    if (trigger == m_trigger) return;
    m_trigger = trigger;
    m_singleTaken = false;
    if (!m_trigger.enabled) m_triggerEdge.reset();
    ShowTriggerMarker();
    m_wave->update();
}

// The picture stays as it is until a later block is taken.
void CScopePanel::RearmTrigger() {
    m_singleTaken = false;
    ShowTriggerMarker();
    m_wave->update();
}

void CScopePanel::ShowTriggerMarker() {
    TriggerMarker marker;
    marker.shown = m_trigger.enabled;
    marker.level = m_trigger.level;
    // At least 1, so the division below is defined before anything has been shown.
    const std::uint64_t span = std::max<std::uint64_t>(1, m_shownScans);
    // The window may have been panned away since the edge was found, so its place is tested again.
    // With start 1000, span 4000 and the edge at 2000, the mark stands at 0.25.
    if (m_triggerEdge && *m_triggerEdge >= m_start && *m_triggerEdge < m_start + span) {
        marker.position = double(*m_triggerEdge - m_start) / double(span);
        // Hollow once a single shot holds: nothing more will be taken.
        marker.armed = !TriggerHolding();
    } else {
        // No edge in what is shown: the mark stands at the pre-trigger place, hollow.
        marker.position = std::clamp(m_trigger.preTrigger, 0.0, 1.0);
        marker.armed = false;
    }
    m_wave->SetTriggerMarker(marker);
}

void CScopePanel::FeedEnvelope(std::uint64_t start, std::uint64_t span, const ScopeFacts& facts) {
    const std::uint32_t width = facts.ChannelCount();
    // Never more columns than scans, so a column has at least one scan to cover.
    const std::uint32_t columns = std::uint32_t(std::min<std::uint64_t>(EnvelopeColumns(), span));
    // Each column gives two points, its lowest and its highest code: the
    // line drawn through them covers every value the column holds.
    std::vector<CodeExtent>& extents = m_extents;
    const std::uint32_t filled = m_source->ColumnExtents(start, span, columns, extents);
    // Sized for the case that no column is empty; skipped columns leave the tail unused, and only
    // `points` rows are passed on.
    std::vector<std::uint32_t> envelope(std::size_t(filled) * 2 * width);
    std::uint32_t points = 0;
    for (std::uint32_t k = 0; k < filled; ++k) {
        const CodeExtent* e = extents.data() + std::size_t(k) * width;
        bool any = false;
        for (std::uint32_t i = 0; i < width; ++i) any = any || !e[i].Empty();
        if (!any) continue;
        // Each column fills two whole rows, the lows of all channels and then the highs. With
        // width 4 and 6 points so far, the lows start at index 24 and the highs at 28.
        std::uint32_t* lo = envelope.data() + std::size_t(points) * width;
        std::uint32_t* hi = lo + width;
        for (std::uint32_t i = 0; i < width; ++i) {
            // A channel without data in a column that others fill gets code 0, so that the rows
            // stay complete.
            lo[i] = e[i].Empty() ? 0 : e[i].lo;
            hi[i] = e[i].Empty() ? 0 : e[i].hi;
        }
        points += 2;
    }
    m_model.SetScans(envelope.data(), points, width, facts.first, Form(), facts.rangeCode);
    // Counts the scans covered, not the points drawn, because ranges and marks are worked out in
    // scans.
    m_shownScans = span;
    // 160000 scans in 800 columns make 1600 points, so one point stands for 100 scans.
    m_samplesPerPoint = double(span) / double(std::max<std::uint32_t>(1, columns * 2));
}

ScanRange CScopePanel::VisibleRange() const {
    ScanRange r{m_start, m_shownScans};
    const std::uint32_t len = m_wave->DisplayLength();
    // The display length counts points and is converted to scans, rounded up: 300 points at 2.5
    // scans each cover 750.
    if (len != CDrawWave::kAllSamples)
        r.count = std::min<std::uint64_t>(r.count,
                                          std::uint64_t(std::ceil(double(len) * m_samplesPerPoint)));
    return r;
}

ScanRange CScopePanel::CursorRange() const {
    const ScanRange visible = VisibleRange();
    if (visible.count == 0) return visible;
    // The hosts' rule: the point under a cursor is fraction × points + 0.5.
    const std::uint32_t points = std::uint32_t(std::llround(double(visible.count) / m_samplesPerPoint));
    const WaveReadouts& r = m_wave->Readouts();
    std::uint64_t a = CursorSampleIndex(r.cursorX0, points);
    std::uint64_t b = CursorSampleIndex(r.cursorX1, points);
    // The cursors may have been dragged past each other; the range runs from the earlier to the
    // later.
    if (a > b) std::swap(a, b);
    const std::uint64_t first = std::uint64_t(double(a) * m_samplesPerPoint);
    std::uint64_t last = std::uint64_t(double(b) * m_samplesPerPoint);
    last = std::min(last, visible.count - 1);
    // Limiting `last` to the visible scans can put it before `first`; the range is then that one
    // scan. Otherwise both ends count, so scans 100 to 300 make 201.
    if (first > last) return ScanRange{visible.first + last, 1};
    return ScanRange{visible.first + first, last - first + 1};
}

std::uint64_t CScopePanel::CursorScan(double fraction) const {
    const std::uint32_t index = CursorSampleIndex(fraction, m_wave->Readouts().pointsInView);
    // Gives the first scan that the point stands for: point 7 at 2.5 scans per point is scan 17 of
    // the window.
    return m_start + std::uint64_t(std::floor(double(index) * m_samplesPerPoint));
}

// Gives channel numbers in rising order, not columns of a scan; WriteScopeData does that
// conversion for exports.
std::vector<std::uint32_t> CScopePanel::ShownChannels() const {
    std::vector<std::uint32_t> out;
    if (m_source == nullptr) return out;
    const ScopeFacts f = m_source->Facts();
    for (std::uint32_t c = f.first; c <= f.last && c < kDisplayChannels; ++c)
        if (c < m_wave->Channels().size() && m_wave->Channels()[c].visible) out.push_back(c);
    return out;
}

void CScopePanel::ModeChanged() {
    ShowMode();
    // A host can hold back the read through canRefreshNow; with no callback set, the refresh goes
    // ahead.
    if (!canRefreshNow || canRefreshNow()) Refresh();
}

// True means the id is known, even if nothing came of it, as with the point count while numbers
// are shown.
bool CScopePanel::OnCommand(int id) {
    switch (id) {
    case ID_SCOPE_WAVE_MODE:
        m_waveMode = true;
        ModeChanged();
        return true;
    case ID_SCOPE_DIGIT_MODE:
        m_waveMode = false;
        ModeChanged();
        return true;
    case ID_SCOPE_HEX_MODE:
        // Does not switch to numbers; chosen in waveform mode, it takes effect when numbers are
        // next shown.
        m_hexMode = true;
        ModeChanged();
        return true;
    case ID_SCOPE_VOLT_MODE:
        m_hexMode = false;
        ModeChanged();
        return true;
    case ID_SCOPE_SEL_LINE:
        if (chooseChannels) chooseChannels();
        return true;
    case ID_SCOPE_AUTO_RANGE:
        m_wave->SetAutoRange(!m_wave->AutoRange());
        m_wave->update();
        return true;
    case ID_SCOPE_DRAW_LEN:
        RunDrawLen();
        return true;
    case ID_SCOPE_FIT_ALL:
        FitAll();
        return true;
    case ID_SCOPE_ZOOM_IN:
        Zoom(0.5, kZoomStep);
        return true;
    case ID_SCOPE_ZOOM_OUT:
        Zoom(0.5, 1.0 / kZoomStep);
        return true;
    case ID_SCOPE_AXIS_SECONDS:
        SetAxisSeconds(true);
        return true;
    case ID_SCOPE_AXIS_SAMPLES:
        SetAxisSeconds(false);
        return true;
    case ID_SCOPE_JUMP:
        RunJumpDialog();
        return true;
    case ID_SCOPE_EXPORT:
        RunExportDialog();
        return true;
    case ID_SCOPE_STATS:
        RunStatsDialog();
        return true;
    case ID_SCOPE_FFT:
        RunFftDialog();
        return true;
    case ID_SCOPE_TRIGGER:
        // The menu already leaves this entry out without a live source; the test covers an id that
        // arrives another way.
        if (OffersTrigger()) RunTriggerDialog();
        return true;
    default:
        return false;
    }
}

// The two ids of a pair read the same flag, so exactly one of them is checked.
bool CScopePanel::IsCommandChecked(int id) const {
    switch (id) {
    case ID_SCOPE_WAVE_MODE:
        return m_waveMode;
    case ID_SCOPE_DIGIT_MODE:
        return !m_waveMode;
    case ID_SCOPE_HEX_MODE:
        return m_hexMode;
    case ID_SCOPE_VOLT_MODE:
        return !m_hexMode;
    case ID_SCOPE_AUTO_RANGE:
        return m_wave->AutoRange();
    case ID_SCOPE_AXIS_SECONDS:
        return m_axisSeconds;
    case ID_SCOPE_AXIS_SAMPLES:
        return !m_axisSeconds;
    default:
        return false;
    }
}

void CScopePanel::RunDrawLen() {
    // Offered in the waveform's menu only.
    if (!m_waveMode) return;
    CDlgModifyDrawLen dlg(m_wave->GetDisplayLength(), this);
    if (dlg.exec() != QDialog::Accepted) return;
    // Changes how many of the points already fed are drawn, so nothing is read again; VisibleRange
    // follows the new length.
    m_wave->SetDisplayLength(dlg.DisplayLength());
    m_wave->update();
}

// An id of 0 in the tables stands for a separator. Check marks are set once, while the menu is
// built, so a menu has to be built anew each time it is shown.
QMenu* CScopePanel::BuildContextMenu(QWidget* parent) {
    struct Item {
        int id;
        const char* text;
        bool checkable;
    };
    static const Item kWaveMenu[] = {
        {ID_SCOPE_WAVE_MODE, "波形显示", true},
        {ID_SCOPE_DIGIT_MODE, "数字显示", true},
        {0, nullptr, false},
        {ID_SCOPE_SEL_LINE, "选择显示波形", false},
        {ID_SCOPE_AUTO_RANGE, "自动量程", true},
        {ID_SCOPE_DRAW_LEN, "显示点数", false},
        {0, nullptr, false},
        {ID_SCOPE_FIT_ALL, "全部显示", false},
        {ID_SCOPE_ZOOM_IN, "放大", false},
        {ID_SCOPE_ZOOM_OUT, "缩小", false},
        {ID_SCOPE_JUMP, "跳转到时间…", false},
        {ID_SCOPE_AXIS_SECONDS, "时间轴(秒)", true},
        {ID_SCOPE_AXIS_SAMPLES, "时间轴(采样点)", true},
        {0, nullptr, false},
        {ID_SCOPE_EXPORT, "导出…", false},
        {ID_SCOPE_STATS, "通道统计…", false},
        {ID_SCOPE_FFT, "频谱(FFT)…", false},
        {ID_SCOPE_TRIGGER, "触发…", false},
    };
    static const Item kDigitMenu[] = {
        {ID_SCOPE_WAVE_MODE, "波形显示", true},
        {ID_SCOPE_DIGIT_MODE, "数字显示", true},
        {0, nullptr, false},
        {ID_SCOPE_HEX_MODE, "十六进制显示", true},
        {ID_SCOPE_VOLT_MODE, "电压值显示", true},
        {0, nullptr, false},
        {ID_SCOPE_FIT_ALL, "全部显示", false},
        {ID_SCOPE_ZOOM_IN, "放大", false},
        {ID_SCOPE_ZOOM_OUT, "缩小", false},
        {ID_SCOPE_JUMP, "跳转到时间…", false},
        {0, nullptr, false},
        {ID_SCOPE_EXPORT, "导出…", false},
        {ID_SCOPE_STATS, "通道统计…", false},
        {ID_SCOPE_FFT, "频谱(FFT)…", false},
    };
    const Item* begin = m_waveMode ? std::begin(kWaveMenu) : std::begin(kDigitMenu);
    const Item* end = m_waveMode ? std::end(kWaveMenu) : std::end(kDigitMenu);
    auto* menu = new QMenu(parent);
    menu->setObjectName(QString::number(m_waveMode ? IDR_SCOPE_WAVE_MENU : IDR_SCOPE_DIGIT_MENU));
    for (const Item* it = begin; it != end; ++it) {
        if (it->id == 0) {
            menu->addSeparator();
            continue;
        }
        if (it->id == ID_SCOPE_TRIGGER && !OffersTrigger()) continue;  // a recording has no live blocks
        QAction* a = menu->addAction(QString::fromUtf8(it->text));
        a->setObjectName(QString::number(it->id));
        a->setData(it->id);
        if (it->checkable) {
            a->setCheckable(true);
            a->setChecked(IsCommandChecked(it->id));
        }
        const int id = it->id;
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    }
    return menu;
}

void CScopePanel::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = BuildContextMenu(this);
    // popup returns at once, so the menu must outlive this call; without the attribute, closed
    // menus would pile up as children of the panel.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

// The hidden control is sized too, so a change of mode needs no layout. Nothing is read here: an
// envelope keeps its column count until the next Refresh.
void CScopePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_wave->setGeometry(rect());
    m_digit->setGeometry(rect());
    m_wave->update();
    m_digit->update();
}

bool CScopePanel::ExportCsv(const QString& path, const ScanRange& range, QString* error) {
    // Relies on the export table having a "csv" row, as the result is used without a null test.
    return Export(*FindScopeExportFormat("csv"), path, range, error);
}

bool CScopePanel::Export(const ScopeExportFormat& format, const QString& path, const ScanRange& range,
                         QString* error) {
    if (m_source == nullptr) return false;
    return WriteScopeData(format, path, *m_source, range, ShownChannels(), m_convert, m_sourceName, error);
}

bool CScopePanel::ExportPng(const QString& path, QString* error) {
    // The casts give both branches one type, which the conditional operator needs.
    QWidget* shown = m_waveMode ? static_cast<QWidget*>(m_wave) : static_cast<QWidget*>(m_digit);
    const QString caption = m_source ? ScopeCaption(m_sourceName, m_source->Facts(), VisibleRange())
                                     : m_sourceName;
    return WriteScopePicture(shown, path, caption, error);
}

std::vector<ScopeChannelStats> CScopePanel::Statistics() { return Statistics(VisibleRange()); }

std::vector<ScopeChannelStats> CScopePanel::Statistics(const ScanRange& range) {
    if (m_source == nullptr) return {};
    return MeasureChannels(*m_source, range, ShownChannels(), m_convert);
}

std::vector<double> CScopePanel::Spectrum(std::uint32_t channel, std::uint64_t* points) {
    if (m_source == nullptr) return {};
    const std::vector<double> volts = ChannelVolts(*m_source, VisibleRange(), channel, m_convert,
                                                   kFftLimit);
    std::vector<double> spectrum = AmplitudeSpectrum(volts);
    // A transform of n points gives n / 2 + 1 values, so 513 values mean 1024 points.
    if (points) *points = spectrum.empty() ? 0 : (spectrum.size() - 1) * 2;
    return spectrum;
}

}  // namespace morvik
