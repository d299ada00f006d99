#include "panels/dio_panel.h"

#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QPushButton>
#include <QStatusBar>

#include "res/resource.h"
#include "shell/dialog_units.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

constexpr int kInputPort = 0;
constexpr int kOutputPort = 1;
constexpr int kLines = int(dq4410::wire::kCard.digitalInputs);
static_assert(dq4410::wire::kCard.digitalOutputs == dq4410::wire::kCard.digitalInputs,
              "one row of buttons each");
constexpr int kPollMs = 500;

const char* Level(bool high) { return high ? "High" : "Low"; }

// Failed reads in a row after which the card is opened again.
constexpr int kReadsBeforeReopen = 4;

// How faint the input boxes are drawn while their levels are unknown.
constexpr double kUnknownOpacity = 0.35;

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
    // m_worker runs what is queued and ends; answers are no longer shown.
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
    auto results = std::make_shared<std::pair<int32_t, int32_t>>(0, 0);
    m_worker.Post(
        this,
        [device, inputs, results] {
            results->first = Lib().DIO_Read(device, kInputPort, inputs->data(), kLines);
            const LineStates low{};
            results->second = Lib().DIO_Write(device, kOutputPort, low.data(), kLines);
        },
        [this, inputs, results] {
            for (int n = 0; n < kLines; ++n) {
                m_outputs[n]->setText(QStringLiteral("DO %1(%2)").arg(n).arg(QLatin1String(Level(false))));
                m_outputs[n]->setEnabled(true);
            }
            ShowInputs(*inputs, results->first);
            ShowWriteResult(results->second);
            m_timer.start();
        });
}

void CDIOFormView::ShowStatus(QString* shown, const QString& text) {
    // Pane 0 of the main frame's status bar. A message of the panel is taken
    // away again only while it is still the one shown.
    CMorvikApp* app = AfxGetApp();
    QStatusBar* bar = app && app->GetMainFrame() ? app->GetMainFrame()->statusBar() : nullptr;
    if (bar != nullptr) {
        if (!text.isEmpty()) bar->showMessage(text);
        else if (!shown->isEmpty() && bar->currentMessage() == *shown) bar->clearMessage();
    }
    *shown = text;
}

void CDIOFormView::ShowWriteResult(int32_t result) {
    if (CMorvikApp* app = AfxGetApp(); app && result < 0) app->NoteCardFailure(result);
    ShowStatus(&m_writeStatus, result < 0
                                   ? QString::fromUtf8(kMsgDioWriteFailed).arg(LibraryErrorText(result))
                                   : QString());
}

void CDIOFormView::ShowInputs(const LineStates& states, int32_t result) {
    // A failed read shows no level at all (a failure is not a row of Lows):
    // the boxes are drawn faint, labelled with the line only, and the reason
    // is in the status bar until a read works again.
    const bool known = result >= 0;
    if (CMorvikApp* app = AfxGetApp(); app && !known) {
        app->NoteCardFailure(result);
        // A card that left and came back answers nothing on its old handle:
        // every few failed reads the card is opened again (not while a run
        // holds it). It lost its outputs then; the check marks drive them.
        if (++m_nFailedReads % kReadsBeforeReopen == 0) {
            const int before = app->CardReopenings();
            if (app->ReopenCardIfFailed() && app->HasDevice() && app->CardReopenings() != before) {
                LineStates marks{};
                for (int n = 0; n < kLines; ++n) marks[n] = m_outputs[n]->isChecked() ? 1 : 0;
                WriteOutputs(marks);
            }
        }
    }
    if (known) m_nFailedReads = 0;
    for (int n = 0; n < kLines; ++n) {
        m_inputs[n]->setText(
            known ? QStringLiteral("DI %1(%2)").arg(n).arg(QLatin1String(Level(states[n] != 0)))
                  : QStringLiteral("DI %1").arg(n));
        if (known) {
            m_inputs[n]->setGraphicsEffect(nullptr);
        } else if (m_inputs[n]->graphicsEffect() == nullptr) {
            auto* faint = new QGraphicsOpacityEffect(m_inputs[n]);
            faint->setOpacity(kUnknownOpacity);
            m_inputs[n]->setGraphicsEffect(faint);
        }
    }
    m_bInputsKnown = known;
    ShowStatus(&m_readStatus,
               known ? QString() : QString::fromUtf8(kMsgDioReadFailed).arg(LibraryErrorText(result)));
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
    auto result = std::make_shared<int32_t>(0);
    m_worker.Post(
        this,
        [device = DeviceHandle(), pending = m_pendingWrite, result] {
            LineStates latest = pending->Take();
            *result = Lib().DIO_Write(device, kOutputPort, latest.data(), kLines);
        },
        [this, result] { ShowWriteResult(*result); });
}

void CDIOFormView::OnTimer() {
    // One read out at a time: a card that is slow or does not answer costs
    // skipped ticks, never a second read.
    if (m_bReadOut) return;
    m_bReadOut = true;
    auto inputs = std::make_shared<LineStates>();
    auto result = std::make_shared<int32_t>(0);
    m_worker.Post(
        this,
        [device = DeviceHandle(), inputs, result] {
            *result = Lib().DIO_Read(device, kInputPort, inputs->data(), kLines);
        },
        [this, inputs, result] {
            ShowInputs(*inputs, *result);
            m_bReadOut = false;
        });
}

CDIOFrame* CDIOFrame::Create(CDocument* document) {
    return CreateFormFrame<CDIOFrame, CDIOFormView>(document);
}

}  // namespace morvik
