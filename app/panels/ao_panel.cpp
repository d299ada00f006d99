#include "panels/ao_panel.h"

#include <cmath>
#include <optional>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSlider>

#include "res/message_box.h"
#include "res/number_text.h"
#include "res/resource_strings.h"
#include "res/resource.h"
#include "shell/dialog_units.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

struct AoRangeRow {
    int32_t code;
    const char* label;
};
constexpr AoRangeRow kAoRangeTable[] = {{0, "-10.8V~+10.8V"}, {1, "-10V ~ +10V"}, {2, "-5V ~ +5V"},
                                        {3, "0V ~ +10.8V"},   {4, "0V ~ +10V"},   {5, "0V ~ +5V"}};

constexpr int kPeriodMs = 500;
constexpr double kWriteTimeoutSeconds = 100.0;

// Millivolts of a value in volts, cut toward zero.
int ToMillivolts(double volts) { return static_cast<int>(std::trunc(volts * 1000.0)); }

// Volts of an edit text or a stored value. Text that is no number reads as
// 0.0, and so does every non-finite value (nan, inf, or a number too large
// for a double): such input must never reach an output or the millivolt
// arithmetic.
double VoltsOfText(const QString& text) {
    const double v = ParseDouble(text);
    return std::isfinite(v) ? v : 0.0;
}

