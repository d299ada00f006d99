// CDigitDraw rendered offscreen: scroll bar rules, cell texts, columns of
// different lengths and scrolling with the fixed index column and header row.
#include "digitdraw.h"
#include "display_test_util.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QStyle>
#include <QtTest>

using namespace morvik;

using namespace display_text;

namespace {

// COLORREF keeps red in the low byte, so this is red 255, green 128, blue 0; the Index heading and
// the row numbers are both expected in it.
constexpr COLORREF kIndexColour = 0x0080FF;

// The table is drawn one pixel in from the widget's edges (inside the frame).
QPoint CellTopLeft(int column, int row, int hPos = 0) {
    // Columns count visible channels only and start after the 80-pixel index column; row -1 is the
    // header row. Column 1, row 0 gives (161, 17) and column 0, row -1 gives (81, 1). Rows count
    // from the first one on screen, not from the start of the data.
    return QPoint(1 + 80 - hPos + 80 * column, 1 + 16 + 16 * row);
}

int CentredLeft(const QFont& font, int cellLeft, const QString& text) {
    // Whole-pixel division: a text 35 wide starts (80 - 35) / 2 = 22 pixels into its cell. The
    // font has to be the widget's own, or the exact pixel comparison in EXPECT_TEXT misses.
    return cellLeft + (80 - QFontMetrics(font).horizontalAdvance(text)) / 2;
}

// All 16 channels get data, the hidden ones too; only the first visibleChannels of them are shown.
void SetUp(CDigitDraw& d, int visibleChannels, int rows) {
    d.SetChannelCount(16);
    for (int i = 0; i < 16; ++i) {
        const std::size_t c = std::size_t(i);
        d.SetChannelLook(c, QString::asprintf("CH%d", i), kChannelColours[i]);
        d.SetChannelVisible(c, i < visibleChannels);
        std::vector<double> volts(std::size_t(rows), 0.0);
        // The step of 0.001 survives the four decimals of a cell, so neighbouring rows show
        // different texts. With up to 900 rows a channel spans less than 1 V, so no two channels
        // share a value either: channel 0 ends at 0.899 and channel 1 starts at 1.
        for (int j = 0; j < rows; ++j) volts[std::size_t(j)] = i + j * 0.001;
        d.SetChannelVolts(c, volts);
    }
}

// Asked of the widget's own style, because the thickness of a scroll bar differs between styles
// and the tests size their windows around it.
int BarExtent(const QWidget& w) { return w.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &w); }

// Any pixel that isn't black counts, so the cell must lie clear of the frame lines and scroll
// bars. A cell wholly outside the image reads as empty.
bool CellHasInk(const QImage& img, QPoint topLeft) {
    return !InkBox(img, QRect(topLeft, QSize(80, 16))).isEmpty();
}

}  // namespace

// Each test builds its own CDigitDraw, so no scroll position or channel data carries over. A slot
// ending in _data fills the table for the slot of the same name, which then runs once per row.
class TestDigitDraw : public QObject {
    Q_OBJECT

private slots:
    void scrollBars_data();
    void scrollBars();
    void cellTexts_data();
    void cellTexts();
    void cellsRendered();
    void shortColumnEnds();
    void verticalScrollKeepsHeader();
    void horizontalScrollKeepsIndexColumn();
    void scrollRequests_data();
    void scrollRequests();
    void hiddenBarShowsTheStart();
    void emptyList();
    void takesPlaceholdersPlace();
};

