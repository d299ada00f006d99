/*
 * Lets the user edit a caller-owned AcquisitionSettings record through a modal dialog. The
 * constructor creates, lays out and connects the controls, then OnInitDialog fills the lists and
 * shows the stored values. Until the accept button is pressed, edits live only in the controls;
 * OnBnClickedOk reads them, runs its checks in order and assigns the fields after the last one has
 * passed. An empty list selection stands for a stored value that the list does not offer, and that
 * value survives the round trip.
 */
#include "ai/dlg_ai_param.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "res/number_text.h"
#include "res/message_box.h"
#include "res/resource.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

// The decimal id serves as object name, so a control can be looked up by its resource number.
QComboBox* MakeList(int id, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::number(id));
    return box;
}

// QComboBox makes the first item added to an empty list current. SelectValue therefore has to run
// afterwards, or row 0 would be shown and later stored in place of the real setting.
void FillTable(QComboBox* box, LabelTable table) {
    box->clear();
    // Each item remembers its row; the stored value is that row's value.
    for (const LabelRow& row : table) box->addItem(QString::fromUtf8(row.label), row.value);
}

// A value without a row leaves the list unselected, which ChosenValue later turns back into the
// stored value.
void SelectValue(QComboBox* box, LabelTable table, int32_t value) {
    box->setCurrentIndex(FindRow(table, value));
}

// The value of the chosen row, or `current` when nothing is chosen.
int32_t ChosenValue(const QComboBox* box, int32_t current) {
    if (box->currentIndex() < 0) return current;
    return box->currentData().toInt();
}

}  // namespace

// The division rounds down, so the rate shown, times the channels, stays within the limit: a limit
// of 1000 shared by 3 channels would show 333. A count of 0 is divided as 1.
QString RateLimitText(uint32_t channels) {
    return QString::fromUtf8(kMsgRateAboveCard)
        .arg(kCardTotalRate)
        .arg(channels)
        .arg(kCardTotalRate / std::max<uint32_t>(channels, 1));
}

