/*
 * Runs the setup bar: button clicks become messages to the frame, which starts and stops the
 * acquisition, and the current settings are shown as one line of text. The buttons switch to their
 * running state only when the frame answers a start with 0. The Stop button and the end-of-run
 * message both pass through WindowProc, so the controls return to idle along one path.
 */
#include "ai/ai_setup_form_view.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ai/ai_digit_wave_view.h"
#include "ai/ai_frame.h"
#include "ai/ai_info_view.h"
#include "ai/dlg_ai_param.h"
#include "res/message_box.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

// The window's own (not the platform's) dialog for a .dat record file: one
// to save a new record in, or an existing one to replay.
enum class DatFileUse { Save, Replay };
// Saving accepts a name that does not exist yet, replay only an existing file. The default suffix
// completes a name typed without one, so run1 becomes run1.dat.
void SetUpDatFileDialog(QFileDialog& dlg, const QString& objectName, DatFileUse use) {
    const bool save = use == DatFileUse::Save;
    dlg.setObjectName(objectName);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dlg.setDefaultSuffix(QStringLiteral("dat"));
    dlg.setNameFilter(save ? QStringLiteral("Save File(*.dat)") : QStringLiteral("Load File(*.dat)"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
}

}  // namespace

CSummaryEdit::CSummaryEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QString::number(IDC_AI_SUMMARY));
    setReadOnly(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumHeight(10);
    // Wrapped, the second line would fall below the row; one line is shown
    // and cut short visibly instead.
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

void CSummaryEdit::SetSummary(const QString& text) {
    setPlainText(text);
    // The tooltip carries the whole text, so settings cut off in a narrow row can still be read.
    setToolTip(text);
}

int CSummaryEdit::TextWidth() const {
    // The margin counts on both sides: a 300-pixel viewport with a margin of 4 leaves 292. The
    // floor of 0 covers a viewport narrower than its margins.
    return std::max(0, viewport()->width() - 2 * int(document()->documentMargin()));
}

QString CSummaryEdit::ShownText() const {
    return fontMetrics().elidedText(toPlainText(), Qt::ElideRight, TextWidth());
}

void CSummaryEdit::paintEvent(QPaintEvent* event) {
    const QString shown = ShownText();
    // Equal texts mean nothing was cut, so the base class paints as usual; otherwise one elided
    // line takes the place of its painting.
    if (shown == toPlainText()) {
        QPlainTextEdit::paintEvent(event);
        return;
    }
    // The viewport's background is already filled; only the line is drawn.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const int margin = int(document()->documentMargin());
    painter.drawText(QRect(margin, margin, TextWidth(), viewport()->height() - margin),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}

CAISetupFormView::CAISetupFormView(CAIFrame* frame, QWidget* parent) : QWidget(parent), m_pFrame(frame) {
    setObjectName(QString::number(IDD_AI_SETUP_FORM));
    auto* row = new QHBoxLayout(this);
    // The summary stops 10 pixels short of the right edge.
    row->setContentsMargins(4, 2, 10, 2);
    row->setSpacing(6);

    m_chkSave = new QCheckBox(QStringLiteral("存盘"), this);
    m_chkSave->setObjectName(QString::number(IDC_AI_SAVE));
    m_btnStart = new QPushButton(QStringLiteral("开始"), this);
    m_btnStart->setObjectName(QString::number(IDC_AI_START));
    m_btnStop = new QPushButton(QStringLiteral("停止"), this);
    m_btnStop->setObjectName(QString::number(IDC_AI_STOP));
    // No run exists yet, so the bar begins in the state that SetIdle(true) sets.
    m_btnStop->setEnabled(false);
    m_btnReplay = new QPushButton(QStringLiteral("回放"), this);
    m_btnReplay->setObjectName(QString::number(IDC_AI_REPLAY));
    m_btnParams = new QPushButton(QStringLiteral("设置参数"), this);
    m_btnParams->setObjectName(QString::number(IDC_AI_PARAMS));
    m_edSummary = new CSummaryEdit(this);

    row->addWidget(m_chkSave);
    row->addWidget(m_btnStart);
    row->addWidget(m_btnStop);
    row->addWidget(m_btnReplay);
    row->addWidget(m_btnParams);
    row->addWidget(m_edSummary, 1);

    connect(m_chkSave, &QCheckBox::clicked, this, &CAISetupFormView::OnClickedSave);
    connect(m_btnStart, &QPushButton::clicked, this, &CAISetupFormView::OnClickedStart);
    connect(m_btnStop, &QPushButton::clicked, this, &CAISetupFormView::OnClickedStop);
    connect(m_btnReplay, &QPushButton::clicked, this, &CAISetupFormView::OnClickedReplay);
    connect(m_btnParams, &QPushButton::clicked, this, &CAISetupFormView::OnClickedParams);
}

void CAISetupFormView::OnInitialUpdate() { UpdateSummary(); }

void CAISetupFormView::UpdateSummary() {
    if (CMorvikApp* app = AfxGetApp()) m_edSummary->SetSummary(BuildSettingsSummary(app->settings));
}

qintptr CAISetupFormView::WindowProc(int message, qintptr, qintptr) {
    if (message != WM_ACQ_ENDED) return 0;
    // The frame waits for its threads, within limits, before it answers, so Start stays disabled
    // during that wait. A non-zero answer leaves the controls as they are.
    if (m_pFrame->SendMessage(WM_ACQ_STOP) != 0) return 0;
    SetIdle(true);
    // setChecked does not emit clicked, so OnClickedSave does not run here and the frame's record
    // path is left alone.
    m_chkSave->setChecked(false);
    return 0;
}

// Stop is the opposite of the other four controls. Locking the save box and the parameters keeps a
// run's choices from being changed through this bar while it goes on.
void CAISetupFormView::SetIdle(bool idle) {
    m_btnStart->setEnabled(idle);
    m_btnStop->setEnabled(!idle);
    m_btnParams->setEnabled(idle);
    m_btnReplay->setEnabled(idle);
    m_chkSave->setEnabled(idle);
}

void CAISetupFormView::OnClickedSave() {
    // clicked arrives after the box has changed, so unticked here means the user has just dropped
    // the recording.
    if (!m_chkSave->isChecked()) {
        m_pFrame->ClearRecordPath();
        return;
    }
    QFileDialog dlg(this, QStringLiteral("AI保存文件"));
    SetUpDatFileDialog(dlg, QStringLiteral("AISaveFileDialog"), DatFileUse::Save);
    // Overwriting an existing file is confirmed by the dialog itself.
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) {
        m_pFrame->SetRecordPath(dlg.selectedFiles().first());
        return;
    }
    // No file, no recording: a ticked box would promise one.
    m_pFrame->ClearRecordPath();
    m_chkSave->setChecked(false);
}

void CAISetupFormView::OnClickedStart() {
    // A run with "存盘" ticked records into a chosen file or does not start.
    if (m_chkSave->isChecked() && !m_pFrame->HasPendingRecording()) {
        AfxMessageBox(QString::fromUtf8(kMsgNoRecordFile));
        return;
    }
    // A non-zero answer means the run did not begin, for example with no card or no points per
    // channel; the bar stays idle so Start can be tried again.
    if (m_pFrame->SendMessage(WM_ACQ_START, m_chkSave->isChecked() ? 1 : 0) != 0) return;
    SetIdle(false);
}

void CAISetupFormView::OnClickedStop() { SendMessage(WM_ACQ_ENDED); }

void CAISetupFormView::OnClickedReplay() {
    QFileDialog dlg(this, QStringLiteral("AI回放文件"));
    SetUpDatFileDialog(dlg, QStringLiteral("AIReplayFileDialog"), DatFileUse::Replay);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    CMorvikApp* app = AfxGetApp();
    // The chosen file goes to the replay template, not to this frame; without a template the
    // choice has no effect.
    if (app && app->replayTemplate) app->replayTemplate->OpenDocumentFile(dlg.selectedFiles().first());
}

void CAISetupFormView::OnClickedParams() {
    CMorvikApp* app = AfxGetApp();
    if (!app) return;
    CDlgAIParam dlg(app->settings, this);
    if (dlg.exec() != QDialog::Accepted) return;
    // The info view refills its channel list from the app's settings on this message, so it is
    // sent only after the dialog is accepted.
    m_pFrame->InfoView()->SendMessage(WM_SETTINGS_CHANGED);
    m_pFrame->DisplayView()->SendMessage(WM_SETTINGS_CHANGED);
    UpdateSummary();
}

}  // namespace morvik