// The expected maxima follow 60 * visible + 140 across and 16 * rows - 80 down, not below 0. They
// stay the same whether or not the bar is shown.
void TestDigitDraw::scrollBars_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("visible");
    QTest::addColumn<int>("clientWidth");  // widget width minus the vertical bar when shown
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("hShown");
    QTest::addColumn<bool>("vShown");
    QTest::addColumn<int>("hMax");
    QTest::addColumn<int>("vMax");
    // The index column and four channels need 80 + 4 * 80 = 400 pixels, so 399 is the widest
    // client area that still gets a horizontal bar; the next row is the other side of that limit.
    QTest::newRow("900 x 4, client 399 wide") << 900 << 4 << 399 << 300 << true << true << 380 << 14320;
    QTest::newRow("900 x 4, client 400 wide") << 900 << 4 << 400 << 300 << false << true << 380 << 14320;
    // 16 * 4 - 80 is negative, so the maximum is 0 and no vertical bar appears although the header
    // and four rows are taller than 40 pixels.
    QTest::newRow("4 rows") << 4 << 2 << 600 << 40 << false << false << 260 << 0;
    // 16 * 30 - 80 = 400: a client area exactly that high has no vertical bar, and one pixel less
    // brings it up.
    QTest::newRow("30 rows, tall enough") << 30 << 1 << 600 << 400 << false << false << 200 << 400;
    QTest::newRow("30 rows, 399 high") << 30 << 1 << 600 << 399 << false << true << 200 << 400;
}

void TestDigitDraw::scrollBars() {
    QFETCH(int, rows);
    QFETCH(int, visible);
    QFETCH(int, clientWidth);
    QFETCH(int, height);
    QFETCH(bool, hShown);
    QFETCH(bool, vShown);
    QFETCH(int, hMax);
    QFETCH(int, vMax);
    CDigitDraw d;
    SetUp(d, visible, rows);
    d.m_channels[15].samples.clear();  // hidden channels count for the rows too
    // This channel now holds its rows as codes alone, so the list mixes both kinds of data.
    d.m_channels[15].codes.assign(std::size_t(rows), 1u);
    d.m_channels[14].samples.assign(std::size_t(rows) + 0, 0.0);
    const int extent = BarExtent(d);
    const int hExtent = hShown ? extent : 0;
    // The window grows by the thickness of each bar expected, which leaves the client area at the
    // size the data row names. A bar that appears or stays away unexpectedly also shows up in the
    // ClientRect check at the end.
    d.resize(clientWidth + (vShown ? extent : 0), height + hExtent);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    RenderWidget(d);
    // isHidden() looks at the bar's own state, whereas isVisible() would also depend on its
    // parents being shown.
    QCOMPARE(!d.horizontalScrollBar()->isHidden(), hShown);
    QCOMPARE(!d.verticalScrollBar()->isHidden(), vShown);
    QCOMPARE(d.horizontalScrollBar()->maximum(), hMax);
    QCOMPARE(d.verticalScrollBar()->maximum(), vMax);
    QCOMPARE(d.horizontalScrollBar()->minimum(), 0);
    QCOMPARE(d.verticalScrollBar()->minimum(), 0);
    QCOMPARE(d.ClientRect(), QRect(0, 0, clientWidth, height));
}

// Codes are upper-case hex padded with spaces to four places, and longer ones are not cut. Volts
// have four decimals.
void TestDigitDraw::cellTexts_data() {
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<QList<uint>>("codes");
    QTest::addColumn<QString>("text");
    QTest::newRow("code 1FFF") << QList<double>{} << QList<uint>{0x1FFF} << QStringLiteral("1FFF");
    QTest::newRow("code 12") << QList<double>{} << QList<uint>{0x12} << QStringLiteral("  12");
    QTest::newRow("code 0") << QList<double>{} << QList<uint>{0} << QStringLiteral("   0");
    QTest::newRow("code 12345") << QList<double>{} << QList<uint>{0x12345} << QStringLiteral("12345");
    QTest::newRow("-2.5 V") << QList<double>{-2.5} << QList<uint>{} << QStringLiteral("-2.5000");
    QTest::newRow("rounding") << QList<double>{0.123456} << QList<uint>{} << QStringLiteral("0.1235");
    // Both lists are filled here: the sample decides the text, and 9.99999 rounds up to one more
    // digit before the point.
    QTest::newRow("volts win") << QList<double>{9.99999} << QList<uint>{0x1FFF}
                               << QStringLiteral("10.0000");
}