// Holds a reference to the record, not a copy, so the record must outlive the dialog. OnInitDialog
// comes last because it uses nearly all the controls created here.
CDlgAIParam::CDlgAIParam(AcquisitionSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName(QString::number(IDD_AI_PARAM));
    setWindowTitle(QStringLiteral(" "));
    setModal(true);

    m_cbFirstCh = MakeList(IDC_AI_FIRST_CH, this);
    m_cbLastCh = MakeList(IDC_AI_LAST_CH, this);
    m_cbRange = MakeList(IDC_AI_RANGE, this);
    m_cbTerminal = MakeList(IDC_AI_TERMINAL, this);
    m_edRate = new QLineEdit(this);
    m_edRate->setObjectName(QString::number(IDC_AI_RATE));
    m_cbClock = MakeList(IDC_AI_CLOCK, this);
    m_cbSampleMode = MakeList(IDC_AI_SAMPLE_MODE, this);
    m_edTimeout = new QLineEdit(this);
    m_edTimeout->setObjectName(QString::number(IDC_AI_TIMEOUT));
    m_edPerChSample = new QLineEdit(this);
    m_edPerChSample->setObjectName(QString::number(IDC_AI_PER_CH_SAMPLE));
    m_chkTrigEx = new QCheckBox(QStringLiteral("外触发"), this);
    m_chkTrigEx->setObjectName(QString::number(IDC_AI_TRIG_EXT));
    m_rbEdge = new QRadioButton(QStringLiteral("数字沿触发"), this);
    m_rbEdge->setObjectName(QString::number(IDC_AI_TRIG_EDGE_MODE));
    m_rbLevel = new QRadioButton(QStringLiteral("电平触发"), this);
    m_rbLevel->setObjectName(QString::number(IDC_AI_TRIG_LEVEL_MODE));
    m_chkGoOnAfterGap = new QCheckBox(QString::fromUtf8(kGoOnAfterGapLabel), this);
    m_chkGoOnAfterGap->setObjectName(QString::number(IDC_AI_GO_ON_AFTER_GAP));
    m_cbTrigSource = MakeList(IDC_AI_TRIG_SOURCE, this);
    m_cbTrigEdge = MakeList(IDC_AI_TRIG_EDGE, this);
    m_cbTrigAreaSrc = MakeList(IDC_AI_TRIG_AREA_SRC, this);
    m_cbTrigLevel = MakeList(IDC_AI_TRIG_LEVEL, this);
    m_btnOk = new QPushButton(QStringLiteral("确定"), this);
    m_btnOk->setObjectName(QString::number(IDC_AI_OK));
    m_btnCancel = new QPushButton(QStringLiteral("取消"), this);
    m_btnCancel->setObjectName(QString::number(IDC_AI_CANCEL));
    // Enter and Escape end nothing: only the two buttons and the close box do.
    m_btnOk->setAutoDefault(false);
    m_btnCancel->setAutoDefault(false);

    auto* grid = new QGridLayout;
    int row = 0;
    // Captures the row counter by reference; the hint lines below advance the same counter, so the
    // order of these calls is the order on screen.
    auto addRow = [&](const QString& label, QWidget* field, const QString& unit = QString()) {
        grid->addWidget(new QLabel(label, this), row, 0);
        grid->addWidget(field, row, 1);
        if (!unit.isEmpty()) grid->addWidget(new QLabel(unit, this), row, 2);
        ++row;
    };
    addRow(QStringLiteral("首通道"), m_cbFirstCh);
    addRow(QStringLiteral("末通道"), m_cbLastCh);
    addRow(QStringLiteral("量程"), m_cbRange);
    addRow(QStringLiteral("接地方式"), m_cbTerminal);
    addRow(QStringLiteral("采样频率\n(单通道)"), m_edRate, QStringLiteral("Hz"));
    addRow(QStringLiteral("时钟源"), m_cbClock);
    addRow(QStringLiteral("采集模式"), m_cbSampleMode);
    addRow(QStringLiteral("采集超时"), m_edTimeout, QStringLiteral("秒"));
    grid->addWidget(new QLabel(QStringLiteral("如果为<=0则一直等待"), this), row++, 1, 1, 2);
    addRow(QStringLiteral("每通道\n采集点数"), m_edPerChSample);
    grid->addWidget(new QLabel(QStringLiteral("建议1000~10000"), this), row++, 1, 1, 2);
    grid->addWidget(m_chkGoOnAfterGap, row++, 0, 1, 3);

    auto* trig = new QGroupBox(this);
    auto* trigGrid = new QGridLayout(trig);
    trigGrid->addWidget(m_chkTrigEx, 0, 0, 1, 2);
    // Adding the radio buttons to this layout makes the group box their parent. Qt's automatic
    // exclusion works among siblings, so checking one clears the other without a QButtonGroup.
    trigGrid->addWidget(m_rbEdge, 1, 0, 1, 2);
    trigGrid->addWidget(new QLabel(QStringLiteral("触发源"), trig), 2, 0);
    trigGrid->addWidget(m_cbTrigSource, 2, 1);
    trigGrid->addWidget(new QLabel(QStringLiteral("触发沿"), trig), 3, 0);
    trigGrid->addWidget(m_cbTrigEdge, 3, 1);
    trigGrid->addWidget(m_rbLevel, 4, 0, 1, 2);
    trigGrid->addWidget(new QLabel(QStringLiteral("触发源"), trig), 5, 0);
    trigGrid->addWidget(m_cbTrigAreaSrc, 5, 1);
    trigGrid->addWidget(new QLabel(QStringLiteral("电平"), trig), 6, 0);
    trigGrid->addWidget(m_cbTrigLevel, 6, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_btnOk);
    buttons->addWidget(m_btnCancel);

    auto* columns = new QHBoxLayout;
    columns->addLayout(grid);
    columns->addWidget(trig, 0, Qt::AlignTop);
    auto* top = new QVBoxLayout(this);
    top->addLayout(columns);
    top->addLayout(buttons);

    // The clicked signal is not sent for setChecked, so OnInitDialog has to call
    // EnableTriggerControls itself once the stored states are set.
    connect(m_chkTrigEx, &QCheckBox::clicked, this, &CDlgAIParam::EnableTriggerControls);
    connect(m_rbEdge, &QRadioButton::clicked, this, &CDlgAIParam::EnableTriggerControls);
    connect(m_rbLevel, &QRadioButton::clicked, this, &CDlgAIParam::EnableTriggerControls);
    // Only the user's choices are checked, not the dialog's own selections.
    connect(m_cbFirstCh, &QComboBox::activated, this, &CDlgAIParam::OnChannelChanged);
    connect(m_cbLastCh, &QComboBox::activated, this, &CDlgAIParam::OnChannelChanged);
    connect(m_btnOk, &QPushButton::clicked, this, &CDlgAIParam::OnBnClickedOk);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    OnInitDialog();
}