// A plain decimal number (sign, digits, point, exponent) with a finite
// value; none for anything else (empty, hexadecimal, nan, inf, 1e999,
// trailing letters).
std::optional<double> DecimalOfText(const QString& text) {
    static const QRegularExpression kDecimal(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?\\s*$"));
    if (!kDecimal.match(text).hasMatch()) return std::nullopt;
    const double v = ParseDouble(text);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// A value typed by the user: a decimal number within [min, max]. Other text
// is refused, never clamped or read as 0.
std::optional<double> TypedVolts(const QString& text, double min, double max) {
    const std::optional<double> v = DecimalOfText(text);
    if (!v || *v > max || *v < min) return std::nullopt;
    return v;
}

QString VoltKey(int channel) { return QStringLiteral("AO_VOLT_CH%1").arg(channel); }
QString RangeKey(int channel) { return QStringLiteral("AO_RANGE_CH%1").arg(channel); }

}  // namespace

AoRange AoRangeLimits(int32_t rangeCode) {
    switch (rangeCode) {
    case 0:
        return {10.8, -10.8};
    case 1:
        return {10.0, -10.0};
    case 2:
        return {5.0, -5.0};
    case 3:
        return {10.8, 0.0};
    case 4:
        return {10.0, 0.0};
    case 5:
        return {5.0, 0.0};
    default:
        return {10.8, -10.8};
    }
}

CAOFormView::CAOFormView(QWidget* parent) : QWidget(parent) {
    for (auto& pending : m_pending) pending = std::make_shared<CPendingValue<AoChannelSettings>>();
    setObjectName(QString::number(IDD_AO_FORM));
    const DialogUnits du(font());
    setMinimumSize(du.X(428), du.Y(302));

    static constexpr int kGroupY[4] = {11, 61, 110, 157};
    static constexpr int kRangeY[4] = {26, 76, 125, 172};
    static constexpr int kDropHeight[4] = {80, 116, 101, 76};
    static constexpr int kTrackY[4] = {23, 73, 122, 169};
    static constexpr int kEditY[4] = {24, 74, 124, 170};
    static constexpr int kButtonY[4] = {19, 69, 117, 165};
    static constexpr int kCheckY[4] = {37, 87, 135, 183};

    for (int i = 0; i < kAoChannels; ++i) {
        m_groups[i] = new QGroupBox(QStringLiteral("AO%1").arg(i), this);
        m_groups[i]->setGeometry(du.Rect(8, kGroupY[i], 364, 39));

        m_ranges[i] = new QComboBox(this);
        m_ranges[i]->setObjectName(QString::number(kAoRangeIds[i]));
        const int comboHeight = m_ranges[i]->sizeHint().height();
        m_ranges[i]->setGeometry(du.X(16), du.Y(kRangeY[i]), du.X(72), comboHeight);
        // The list drops down as far as the template's drop-down height.
        m_ranges[i]->setMaxVisibleItems(std::max(1, du.Y(kDropHeight[i]) / std::max(1, comboHeight)));

        m_trackbars[i] = new QSlider(Qt::Horizontal, this);
        m_trackbars[i]->setObjectName(QString::number(kAoTrackbarIds[i]));
        m_trackbars[i]->setTickPosition(QSlider::NoTicks);
        m_trackbars[i]->setGeometry(du.Rect(91, kTrackY[i], 165, 17));

        m_values[i] = new QLineEdit(this);
        m_values[i]->setObjectName(QString::number(kAoValueIds[i]));
        m_values[i]->setGeometry(du.Rect(261, kEditY[i], 40, 14));

        m_outputs[i] = new QPushButton(QStringLiteral("输出"), this);
        m_outputs[i]->setObjectName(QString::number(kAoOutputIds[i]));
        m_outputs[i]->setGeometry(du.Rect(309, kButtonY[i], 52, 14));

        m_periodic[i] = new QCheckBox(QStringLiteral("500mS输出"), this);
        m_periodic[i]->setObjectName(QString::number(kAoPeriodicIds[i]));
        m_periodic[i]->setGeometry(du.Rect(309, kCheckY[i], 52, 10));

        m_timers[i].setInterval(kPeriodMs);
        m_timers[i].setObjectName(QStringLiteral("AoTimer%1").arg(i));

        // Changes made by the panel itself are not user input: combo items
        // are picked with `activated`, trackbar moves by the panel are made
        // with signals blocked.
        connect(m_values[i], &QLineEdit::textChanged, this, [this, i] { OnValueEdited(i); });
        // Enter emits returnPressed, then editingFinished.
        connect(m_values[i], &QLineEdit::returnPressed, this, [this] { m_bReturnPressed = true; });
        connect(m_values[i], &QLineEdit::editingFinished, this, [this, i] { OnValueFinished(i); });
        connect(m_trackbars[i], &QSlider::valueChanged, this, [this, i] { OnTrackbarMoved(i); });
        connect(m_ranges[i], &QComboBox::activated, this, [this, i] { OnRangeChosen(i); });
        connect(m_outputs[i], &QPushButton::clicked, this, [this, i] { OnOutputClicked(i); });
        connect(m_periodic[i], &QCheckBox::clicked, this, [this, i] { OnPeriodicClicked(i); });
        connect(&m_timers[i], &QTimer::timeout, this, [this, i] { OnTimer(i); });
    }
}

CAOFormView::~CAOFormView() {
    for (QTimer& timer : m_timers) timer.stop();
    SaveSettings();
}

CMorvikApp* CAOFormView::App() const {
    CDocument* doc = GetDocument();
    return doc != nullptr ? doc->GetApp() : nullptr;
}

void CAOFormView::LoadSettings() {
    CMorvikApp* app = App();
    const QString section = QLatin1String(kSettingsSection);
    for (int i = 0; i < kAoChannels; ++i) {
        AoChannelSettings& s = m_channelSettings[i];
        s.rangeCode = app != nullptr ? app->GetProfileInt(section, RangeKey(i), 0) : 0;
        const AoRange limits = AoRangeLimits(s.rangeCode);
        s.rangeMax = limits.rangeMax;
        s.rangeMin = limits.rangeMin;
        const QString volts = app != nullptr
                                  ? app->GetProfileString(section, VoltKey(i), QStringLiteral("0"))
                                  : QStringLiteral("0");
        s.outputVolts = VoltsOfText(volts);
    }
}

void CAOFormView::SaveSettings() {
    CMorvikApp* app = App();
    if (app == nullptr || m_bSaved) return;
    m_bSaved = true;
    const QString section = QLatin1String(kSettingsSection);
    for (int i = 0; i < kAoChannels; ++i) {
        app->WriteProfileInt(section, RangeKey(i), m_channelSettings[i].rangeCode);
        app->WriteProfileString(section, VoltKey(i), FormatFixed(m_channelSettings[i].outputVolts, 4));
    }
}

void CAOFormView::OnInitialUpdate() {
    if (GetDocument() != nullptr) GetDocument()->SetTitle(QStringLiteral("AO Ctrl"));
    LoadSettings();
    for (int i = 0; i < kAoChannels; ++i) {
        QComboBox* list = m_ranges[i];
        list->clear();
        for (const AoRangeRow& row : kAoRangeTable) list->addItem(QString::fromUtf8(row.label), row.code);
        list->setCurrentIndex(list->findData(m_channelSettings[i].rangeCode));
        SetTrackbarRange(i);
        SetTrackbarPos(i, 0);
        // Runs the value check, which moves the trackbar to the value; a
        // stored value outside the range is brought into it.
        m_values[i]->setText(FormatFixed(m_channelSettings[i].outputVolts, 3));
        ClampValueIntoRange(i);
    }
    CMorvikApp* app = App();
    if (app == nullptr || app->deviceHandle == DQ4410_INVALID_HANDLE) {
        for (int i = 0; i < kAoChannels; ++i) {
            m_ranges[i]->setEnabled(false);
            m_trackbars[i]->setEnabled(false);
            m_values[i]->setEnabled(false);
            m_outputs[i]->setEnabled(false);
            m_periodic[i]->setEnabled(false);
        }
    }
}

void CAOFormView::SetTrackbarRange(int i) {
    const QSignalBlocker block(m_trackbars[i]);
    m_trackbars[i]->setRange(ToMillivolts(m_channelSettings[i].rangeMin),
                             ToMillivolts(m_channelSettings[i].rangeMax));
    m_trackbars[i]->update();
}

void CAOFormView::SetTrackbarPos(int i, int position) {
    const QSignalBlocker block(m_trackbars[i]);
    m_trackbars[i]->setValue(position);
    m_trackbars[i]->update();
}

void CAOFormView::OnValueEdited(int i) {
    AoChannelSettings& s = m_channelSettings[i];
    // Each keystroke takes a value only when the text is one; half-typed or
    // wrong text leaves the value and the trackbar alone and is refused when
    // the edit is finished or the value is output.
    const std::optional<double> v = TypedVolts(m_values[i]->text(), s.rangeMin, s.rangeMax);
    m_valueValid[i] = v.has_value();
    if (!v) {
        // Text that is no value ("1e999", or "1e" on the way to it) puts
        // the value and the trackbar back to the value last accepted, not
        // to a valid prefix of the text ("1").
        s.outputVolts = m_acceptedMillivolts[i] * 0.001;
        if (m_trackbars[i]->value() != m_acceptedMillivolts[i]) SetTrackbarPos(i, m_acceptedMillivolts[i]);
        return;
    }
    const int m = ToMillivolts(*v);
    s.outputVolts = m * 0.001;
    if (m_trackbars[i]->value() != m) SetTrackbarPos(i, m);
}

void CAOFormView::AcceptValue(int i) {
    if (m_valueValid[i]) m_acceptedMillivolts[i] = ToMillivolts(m_channelSettings[i].outputVolts);
}

void CAOFormView::OnValueFinished(int i) {
    const bool byReturn = std::exchange(m_bReturnPressed, false);
    AcceptValue(i);
    if (m_valueValid[i] || m_bRefusing || !m_values[i]->isVisible()) return;
    if (!byReturn) {
        // The edit lost the focus; the new focus widget is already set. A
        // press on this channel's "输出" gives the message itself; focus
        // that leaves with the window (a box opening, another program)
        // finished no editing.
        QWidget* next = QApplication::focusWidget();
        if (next == nullptr || next == m_outputs[i] || next->window() != window()) return;
    }
    RefuseValue(i);
}

void CAOFormView::RefuseValue(int i) {
    const AoChannelSettings& s = m_channelSettings[i];
    // The box takes the focus from the edit; that is no second refusal.
    m_bRefusing = true;
    AfxMessageBox(QString::fromUtf8(kMsgAoValueRefused)
                      .arg(i)
                      .arg(m_values[i]->text(), FormatFixed(s.rangeMin, 3), FormatFixed(s.rangeMax, 3)));
    m_bRefusing = false;
}

void CAOFormView::ClampValueIntoRange(int i) {
    const AoChannelSettings& s = m_channelSettings[i];
    const std::optional<double> v = DecimalOfText(m_values[i]->text());
    if (v && *v > s.rangeMax) m_values[i]->setText(FormatFixed(s.rangeMax, 3));
    else if (v && *v < s.rangeMin) m_values[i]->setText(FormatFixed(s.rangeMin, 3));
    else OnValueEdited(i);
    AcceptValue(i);
}

void CAOFormView::OnTrackbarMoved(int i) {
    QSlider* bar = m_trackbars[i];
    const int p = std::clamp(bar->value(), bar->minimum(), bar->maximum());
    if (ToMillivolts(VoltsOfText(m_values[i]->text())) != p) {
        m_values[i]->setText(FormatFixed(p * 0.001, 3));
    }
    AcceptValue(i);
}

void CAOFormView::OnRangeChosen(int i) {
    AoChannelSettings& s = m_channelSettings[i];
    if (m_ranges[i]->currentIndex() < 0) return;
    s.rangeCode = m_ranges[i]->currentData().toInt();
    const AoRange limits = AoRangeLimits(s.rangeCode);
    s.rangeMax = limits.rangeMax;
    s.rangeMin = limits.rangeMin;
    SetTrackbarRange(i);
    ClampValueIntoRange(i);
}

void CAOFormView::OnOutputClicked(int i) {
    if (!m_valueValid[i]) {
        RefuseValue(i);
        return;
    }
    OutputChannel(i);
}

void CAOFormView::OutputChannel(int i, std::function<void()> done) {
    CMorvikApp* app = App();
    // A card that failed is opened again first (after an unplug its old
    // handle is dead); one that is still away is said, not passed over.
    if (app != nullptr && app->HadCard() && m_valueValid[i] &&
        (!app->ReopenCardIfFailed() || !app->HasDevice())) {
        // Periodic output stops rather than saying so twice a second.
        if (m_periodic[i]->isChecked()) {
            m_periodic[i]->setChecked(false);
            OnPeriodicClicked(i);
        }
        AfxMessageBox(QString::fromUtf8(kMsgAoCardGone).arg(app->instanceIndex));
        if (done) done();
        return;
    }
    // Text refused as a value is never output (a periodic tick passes).
    if (app == nullptr || app->deviceHandle == DQ4410_INVALID_HANDLE || !m_valueValid[i]) {
        if (done) done();
        return;
    }
    const std::shared_ptr<CPendingValue<AoChannelSettings>> pending = m_pending[i];
    if (!pending->Offer(m_channelSettings[i])) {
        // The queued output takes these values; its answer ends this call too.
        if (done) done();
        return;
    }
    AcceptValue(i);
    const HANDLE device = app->deviceHandle;
    const unsigned channel = static_cast<unsigned>(i);
    // What this output's calls answered: InitChan, then Write (0 if skipped).
    // Written on the card thread, read by the answer, which is posted after.
    auto results = std::make_shared<std::pair<int32_t, int32_t>>(0, 0);
    m_worker.Post(
        this,
        [device, channel, pending, results] {
            AoChannelSettings s = pending->Take();
            results->first = Lib().AO_InitChan(device, channel, s.rangeMin, s.rangeMax);
            if (results->first >= 0)
                results->second = Lib().AO_Write(device, channel, 1, 1, &s.outputVolts, 1,
                                                 kWriteTimeoutSeconds);
        },
        [results, done = std::move(done)] {
            // A failed InitChan is shown and the write was skipped.
            if (!CheckLibraryResult(results->first)) CheckLibraryResult(results->second);
            if (done) done();
        });
}

void CAOFormView::OnPeriodicClicked(int i) {
    const bool on = m_periodic[i]->isChecked();
    if (on) {
        m_timers[i].start();
    } else {
        m_timers[i].stop();
    }
    m_outputs[i]->setEnabled(!on);
}

void CAOFormView::OnTimer(int id) {
    // While one tick's output waits for the card or its error box is open,
    // ticks of every channel pass.
    if (m_inTimer != 0) return;
    m_inTimer = 1;
    if (id <= 3) {
        OutputChannel(id, [this] { m_inTimer = 0; });
    } else {
        m_inTimer = 0;
    }
}

CAOFrame* CAOFrame::Create(CDocument* document) { return CreateFormFrame<CAOFrame, CAOFormView>(document); }

}  // namespace morvik