void TestDigitDraw::cellTexts() {
    QFETCH(QList<double>, samples);
    QFETCH(QList<uint>, codes);
    QFETCH(QString, text);
    DigitChannel ch;
    ch.samples.assign(samples.begin(), samples.end());
    ch.codes.assign(codes.begin(), codes.end());
    QCOMPARE(CDigitDraw::CellText(ch, 0), text);
    // No data row has more than one entry per list, so index 1 is past the end and must give an
    // empty text.
    QCOMPARE(CDigitDraw::CellText(ch, 1), QString());
}

void TestDigitDraw::cellsRendered() {
    CDigitDraw d;
    d.resize(400, 200);
    d.m_channels.resize(3);
    // Channel 0 has the longest list, two codes, and so sets the number of rows for the whole
    // table.
    d.m_channels[0] = {{}, {0x1FFF, 0x12}, kChannelColours[0], true, QStringLiteral("CH0")};
    d.m_channels[1] = {{}, {0x777}, kChannelColours[1], false, QStringLiteral("CH1")};
    d.m_channels[2] = {{-2.5}, {}, kChannelColours[11], true, QStringLiteral("通道2")};
    const QImage img = RenderWidget(d);
    const QFont font = d.font();
    EXPECT_TEXT(img, font, 1, 1, Left | Top, QStringLiteral("Index"), kIndexColour);
    EXPECT_TEXT(img, font, 1, 1 + 16, Left | Top, QStringLiteral("0"), kIndexColour);
    EXPECT_TEXT(img, font, 1, 1 + 32, Left | Top, QStringLiteral("1"), kIndexColour);
    // Index 2 would be drawn here if a third row existed.
    QVERIFY(!CellHasInk(img, QPoint(1, 1 + 48)));  // two rows only

    // Column 0 is channel 0, column 1 is channel 2: hidden channels get none.
    const QPoint h0 = CellTopLeft(0, -1);
    EXPECT_TEXT(img, font, CentredLeft(font, h0.x(), "CH0"), h0.y(), Left | Top, QStringLiteral("CH0"),
                kChannelColours[0]);
    const QPoint c00 = CellTopLeft(0, 0);
    EXPECT_TEXT(img, font, CentredLeft(font, c00.x(), "1FFF"), c00.y(), Left | Top, QStringLiteral("1FFF"),
                kChannelColours[0]);
    const QPoint c01 = CellTopLeft(0, 1);
    // The two padding spaces count towards the advance width, so the visible digits sit right of
    // the cell's centre.
    EXPECT_TEXT(img, font, CentredLeft(font, c01.x(), "  12"), c01.y(), Left | Top, QStringLiteral("  12"),
                kChannelColours[0]);
    const QPoint h1 = CellTopLeft(1, -1);
    EXPECT_TEXT(img, font, CentredLeft(font, h1.x(), "通道2"), h1.y(), Left | Top, QStringLiteral("通道2"),
                kChannelColours[11]);
    const QPoint c10 = CellTopLeft(1, 0);
    EXPECT_TEXT(img, font, CentredLeft(font, c10.x(), "-2.5000"), c10.y(), Left | Top,
                QStringLiteral("-2.5000"), kChannelColours[11]);
    // Channel 2 has a single sample, so its second row stays blank although the index column still
    // numbers it.
    QVERIFY(!CellHasInk(img, CellTopLeft(1, 1)));
    // A third column would start at x = 241, well inside the 400-pixel image, so one drawn for the
    // hidden channel would be seen here.
    QVERIFY(!CellHasInk(img, CellTopLeft(2, -1)));
    QVERIFY(!CellHasInk(img, CellTopLeft(2, 0)));
}