void CDlgAIParam::OnInitDialog() {
    m_cbFirstCh->clear();
    m_cbLastCh->clear();
    // Filled from 0 without gaps, so a list index is the channel number; OnBnClickedOk relies on
    // this when it stores currentIndex as the channel.
    for (int ch = 0; ch < int(dq4410::wire::kCard.aiChannels); ++ch) {
        m_cbFirstCh->addItem(QString::number(ch));
        m_cbLastCh->addItem(QString::number(ch));
    }
    FillTable(m_cbRange, AiRangeTable());
    FillTable(m_cbTerminal, TerminalTable());
    FillTable(m_cbClock, ClockTable());
    FillTable(m_cbSampleMode, SampleModeTable());
    FillTable(m_cbTrigSource, TrigSourceTable());
    FillTable(m_cbTrigEdge, EdgeTable());
    FillTable(m_cbTrigAreaSrc, TrigSourceTable());
    FillTable(m_cbTrigLevel, LevelTable());

    const AcquisitionSettings& s = m_settings;
    // A channel outside 0..15 selects nothing, like a value without a row.
    const uint32_t channels = dq4410::wire::kCard.aiChannels;
    m_cbFirstCh->setCurrentIndex(s.FirstCh < channels ? static_cast<int>(s.FirstCh) : -1);
    m_cbLastCh->setCurrentIndex(s.LastCh < channels ? static_cast<int>(s.LastCh) : -1);
    SelectValue(m_cbRange, AiRangeTable(), s.Range);
    SelectValue(m_cbTerminal, TerminalTable(), s.Terminal);
    SelectValue(m_cbClock, ClockTable(), s.ClockSource);
    SelectValue(m_cbSampleMode, SampleModeTable(), s.SampleMode);
    SelectValue(m_cbTrigSource, TrigSourceTable(), s.TrigSource);
    SelectValue(m_cbTrigEdge, EdgeTable(), s.TrigEdge);
    SelectValue(m_cbTrigAreaSrc, TrigSourceTable(), s.TrigAreaSrc);
    SelectValue(m_cbTrigLevel, LevelTable(), s.TrigLevel);

    // Shown as a signed number: a stored 4294967295 appears as -1.
    m_edRate->setText(QString::number(static_cast<int32_t>(s.Rate)));
    // OK reads the timeout back from this text, so digits lost in the formatting are lost in the
    // record too.
    m_edTimeout->setText(FormatFixed(s.ReadTimeout, 2));
    m_edPerChSample->setText(QString::number(static_cast<int32_t>(s.PerChSample)));
    m_chkTrigEx->setChecked(s.IsTrigEx != 0);
    // Only 2 means level triggering; a stored value other than 2 shows as edge triggering and is
    // written back as 1.
    m_rbLevel->setChecked(s.TrigMode == 2);
    m_rbEdge->setChecked(s.TrigMode != 2);
    m_chkGoOnAfterGap->setChecked(s.GoOnAfterGap != 0);

    EnableTriggerControls();
    // The pair OnChannelChanged falls back to; taken after the stored channels are selected, so a
    // first wrong choice returns to them.
    m_nLastFirstCh = m_cbFirstCh->currentIndex();
    m_nLastLastCh = m_cbLastCh->currentIndex();
}

// The edge lists need external triggering with edge mode, the level lists external triggering with
// level mode. Disabled controls keep their state and OK still stores it, so turning external
// triggering off does not discard the trigger choices.
void CDlgAIParam::EnableTriggerControls() {
    const bool ext = m_chkTrigEx->isChecked();
    const bool level = m_rbLevel->isChecked();
    m_rbEdge->setEnabled(ext);
    m_rbLevel->setEnabled(ext);
    m_cbTrigSource->setEnabled(ext && !level);
    m_cbTrigEdge->setEnabled(ext && !level);
    m_cbTrigAreaSrc->setEnabled(ext && level);
    m_cbTrigLevel->setEnabled(ext && level);
}

// Undoes a choice that puts the first channel above the last. With 2 and 5 selected, picking 7 as
// first gives 7 > 5, and both lists go back to 2 and 5. Equal channels pass and mean a single
// channel. Restoring through setCurrentIndex does not emit activated, so this slot is not entered
// again.
void CDlgAIParam::OnChannelChanged() {
    if (m_cbFirstCh->currentIndex() > m_cbLastCh->currentIndex()) {
        m_cbFirstCh->setCurrentIndex(m_nLastFirstCh);
        m_cbLastCh->setCurrentIndex(m_nLastLastCh);
        AfxMessageBox(QStringLiteral("通道号设置错误"));
        return;
    }
    m_nLastFirstCh = m_cbFirstCh->currentIndex();
    m_nLastLastCh = m_cbLastCh->currentIndex();
}

