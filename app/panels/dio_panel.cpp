#include "panels/dio_panel.h"

#include <QGroupBox>
#include <QPushButton>

#include "res/resource.h"
#include "shell/dialog_units.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

constexpr int kInputPort = 0;
constexpr int kOutputPort = 1;
constexpr int kLines = 16;
constexpr int kPollMs = 500;

// Guards the timer handler against a tick that arrives while one runs.
bool g_bDioTimerFree = true;

const char* Level(bool high) { return high ? "High" : "Low"; }

}  // namespace

CDIOFormView::CDIOFormView(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::number(IDD_DIO_FORM));
    const DialogUnits du(font());
    setMinimumSize(du.X(412), du.Y(277));

    m_groupIn = new QGroupBox(QStringLiteral("开关量输入"), this);
    m_groupIn->setGeometry(du.Rect(18, 7, 303, 92));
    m_groupOut = new QGroupBox(QStringLiteral("开关量输出"), this);
    m_groupOut->setGeometry(du.Rect(18, 120, 303, 92));

    static constexpr int kInColumns[4] = {38, 109, 180, 251};
    static constexpr int kInRows[4] = {17, 36, 55, 74};
    static constexpr int kOutColumnsTop[4] = {38, 109, 180, 251};
    static constexpr int kOutColumnsBottom[4] = {38, 110, 181, 251};
    static constexpr int kOutRows[4] = {130, 149, 168, 187};
    for (int line = 0; line < kLines; ++line) {
        const int row = line / 4;
        const int column = line % 4;
        auto* in = new QPushButton(QStringLiteral("DIO_0(HIGH)"), this);
        in->setObjectName(QString::number(kDioInputIds[line]));
        in->setCheckable(true);
        in->setGeometry(du.Rect(kInColumns[column], kInRows[row], 58, 15));
        m_inputs[line] = in;

        auto* out = new QPushButton(QStringLiteral("DIO_0(HIGH)"), this);
        out->setObjectName(QString::number(kDioOutputIds[line]));
        out->setCheckable(true);
        const int x = row < 2 ? kOutColumnsTop[column] : kOutColumnsBottom[column];
        out->setGeometry(du.Rect(x, kOutRows[row], 58, 15));
        m_outputs[line] = out;
        connect(out, &QPushButton::clicked, this, [this, out] { OnOutputClicked(out); });
    }

    m_timer.setObjectName(QString::number(IDT_DIO_POLL));
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &CDIOFormView::OnTimer);
}

HANDLE CDIOFormView::DeviceHandle() const {
    CDocument* doc = GetDocument();
    CMorvikApp* app = doc != nullptr ? doc->GetApp() : nullptr;
    return app != nullptr ? app->deviceHandle : DQ4410_INVALID_HANDLE;
}

CDIOFormView::~CDIOFormView() {
    m_timer.stop();
    // m_worker runs what is queued and ends; a read still under way would
    // never give the flag back.
    g_bDioTimerFree = true;
}

void CDIOFormView::OnInitialUpdate() {
    if (GetDocument() != nullptr) GetDocument()->SetTitle(QStringLiteral("DIO Ctrl"));
    for (int n = 0; n < kLines; ++n) {
        m_outputs[n]->setText(QStringLiteral("DO %1").arg(n));
        m_outputs[n]->setEnabled(false);
        m_inputs[n]->setText(QStringLiteral("DI %1").arg(n));
        m_inputs[n]->setEnabled(false);
    }
    const HANDLE device = DeviceHandle();
    if (device == DQ4410_INVALID_HANDLE) return;  // no card: stays disabled, no timer

    // The first read and the outputs driven low happen on the card's thread;
    // the panel shows the levels and takes clicks once the card has answered.
    auto inputs = std::make_shared<LineStates>();
    m_worker.Post(
        this,
        [device, inputs] {
            Lib().DIO_Read(device, kInputPort, inputs->data(), kLines);
            const LineStates low{};
            Lib().DIO_Write(device, kOutputPort, low.data(), kLines);
        },
        [this, inputs] {
            for (int n = 0; n < kLines; ++n) {
                m_outputs[n]->setText(QStringLiteral("DO %1(%2)").arg(n).arg(QLatin1String(Level(false))));
                m_outputs[n]->setEnabled(true);
            }
            ShowInputs(*inputs);
            m_timer.start();
        });
}

void CDIOFormView::ShowInputs(const LineStates& states) {
    for (int n = 0; n < kLines; ++n) {
        m_inputs[n]->setText(QStringLiteral("DI %1(%2)").arg(n).arg(QLatin1String(Level(states[n] != 0))));
    }
}

void CDIOFormView::OnOutputClicked(QPushButton* sender) {
    int clicked = -1;
    LineStates states{};
    for (int n = 0; n < kLines; ++n) {
        if (m_outputs[n] == sender) clicked = n;
        states[n] = m_outputs[n]->isChecked() ? 1 : 0;
    }
    if (clicked < 0) return;
    m_outputs[clicked]->setText(
        QStringLiteral("DO %1(%2)").arg(clicked).arg(QLatin1String(Level(states[clicked] != 0))));
    // Every click re-drives all 16 outputs from the check marks.
    WriteOutputs(states);
}

void CDIOFormView::WriteOutputs(const LineStates& states) {
    if (!m_pendingWrite->Offer(states)) return;  // the queued write takes this pattern
    m_worker.Post(this, [device = DeviceHandle(), pending = m_pendingWrite] {
        LineStates latest = pending->Take();
        Lib().DIO_Write(device, kOutputPort, latest.data(), kLines);
    });
}

void CDIOFormView::OnTimer() {
    // The flag stays cleared until the card has answered, so a card that
    // does not answer costs skipped ticks, never a second read.
    if (!g_bDioTimerFree) return;
    g_bDioTimerFree = false;
    auto inputs = std::make_shared<LineStates>();
    m_worker.Post(
        this,
        [device = DeviceHandle(), inputs] { Lib().DIO_Read(device, kInputPort, inputs->data(), kLines); },
        [this, inputs] {
            ShowInputs(*inputs);
            g_bDioTimerFree = true;
        });
}

CDIOFrame* CDIOFrame::Create(CDocument* document) {
    return CreateFormFrame<CDIOFrame, CDIOFormView>(document);
}

}  // namespace morvik
