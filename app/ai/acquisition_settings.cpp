/*
 * Keeps the analog-input settings in a QSettings group and turns their coded numbers into the text
 * a user sees. Loading and saving go field by field through the same key names, with unsigned
 * fields crossing as signed integers. The label tables pair each stored code with its text, and
 * the summary looks codes up in them through LabelOf, so a code without a row still shows as a
 * number. Nothing here keeps state between calls; the caller owns both the settings record and the
 * profile.
 */
#include "ai/acquisition_settings.h"

#include <QSettings>
#include <array>

#include "res/number_text.h"
#include "wire/card_model.h"

namespace morvik {

namespace {

// The card model's AI ranges by the labels Morvik shows them with.
constexpr std::array<LabelRow, dq4410::wire::kAIRangeCount> kAiRange = [] {
    // Built at compile time and sized by the card model, so the rows follow its range list without
    // a second copy to maintain. A row holds the range's code, which need not equal its index.
    std::array<LabelRow, dq4410::wire::kAIRangeCount> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = {int32_t(dq4410::wire::kAIRanges[i].code), dq4410::wire::kAIRanges[i].morvikLabel};
    return rows;
}();
constexpr LabelRow kTerminal[] = {{0, "单端"}, {1, "双端"}};
constexpr LabelRow kClock[] = {{0, "默认时钟"}, {1, "外时钟"}};
constexpr LabelRow kSampleMode[] = {{0, "单次模式"}, {1, "连续模式"}};
constexpr LabelRow kTrigSource[] = {{0, "外触发"}};
constexpr LabelRow kEdge[] = {{0, "下降沿"}, {1, "上升沿"}};
constexpr LabelRow kLevel[] = {{0, "低电平"}, {1, "高电平"}};

// The default covers both a missing key and a stored value that does not convert: the text "abc"
// for Rate gives 10000, not 0.
int32_t ReadInt(QSettings& p, const char* key, int32_t def) {
    bool ok = false;
    const int32_t v = p.value(QLatin1String(key), def).toInt(&ok);
    return ok ? v : def;
}

uint32_t ReadUInt(QSettings& p, const char* key, uint32_t def) {
    // Stored as a signed registry integer; read back bit for bit.
    return static_cast<uint32_t>(ReadInt(p, key, static_cast<int32_t>(def)));
}

}  // namespace

// These accessors return views, not copies. The arrays have static storage, so a view stays valid
// for the whole program.
LabelTable AiRangeTable() { return kAiRange; }
LabelTable TerminalTable() { return kTerminal; }
LabelTable ClockTable() { return kClock; }
LabelTable SampleModeTable() { return kSampleMode; }
LabelTable TrigSourceTable() { return kTrigSource; }
LabelTable EdgeTable() { return kEdge; }
LabelTable LevelTable() { return kLevel; }

int FindRow(LabelTable table, int32_t value) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].value == value) return static_cast<int>(i);
    }
    return -1;
}

QString LabelOf(LabelTable table, int32_t value) {
    const int row = FindRow(table, value);
    if (row < 0) return QString::number(value);
    return QString::fromUtf8(table[static_cast<std::size_t>(row)].label);
}

// The defaults repeat the initializers of AcquisitionSettings, so an empty profile gives the same
// values as a fresh record; change both together.
void LoadAcquisitionSettings(AcquisitionSettings& s, QSettings& p) {
    p.beginGroup(QLatin1String(kSettingsSection));
    s.FirstCh = ReadUInt(p, "FirstCh", 0);
    s.LastCh = ReadUInt(p, "LastCh", 3);
    s.Range = ReadInt(p, "Range", 1);
    s.Terminal = ReadInt(p, "Terminal", 0);
    s.SingleRead = ReadInt(p, "SingleRead", 0);
    // A stored 0 or negative time-out is kept as it is; ReadTimeoutForLibrary replaces it only
    // when a run starts reading.
    s.ReadTimeout = ParseDouble(p.value(QStringLiteral("ReadTimeout"), QStringLiteral("10.0")).toString());
    s.ClockSource = ReadInt(p, "ClockSource", 0);
    s.PerChSample = ReadUInt(p, "PerChSample", 10000);
    s.Rate = ReadUInt(p, "Rate", 10000);
    s.SampleMode = ReadInt(p, "SampleMode", 1);
    s.IsTrigEx = ReadInt(p, "IsTrigEx", 0);
    s.TrigMode = ReadInt(p, "TrigMode", 1);
    s.TrigEdge = ReadInt(p, "TrigEdge", 0);
    s.TrigLevel = ReadInt(p, "TrigLevel", 1);
    s.TrigSource = ReadInt(p, "TrigSource", 0);
    s.TrigAreaSrc = ReadInt(p, "TrigAreaSrc", 0);
    s.GoOnAfterGap = ReadInt(p, "GoOnAfterGap", 0);
    p.endGroup();
}