// Each early return leaves the dialog open and the record untouched, so a new check belongs before
// the first assignment to the settings.
void CDlgAIParam::OnBnClickedOk() {
    // A channel list without a selection keeps the stored channel.
    const int32_t first = m_cbFirstCh->currentIndex() >= 0 ? m_cbFirstCh->currentIndex()
                                                           : static_cast<int32_t>(m_settings.FirstCh);
    const int32_t last = m_cbLastCh->currentIndex() >= 0 ? m_cbLastCh->currentIndex()
                                                         : static_cast<int32_t>(m_settings.LastCh);
    // Channels 2 to 5 give 4. A stored pair with last below first counts as one channel, as in
    // ComputeBlockGeometry, which also keeps n usable as a divisor below.
    int64_t n = int64_t{last} - int64_t{first} + 1;
    if (n < 1) n = 1;

    int32_t points = ParseInt32(m_edPerChSample->text());
    const int32_t rate = ParseInt32(m_edRate->text());
    // Zero needs its own test because it would pass the upper limit below. A negative entry is not
    // caught here but converted to unsigned there, where -1 counts as 4294967295.
    if (rate == 0) {
        AfxMessageBox(QStringLiteral("采样频率错误"));
        return;
    }
    // The card samples at most kCardTotalRate in all: the channels share it.
    // Counted as the unsigned value that would be stored.
    if (uint64_t(n) * static_cast<uint32_t>(rate) > kCardTotalRate) {
        AfxMessageBox(RateLimitText(static_cast<uint32_t>(n)));
        return;
    }
    // Only a question: OK keeps the small number. The comparison is unsigned, so a negative entry
    // skips it and is weighed as a very large number against the block limit below.
    if (static_cast<uint32_t>(points) < 1000) {
        const auto answer = AfxMessageBox(QStringLiteral("采集点数太少，容易导致采集溢出是否继续"),
                                          QMessageBox::Ok | QMessageBox::Cancel);
        if (answer != QMessageBox::Ok) return;
    }
    // Counted in 64 bits: a 32-bit product can wrap below the limit and let a
    // block larger than the block buffer through.
    if (n * static_cast<uint32_t>(points) >= kBlockSampleLimit) {
        AfxMessageBox(QStringLiteral("采集点总和已经超过内部设定值，设定被强制缩小"), QMessageBox::Ok,
                      QMessageBox::Information);
        // The extra 1 keeps the total strictly below the limit even when n divides it evenly: a
        // limit of 100 with 4 channels would give 24 points and 96 samples, where 25 would reach
        // 100.
        points = static_cast<int32_t>(kBlockSampleLimit / n) - 1;
    }

    // From here on nothing can refuse the input, so the record is never left half updated by a
    // failed check.
    AcquisitionSettings& s = m_settings;
    s.FirstCh = static_cast<uint32_t>(first);
    s.LastCh = static_cast<uint32_t>(last);
    s.Range = ChosenValue(m_cbRange, s.Range);
    s.Terminal = ChosenValue(m_cbTerminal, s.Terminal);
    s.ReadTimeout = ParseDouble(m_edTimeout->text());
    // The dialog's hint says that zero or less waits forever; negative entries are all stored as
    // 0.
    if (s.ReadTimeout < 0) s.ReadTimeout = 0;
    s.ClockSource = ChosenValue(m_cbClock, s.ClockSource);
    s.PerChSample = static_cast<uint32_t>(points);
    s.Rate = static_cast<uint32_t>(rate);
    s.SampleMode = ChosenValue(m_cbSampleMode, s.SampleMode);
    s.TrigEdge = ChosenValue(m_cbTrigEdge, s.TrigEdge);
    s.IsTrigEx = m_chkTrigEx->isChecked() ? 1 : 0;
    s.TrigMode = m_rbLevel->isChecked() ? 2 : 1;
    s.TrigSource = ChosenValue(m_cbTrigSource, s.TrigSource);
    s.TrigAreaSrc = ChosenValue(m_cbTrigAreaSrc, s.TrigAreaSrc);
    s.TrigLevel = ChosenValue(m_cbTrigLevel, s.TrigLevel);
    s.GoOnAfterGap = m_chkGoOnAfterGap->isChecked() ? 1 : 0;
    accept();
}

// QDialog itself would reject on Escape and could press a default button on Enter. Accepting the
// event here stops both; other keys keep their usual handling.
void CDlgAIParam::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

}  // namespace morvik