void TestDigitDraw::shortColumnEnds() {
    CDigitDraw d;
    SetUp(d, 2, 900);
    // Only channel 0 gets shorter; the others keep 900 entries, so the table can still scroll
    // beyond row 100.
    d.m_channels[0].samples.resize(100);
    d.resize(400, 300);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    RenderWidget(d);
    // A row is 16 pixels high, so this puts row 95 directly under the header.
    d.verticalScrollBar()->setValue(95 * 16);
    const QImage img = RenderWidget(d);
    const QFont font = d.font();
    for (int k = 0; k < 10; ++k) {
        EXPECT_TEXT(img, font, 1, CellTopLeft(0, k).y(), Left | Top, QString::number(95 + k), kIndexColour);
        // Rows 95 to 99 (k = 0 to 4) have ink and rows 100 to 104 are blank, while channel 1 goes
        // on in all ten.
        QCOMPARE(CellHasInk(img, CellTopLeft(0, k)), 95 + k < 100);
        QVERIFY(CellHasInk(img, CellTopLeft(1, k)));
    }
    // Row 100 is the sixth on screen, hence row 5 below; its value 1 + 100 * 0.001 reads 1.1000.
    // This shows that channel 1 keeps its own row where channel 0 has run out.
    const QString text = CDigitDraw::CellText(d.m_channels[1], 100);
    const QPoint c = CellTopLeft(1, 5);
    EXPECT_TEXT(img, font, CentredLeft(font, c.x(), text), c.y(), Left | Top, text, kChannelColours[1]);
}

void TestDigitDraw::verticalScrollKeepsHeader() {
    CDigitDraw d;
    SetUp(d, 3, 900);
    d.resize(500, 300);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const QImage before = RenderWidget(d);
    const QFont font = d.font();
    EXPECT_TEXT(before, font, 1, 17, Left | Top, QStringLiteral("0"), kIndexColour);
    d.verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(d.verticalScrollBar()->value(), 16);
    const QImage after = RenderWidget(d);
    EXPECT_TEXT(after, font, 1, 17, Left | Top, QStringLiteral("1"), kIndexColour);
    EXPECT_TEXT(after, font, 1, 33, Left | Top, QStringLiteral("2"), kIndexColour);
    // The Index cell and the header row stay as they were.
    const int clientWidth = d.ClientRect().width();
    // 17 rows are the frame line plus the 16-pixel header. Stopping at the client width leaves out
    // the vertical bar, whose slider has moved.
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < clientWidth; ++x) QCOMPARE(Px(after, x, y), Px(before, x, y));
    // Data rows moved up by one row.
    for (int y = 17; y < 17 + 16 * 8; ++y)
        for (int x = 81; x < 81 + 3 * 80; ++x) QCOMPARE(Px(after, x, y), Px(before, x, y + 16));
}