void SaveAcquisitionSettings(const AcquisitionSettings& s, QSettings& p) {
    p.beginGroup(QLatin1String(kSettingsSection));
    // The cast pairs with ReadUInt: 3000000000 is stored as -1294967296 and comes back as
    // 3000000000.
    p.setValue(QStringLiteral("FirstCh"), static_cast<int32_t>(s.FirstCh));
    p.setValue(QStringLiteral("LastCh"), static_cast<int32_t>(s.LastCh));
    p.setValue(QStringLiteral("Range"), s.Range);
    p.setValue(QStringLiteral("Terminal"), s.Terminal);
    p.setValue(QStringLiteral("SingleRead"), s.SingleRead);
    // Only two decimals survive a save, so 1.234 is loaded again as 1.23.
    p.setValue(QStringLiteral("ReadTimeout"), FormatFixed(s.ReadTimeout, 2));
    p.setValue(QStringLiteral("ClockSource"), s.ClockSource);
    p.setValue(QStringLiteral("PerChSample"), static_cast<int32_t>(s.PerChSample));
    p.setValue(QStringLiteral("Rate"), static_cast<int32_t>(s.Rate));
    p.setValue(QStringLiteral("SampleMode"), s.SampleMode);
    p.setValue(QStringLiteral("IsTrigEx"), s.IsTrigEx);
    p.setValue(QStringLiteral("TrigMode"), s.TrigMode);
    p.setValue(QStringLiteral("TrigEdge"), s.TrigEdge);
    p.setValue(QStringLiteral("TrigLevel"), s.TrigLevel);
    p.setValue(QStringLiteral("TrigSource"), s.TrigSource);
    p.setValue(QStringLiteral("TrigAreaSrc"), s.TrigAreaSrc);
    p.setValue(QStringLiteral("GoOnAfterGap"), s.GoOnAfterGap);
    p.endGroup();
}

// The unit is chosen before rounding: 999 gives "999.00 Hz", 1000 gives "1.00 KHz", and 999999
// still gives "1000.00 KHz".
QString RateText(uint32_t rate) {
    const double r = static_cast<double>(rate);
    if (r < 1000.0) return FormatFixed(r, 2) + QStringLiteral(" Hz");
    if (r < 1000000.0) return FormatFixed(r * 0.001, 2) + QStringLiteral(" KHz");
    return FormatFixed(r * 0.000001, 2) + QStringLiteral(" MHz");
}

QString BuildSettingsSummary(const AcquisitionSettings& s) {
    QString text = QStringLiteral("首通道:%1,末通道:%2")
                       .arg(static_cast<int32_t>(s.FirstCh))
                       .arg(static_cast<int32_t>(s.LastCh));
    text += QStringLiteral(",接地方式:%1").arg(LabelOf(TerminalTable(), s.Terminal));
    text += QStringLiteral(",采样超时:%1 秒, 量程:%2")
                .arg(FormatFixed(s.ReadTimeout, 2), LabelOf(AiRangeTable(), s.Range));
    text += QStringLiteral(",采样时钟:%1").arg(LabelOf(ClockTable(), s.ClockSource));
    // The two-string arg fills %1 and %2 in one pass, which leaves %3 for the sample count that
    // follows.
    text += QStringLiteral(",采样频率:%1,采样模式:%2,采样长度:%3")
                .arg(RateText(s.Rate), LabelOf(SampleModeTable(), s.SampleMode))
                .arg(static_cast<int32_t>(s.PerChSample));
    // Follows the same choice as ConfigureCard in the acquisition thread, so the text matches the
    // trigger set on the card. With IsTrigEx at 0 the trigger part is left out entirely.
    if (s.IsTrigEx != 0) {
        if (s.TrigMode == 1) {
            text += QStringLiteral(",数字边沿触发,触发源:%1").arg(LabelOf(TrigSourceTable(), s.TrigSource));
            text += QStringLiteral(",触发沿:%1").arg(LabelOf(EdgeTable(), s.TrigEdge));
        } else if (s.TrigMode == 2) {
            // The level trigger has its own source field, TrigAreaSrc, but shares the label table
            // of the edge trigger.
            text +=
                QStringLiteral(",持续电平触发,触发源:%1").arg(LabelOf(TrigSourceTable(), s.TrigAreaSrc));
            text += QStringLiteral(",电平:%1").arg(LabelOf(LevelTable(), s.TrigLevel));
        } else {
            // Reached when triggering is switched on but TrigMode is neither 1 nor 2; the card
            // then gets no trigger call.
            text += QStringLiteral(",没有触发");
        }
    }
    return text;
}

}  // namespace morvik