void TestDigitDraw::horizontalScrollKeepsIndexColumn() {
    CDigitDraw d;
    SetUp(d, 6, 900);
    // Six channels and the index column need 560 pixels, so 330 forces the horizontal bar.
    d.resize(330, 300);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const QImage before = RenderWidget(d);
    QVERIFY(!d.horizontalScrollBar()->isHidden());
    d.horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(d.horizontalScrollBar()->value(), 16);
    const QImage after = RenderWidget(d);
    const QRect c = d.ClientRect();
    for (int y = 0; y < c.height(); ++y) {
        for (int x = 0; x < 81; ++x) QCOMPARE(Px(after, x, y), Px(before, x, y));  // index column fixed
        // The last pixel read from the earlier image is x + 16, which must stay left of the right
        // frame line. The 16 pixels newly scrolled in have nothing to be compared with.
        for (int x = 81; x < c.width() - 1 - 16; ++x)
            QCOMPARE(Px(after, x, y), Px(before, x + 16, y));  // columns moved left
    }
    // Channel 0's header, now 16 pixels further left, is cut at the index column.
    const QFont font = d.font();
    int clippedInk = 0;
    // Only the exact channel colour is counted; blended edge pixels are covered by the comparison
    // of the index column above.
    for (int y = 1; y < 17; ++y)
        for (int x = 1; x < 81; ++x) clippedInk += Px(after, x, y) == Rgb(kChannelColours[0]);
    QCOMPARE(clippedInk, 0);
    d.horizontalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    QCOMPARE(d.horizontalScrollBar()->value(), 6 * 60 + 140);
    const QImage far = RenderWidget(d);
    // A column half scrolled under the index column is cut at its edge.
    d.horizontalScrollBar()->setValue(44);
    // At 44 the first column starts at 81 - 44 = 37, so 44 of its pixels fall under the index
    // column and 36 remain visible from x = 81.
    const QImage half = RenderWidget(d);
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < 81; ++x) QCOMPARE(Px(half, x, y), Px(before, x, y));
    QVERIFY(CellHasInk(half, QPoint(81, 17)));
    EXPECT_TEXT(far, font, 1, 1, Left | Top, QStringLiteral("Index"), kIndexColour);
    EXPECT_TEXT(far, font, 1, 17, Left | Top, QStringLiteral("0"), kIndexColour);
}

void TestDigitDraw::scrollRequests_data() {
    QTest::addColumn<bool>("vertical");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("pageOffset");  // expected = start + pageOffset * (extent - 32) + fixed
    QTest::addColumn<int>("fixed");
    using S = QAbstractSlider;
    QTest::newRow("line down") << true << int(S::SliderSingleStepAdd) << 100 << 0 << 116;
    QTest::newRow("line up") << true << int(S::SliderSingleStepSub) << 100 << 0 << 84;
    QTest::newRow("line up at the top") << true << int(S::SliderSingleStepSub) << 0 << 0 << 0;
    QTest::newRow("page down") << true << int(S::SliderPageStepAdd) << 100 << 1 << 100;
    QTest::newRow("page up") << true << int(S::SliderPageStepSub) << 1000 << -1 << 1000;
    QTest::newRow("top") << true << int(S::SliderToMinimum) << 1000 << 0 << 0;
    QTest::newRow("bottom") << true << int(S::SliderToMaximum) << 0 << 0 << 14320;
    QTest::newRow("right") << false << int(S::SliderSingleStepAdd) << 0 << 0 << 16;
    QTest::newRow("page right") << false << int(S::SliderPageStepAdd) << 0 << 1 << 0;
    // 350 plus a page goes beyond the end for this window, so the row names the maximum for four
    // channels, 4 * 60 + 140 = 380, as a fixed result.
    QTest::newRow("page right past the end") << false << int(S::SliderPageStepAdd) << 350 << 0 << 380;
    QTest::newRow("far left") << false << int(S::SliderToMinimum) << 200 << 0 << 0;
}

void TestDigitDraw::scrollRequests() {
    QFETCH(bool, vertical);
    QFETCH(int, action);
    QFETCH(int, start);
    QFETCH(int, pageOffset);
    QFETCH(int, fixed);
    CDigitDraw d;
    SetUp(d, 4, 900);
    // Small enough for four channels and 900 rows to need both bars, so either direction can be
    // tested in one window.
    d.resize(250, 300);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    RenderWidget(d);
    QScrollBar* bar = vertical ? d.verticalScrollBar() : d.horizontalScrollBar();
    QVERIFY(!bar->isHidden());
    bar->setValue(start);
    QCOMPARE(bar->value(), start);
    const QRect c = d.ClientRect();
    // A page is measured on the client area, since each bar takes away from the other direction.
    const int extent = vertical ? c.height() : c.width();
    bar->triggerAction(QAbstractSlider::SliderAction(action));
    // With a pageOffset of 0 the result is simply fixed: 100 + 0 + (116 - 100) = 116. Otherwise
    // fixed drops out and the page counts from start: in a client area 280 high, page down from
    // 100 gives 100 + 248 = 348.
    const int expected = std::clamp(start + pageOffset * (extent - 32) + (pageOffset ? 0 : fixed - start),
                                    0, bar->maximum());
    QCOMPARE(bar->value(), expected);
}

void TestDigitDraw::hiddenBarShowsTheStart() {
    CDigitDraw d;
    SetUp(d, 2, 40);
    d.resize(400, 200);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    RenderWidget(d);
    // 40 rows give a maximum of 16 * 40 - 80 = 560, so 300 is accepted as it is.
    d.verticalScrollBar()->setValue(300);
    QCOMPARE(d.verticalScrollBar()->value(), 300);
    d.resize(400, 800);  // now everything fits: the bar goes and so does the offset
    const QImage img = RenderWidget(d);
    QVERIFY(d.verticalScrollBar()->isHidden());
    QCOMPARE(d.verticalScrollBar()->value(), 0);
    EXPECT_TEXT(img, d.font(), 1, 17, Left | Top, QStringLiteral("0"), kIndexColour);
}

void TestDigitDraw::emptyList() {
    CDigitDraw d;
    d.resize(300, 200);
    const QImage img = RenderWidget(d);
    const QRgb shadow = d.palette().color(QPalette::Dark).rgb();
    const QRgb light = d.palette().color(QPalette::Light).rgb();
    // If the palette had one colour for both, the edge checks below could not tell the sides
    // apart.
    QVERIFY(shadow != light);
    // Mid-edge points avoid the corners, where the dark top and left lines meet the light bottom
    // and right ones.
    QCOMPARE(Px(img, 150, 0), shadow | 0xFF000000u);
    QCOMPARE(Px(img, 0, 100), shadow | 0xFF000000u);
    QCOMPARE(Px(img, 150, 199), light | 0xFF000000u);
    QCOMPARE(Px(img, 299, 100), light | 0xFF000000u);
    QVERIFY(d.horizontalScrollBar()->isHidden());
    QVERIFY(d.verticalScrollBar()->isHidden());
    EXPECT_TEXT(img, d.font(), 1, 1, Left | Top, QStringLiteral("Index"), kIndexColour);
    // Black everywhere else inside the frame.
    const QRect ink = InkBox(img, QRect(1, 1, 298, 198));
    // With no channels, the heading is the only ink allowed; row numbers or column headers would
    // stretch the box beyond its cell.
    QVERIFY(QRect(1, 1, 80, 16).contains(ink));
}

void TestDigitDraw::takesPlaceholdersPlace() {
    QWidget dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* above = new QLabel(QStringLiteral("above"), &dialog);
    auto* placeholder = new QFrame(&dialog);
    placeholder->setObjectName(QStringLiteral("1043"));
    layout->addWidget(above);
    layout->addWidget(placeholder);
    // Created without a parent: the successful replacement below makes it a child of the dialog,
    // which then deletes it.
    auto* digits = new CDigitDraw;
    // A missing placeholder is refused, and the new widget stays usable for the next call.
    QVERIFY(!ReplacePlaceholder(nullptr, digits));
    QVERIFY(ReplacePlaceholder(placeholder, digits));
    QCOMPARE(digits->parentWidget(), &dialog);
    QCOMPARE(layout->indexOf(digits), 1);
    QCOMPARE(layout->indexOf(placeholder), -1);
    // The object name has to move to the new widget, so that a lookup by name finds the table and
    // not the old frame.
    QCOMPARE(dialog.findChild<QWidget*>(QStringLiteral("1043")), digits);
    // The QPointer must be made while the placeholder still exists, so its deletion has to be
    // deferred, not done inside ReplacePlaceholder.
    QPointer<QFrame> gone(placeholder);
    // No event loop runs in this test, so the pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(gone.isNull());
}

QTEST_MAIN(TestDigitDraw)
#include "test_digitdraw.moc"
