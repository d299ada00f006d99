// CDrawWave rendered offscreen: geometry, ranges, labels, legend, waves,
// cursors and the statistics the hosts read back.
#include "display_test_util.h"
#include "drawwave.h"

#include <QFontInfo>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QSet>
#include <QTextLayout>
#include <QtTest>
#include <cmath>
#include <limits>

using namespace morvik;

using namespace display_text;

namespace {

// Colours here are COLORREF values with blue in the high byte and red in the low one, so 0xFFFF00
// is full blue and green without red: cyan on screen.
constexpr COLORREF kFrame = 0xFFFF00;
constexpr COLORREF kText = 0xF7F3EF;
constexpr COLORREF kGrid = 0xC8C8C8;

// The control's areas for a client size, worked out here from the layout rules.
struct Geo {
    // Client size in pixels. The rectangles below follow from it, so a test that resizes its
    // widget must build the Geo from the same numbers.
    int w, h;
    // For a 400 x 300 client this gives (101, 11)-(389, 269), and the frame runs one pixel outside
    // it. The width counts as right minus left, here 288, and all sample and cursor positions
    // scale with it.
    DisplayRect plot() const { return {101, 11, w - 11, h - 31}; }
    DisplayRect labels() const { return {1, 11, 99, h - 30}; }
    // Derived from the label area, which is one pixel taller than the plot. With the even heights
    // used here it meets the plot's own middle: at h = 300 the labels give 11 + int(259 * 0.5) =
    // 140 and the plot gives 11 + 258 / 2 = 140.
    int midY() const { return labels().top + int((labels().bottom - labels().top) * 0.5); }
};

// Leaves sixteen named, coloured but hidden channels. A test then makes a channel count by giving
// it data through SetData, which turns it visible unless told otherwise.
void SetUp16(CDrawWave& w) {
    w.SetChannelCount(16);
    for (int i = 0; i < 16; ++i) {
        w.SetChannelLook(std::size_t(i), QString::asprintf("CH%d", i), kChannelColours[i]);
        w.SetChannelVisible(std::size_t(i), false);
    }
}

// Writes straight into the channel, so it also has to do what a host must do by hand: size points
// to match samples and clear statsValid, because changing the samples does not drop the cached
// statistics.
void SetData(WaveChannel& ch, std::vector<double> v, bool visible = true) {
    ch.samples = std::move(v);
    // The position (-7, -7) is a marker. A point still holding it after a paint was never
    // computed, which is how a hidden channel is shown to be left alone.
    ch.points.assign(ch.samples.size(), QPoint(-7, -7));
    ch.statsValid = false;
    ch.visible = visible;
}

// Turning automatic ranging off comes with setting the limits, since the range would otherwise be
// taken from the visible samples. The upper limit is the first argument.
void FixedRange(CDrawWave& w, double top, double bottom) {
    w.SetAutoRange(false);
    w.SetFixedRange(top, bottom);
}

// Rows of the plot that carry a horizontal dotted line (grid pixels every
// third column from plot.left + 2).
QSet<int> DottedRows(const QImage& img, const DisplayRect& plot) {
    QSet<int> rows;
    // Two rows beyond each edge are scanned as well, so a line that slipped just outside the plot
    // would turn up in the set and fail the comparison.
    for (int y = plot.top - 2; y <= plot.bottom + 2; ++y) {
        int n = 0;
        int total = 0;
        for (int x = plot.left + 2; x < plot.right; x += 3, ++total) n += Px(img, x, y) == Rgb(kGrid);
        // Three quarters of the probed pixels are enough, because waves, cursor lines and their
        // crossings may recolour some of the dots. A stray grey pixel or a vertical grid line
        // stays far below that share.
        if (n > total * 3 / 4) rows.insert(y);
    }
    return rows;
}

// Records the region of each paint event before passing it on, so a test can tell a narrow update
// from a repaint of the whole window.
class ProbeWave : public CDrawWave {
public:
    QList<QRegion> regions;

protected:
    void paintEvent(QPaintEvent* e) override {
        regions << e->region();
        CDrawWave::paintEvent(e);
    }
};

// Shows the control and waits until its plot is laid out: the mouse tests
// aim at the plot's lines.
bool ShowWithPlot(CDrawWave& w) {
    // The plot rectangle is empty until a paint has laid it out, and a control without channels
    // keeps it empty. Channels and data must therefore be set before this call, or the wait runs
    // into its timeout and returns false.
    w.show();
    return QTest::qWaitForWindowExposed(&w) &&
           QTest::qWaitFor([&] { return w.Readouts().plotRect.right > 0; });
}

}  // namespace

// QtTest runs the private slots in the order declared, and a slot with the suffix _data supplies
// the rows for its namesake. No widget is shared between tests, so they do not depend on that
// order.
class TestDrawWave : public QObject {
    Q_OBJECT

private slots:
    void initialValues();
    void fontsResolve();
    void emptyListPaintsBlack();
    void frameColourAndRectangle();
    void sampleAxis_data();
    void sampleAxis();
    void fixedRangeLabelsAndDots();
    void automaticRange();
    void zeroHeightRange_data();
    void zeroHeightRange();
    void emptyVisibleChannelNotCounted();
    void wavesMatchOrComposedLayer();
    void legendAndCaption();
    void cursorLines();
    void oddSizesAndValues();
    void hitTest_data();
    void hitTest();
    void dragStopsAtPlotEdges();
    void crossingPicksXCursor();
    void pointerShapes();
    void displayLength();
    void channelStats();
};

void TestDrawWave::initialValues() {
    CDrawWave w;
    // The largest unsigned value stands for no limit: the shown length then follows the longest
    // visible channel.
    QCOMPARE(w.m_displayLength, 0xFFFFFFFFu);
    QVERIFY(w.Readouts().plotRect == DisplayRect{});
    QVERIFY(w.m_channels.empty());
    QCOMPARE(w.m_fixedMax, 0.0);
    QCOMPARE(w.m_fixedMin, 0.0);
    QVERIFY(w.m_autoRange);
    QCOMPARE(w.m_caption, QStringLiteral("名称"));
    QCOMPARE(w.m_captionColour, COLORREF(0xFFFFFF));
    QCOMPARE(w.Readouts().pointsInView, 0u);
    // Cursor positions are fractions of the plot's width and height, from 0 to 1, not pixels. They
    // can therefore hold a value before any layout exists and keep their place when the window is
    // resized.
    QCOMPARE(w.Readouts().cursorX0, 0.2);
    QCOMPARE(w.Readouts().cursorX1, 0.8);
    QCOMPARE(w.Readouts().cursorY0, 0.2);
    QCOMPARE(w.Readouts().cursorY1, 0.8);
    QVERIFY(!w.m_savedCursor);
    QVERIFY(!w.m_dragging);
    QCOMPARE(w.m_dragTarget, 0);
    // The pens are ordered X0, X1, Y0, Y1. The first cursor of either axis has one colour and the
    // second the other, which cursorLines relies on.
    const COLORREF pens[4] = {0xFFC0FF, 0xFFFFC0, 0xFFC0FF, 0xFFFFC0};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(w.m_cursorPens[i].color().rgb(), Rgb(pens[i]));
        QCOMPARE(w.m_cursorPens[i].style(), Qt::DashDotLine);
        QCOMPARE(w.m_cursorPens[i].width(), 1);
    }
    // COLORREF is 0x00BBGGRR: the low byte is red.
    QCOMPARE(ColourFromRef(0x0000FF), QColor(255, 0, 0));
    QCOMPARE(ColourFromRef(0xFF0000), QColor(0, 0, 255));
    QCOMPARE(kChannelColours[11], COLORREF(0x0000FF));
    // Three different bytes make any swap visible: red 0x12 must end up lowest and blue 0x56
    // highest.
    QCOMPARE(RefFromColour(QColor(0x12, 0x34, 0x56)), COLORREF(0x563412));
}

void TestDrawWave::fontsResolve() {
    // The pixel comparisons of the other tests draw their reference text with these fonts. A font
    // missing from the machine shows up here by name instead of as scattered pixel differences
    // there.
    const QFont f = CellFont(14, 300);
    QCOMPARE(QFontInfo(f).family(), QStringLiteral("Liberation Sans"));
    const QFontMetrics fm(f);
    // The first argument of CellFont bounds the full cell, ascent plus descent, rather than the em
    // size. At most one pixel of the 14 may stay unused.
    QVERIFY(fm.ascent() + fm.descent() <= 14);
    QVERIFY(fm.ascent() + fm.descent() >= 13);
    const QFontMetrics small(CellFont(11, 300));
    QVERIFY(small.ascent() + small.descent() <= 11);

    // Chinese text is laid out with Noto Sans CJK.
    QTextLayout layout(QStringLiteral("名称"), f);
    // The layout has no glyph runs until a line has been created between these two calls.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    // Without this check an empty list would let the loop below pass without having looked at a
    // font.
    QVERIFY(!runs.isEmpty());
    for (const QGlyphRun& run : runs)
        QVERIFY2(run.rawFont().familyName().contains(QStringLiteral("Noto Sans CJK")),
                 qPrintable(run.rawFont().familyName()));
}

void TestDrawWave::emptyListPaintsBlack() {
    CDrawWave w;
    w.resize(300, 200);
    const QImage img = RenderWidget(w);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) QVERIFY(IsBlack(Px(img, x, y)));
    QVERIFY(w.Readouts().plotRect == DisplayRect{});
}

void TestDrawWave::frameColourAndRectangle() {
    CDrawWave w;
    w.resize(400, 300);
    SetUp16(w);
    // Two equal samples are the least that is needed here: they make the frame and plot appear and
    // give a view length of 2.
    SetData(w.m_channels[0], {0.0, 0.0});
    const QImage img = RenderWidget(w);
    const QRgb cyan = qRgb(0, 255, 255);
    QCOMPARE(Rgb(kFrame), cyan);
    // The frame is one pixel thick, with corners (100, 10) and (390, 270), both ends included.
    // Checking the neighbouring rows and columns for black catches a frame that is too thick or
    // shifted by one.
    for (int x = 100; x <= 390; ++x) {
        QCOMPARE(Px(img, x, 10), cyan);
        QCOMPARE(Px(img, x, 270), cyan);
        QVERIFY(IsBlack(Px(img, x, 9)));
        QVERIFY(IsBlack(Px(img, x, 271)));
    }
    for (int y = 10; y <= 270; ++y) {
        QCOMPARE(Px(img, 100, y), cyan);
        QCOMPARE(Px(img, 390, y), cyan);
        QVERIFY(IsBlack(Px(img, 391, y)));
    }
    // The label area borders on the frame's left side, so text is tolerated there where the other
    // three sides must be black.
    QVERIFY(IsBlack(Px(img, 99, 150)) || Px(img, 99, 150) == Rgb(kText));
    QVERIFY(w.Readouts().plotRect == (DisplayRect{101, 11, 389, 269}));
    QCOMPARE(w.Readouts().pointsInView, 2u);
}

// Where ticks are expected, their step is a tenth of the shown length cut to two leading digits:
// 1234 gives 120 and 123456 gives 12000. rightEdge is true where the length is a whole number of
// steps, as 1000 is ten steps of 100, and the end of the axis then gets a label of its own.
void TestDrawWave::sampleAxis_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("displayLength");
    QTest::addColumn<QList<int>>("ticks");
    QTest::addColumn<bool>("rightEdge");
    QTest::newRow("1000") << 1000 << 0xFFFFFFFFu << QList<int>{100, 200, 300, 400, 500, 600, 700, 800, 900}
                          << true;
    QTest::newRow("105") << 105 << 0xFFFFFFFFu << QList<int>{} << false;
    QTest::newRow("1234") << 1234 << 0xFFFFFFFFu
                          << QList<int>{120, 240, 360, 480, 600, 720, 840, 960, 1080, 1200} << false;
    QTest::newRow("300 of 6249") << 6249 << 300u << QList<int>{30, 60, 90, 120, 150, 180, 210, 240, 270}
                                 << true;
    QTest::newRow("25000") << 25000 << 0xFFFFFFFFu
                           << QList<int>{2500, 5000, 7500, 10000, 12500, 15000, 17500, 20000, 22500}
                           << true;
    QTest::newRow("123456") << 123456 << 0xFFFFFFFFu << QList<int>{12000, 24000, 36000, 48000,  60000,
                                                                   72000, 84000, 96000, 108000, 120000}
                            << false;
}

void TestDrawWave::sampleAxis() {
    QFETCH(int, count);
    QFETCH(quint32, displayLength);
    QFETCH(QList<int>, ticks);
    QFETCH(bool, rightEdge);
    const Geo g{1000, 400};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    FixedRange(w, 10.0, -10.0);
    // The longest visible channel sets the axis, so the half as long channel after it must change
    // nothing. The constant 5.0 in a range of -10 to 10 puts both waves a quarter of the way down,
    // clear of the top rows where the ticks are read.
    SetData(w.m_channels[3], std::vector<double>(std::size_t(count), 5.0));
    SetData(w.m_channels[4], std::vector<double>(std::size_t(count / 2), 5.0));
    w.m_displayLength = displayLength;
    w.SetCursor(CDrawWave::kCursorX0, 0.0);  // keep the cursor lines off the tick columns
    w.SetCursor(CDrawWave::kCursorX1, 1.0);
    const QImage img = RenderWidget(w);
    const DisplayRect p = g.plot();
    // The view is cut to the display length when that is shorter: 6249 samples with a limit of 300
    // show 300, and the ticks divide 300.
    const int shown = int(std::min<quint32>(quint32(count), displayLength));
    QCOMPARE(w.Readouts().pointsInView, quint32(shown));

    QSet<int> expectedColumns;
    // The reference image receives only the expected labels, drawn with the same font and
    // alignment as the control's, so the strip can be compared pixel by pixel.
    QImage ref(img.size(), QImage::Format_RGB32);
    ref.fill(Qt::black);
    QPainter rp(&ref);
    const QFont font = CellFont(14, 300);
    rp.setFont(font);
    rp.setPen(ColourFromRef(kText));
    const QFontMetrics fm(font);
    for (int u : ticks) {
        // Positions are cut to whole pixels, not rounded. The plot is 888 wide here, so tick 100
        // of 1000 falls at 101 + int(88.8) = 189.
        const int x = p.left + int(double(u) / shown * p.width());
        expectedColumns.insert(x);
        rp.drawText(TextOrigin(fm, x, g.h - 29, Center | Top, QString::number(u)), QString::number(u));
        // Vertical lines are dotted every third row from two below the plot's top. Row top + 5 is
        // thus a dot and top + 3 a gap, which tells a dotted line from a solid one.
        QCOMPARE(Px(img, x, p.top + 5), Rgb(kGrid));
        QVERIFY(Px(img, x, p.top + 3) != Rgb(kGrid));
    }
    // The last label ends at the plot's right edge instead of being centred on it as the tick
    // labels are.
    if (rightEdge)
        rp.drawText(TextOrigin(fm, p.right, g.h - 29, Right | Top, QString::number(shown)),
                    QString::number(shown));
    // Painting has to end before the image's pixels are read below.
    rp.end();

    QSet<int> columns;
    // Collecting every grey column, rather than probing only the expected ones, also catches ticks
    // that should not be there.
    for (int x = p.left; x < p.right; ++x)
        if (Px(img, x, p.top + 2) == Rgb(kGrid)) columns.insert(x);
    QCOMPARE(columns, expectedColumns);

    // The strip under the frame holds exactly the expected labels.
    for (int y = g.h - 29; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if (Px(img, x, y) != Px(ref, x, y))
                QFAIL(qPrintable(QStringLiteral("axis strip differs at (%1,%2)").arg(x).arg(y)));
    // Two blank strips would compare equal, so the ink count proves that labels were drawn where
    // ticks are expected, and that the strip is bare where none are.
    int ink = 0;
    for (int y = g.h - 29; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) ink += !IsBlack(Px(img, x, y));
    QCOMPARE(ink > 0, !ticks.isEmpty());
}

void TestDrawWave::fixedRangeLabelsAndDots() {
    const Geo g{600, 400};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    FixedRange(w, 10.0, -10.0);
    SetData(w.m_channels[0], std::vector<double>(50, 5.0));
    const QImage img = RenderWidget(w);
    const DisplayRect l = g.labels();
    const QFont font = CellFont(14, 300);
    EXPECT_TEXT(img, font, l.right - 2, l.top, Right | Top, QStringLiteral("10.0000"), kText);
    EXPECT_TEXT(img, font, l.right - 2, l.bottom, Right | Bottom, QStringLiteral("-10.0000"), kText);
    EXPECT_TEXT(img, font, l.right - 2, g.midY(), Right | Baseline, QStringLiteral("0.0000"), kText);

    // Where the ink lies: the top label hangs from the plot's top edge, the
    // bottom one stands on its bottom edge, both end just left of x = 97.
    const QRect top = InkBox(img, QRect(40, l.top, 60, 20));
    // The searched box starts at x = 40, past the legend entry, and ends before the frame at x =
    // 100, so the ink found belongs to the value label.
    QVERIFY2(top.top() >= l.top && top.top() <= l.top + 4, qPrintable(QString::number(top.top())));
    QVERIFY(top.right() <= l.right - 3 && top.right() >= l.right - 6);
    const QRect bottom = InkBox(img, QRect(40, l.bottom - 20, 60, 20));
    QVERIFY2(bottom.bottom() < l.bottom && bottom.bottom() >= l.bottom - 5,
             qPrintable(QString::number(bottom.bottom())));
    const QRect mid = InkBox(img, QRect(40, g.midY() - 15, 60, 20));
    // The middle label stands on its baseline, so its lowest ink lies on the middle row or up to
    // two above it.
    QVERIFY(mid.bottom() >= g.midY() - 2 && mid.bottom() <= g.midY());

    // With a fixed range only the middle has a dotted line. The limits coincide with the plot's
    // edges and get none.
    QCOMPARE(DottedRows(img, g.plot()), QSet<int>{g.midY()});
    QCOMPARE(w.Readouts().shownMax, 10.0);
    QCOMPARE(w.Readouts().shownMin, -10.0);
}

void TestDrawWave::automaticRange() {
    const Geo g{700, 500};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    // The sine peaks at 0.9, and the two samples set to 1 and -1 are the exact extremes. Their
    // known indices let the test check where these points land.
    std::vector<double> v(200);
    for (int j = 0; j < 200; ++j) v[std::size_t(j)] = 0.9 * std::sin(j * 0.0314159);
    v[50] = 1.0;
    v[150] = -1.0;
    SetData(w.m_channels[1], v);                                    // green, 0x00FF00
    SetData(w.m_channels[2], std::vector<double>(10, 7.0), false);  // hidden: not counted
    const QImage img = RenderWidget(w);
    const DisplayRect l = g.labels();
    const DisplayRect p = g.plot();
    // The outer labels sit 5 percent of the label height inside its ends. With a height of 459
    // that is 22.95 pixels, so topY is 33 and bottomY is 447.
    const int topY = int(l.top + 0.05 * l.height());
    const int bottomY = int(l.bottom - 0.05 * l.height());
    const QFont font = CellFont(14, 300);
    // The labels name the extremes of the data, 1 and -1, while the range behind the drawing is
    // wider.
    EXPECT_TEXT(img, font, l.right - 2, topY, Right | Top, QStringLiteral("1.0000"), kText);
    EXPECT_TEXT(img, font, l.right - 2, bottomY, Right | Bottom, QStringLiteral("-1.0000"), kText);
    EXPECT_TEXT(img, font, l.right - 2, g.midY(), Right | Baseline, QStringLiteral("0.0000"), kText);
    // The range grows by 5 percent of the data's span on either side: a span of 2 adds 0.1, giving
    // 1.1 and -1.1. The hidden channel's 7.0 would have pushed the upper limit past 7.
    QVERIFY(qAbs(w.Readouts().shownMax - 1.1) < 1e-12);
    QVERIFY(qAbs(w.Readouts().shownMin + 1.1) < 1e-12);
    QCOMPARE(DottedRows(img, p), (QSet<int>{topY - 1, g.midY(), bottomY}));

    // The wave spans the range of +-1.1 V: its extremes stay inside the plot,
    // a few pixels from its edges.
    const QRect wave = InkBox(img, p.toQRect(), qRgb(0, 255, 0));
    const int hp = p.height();
    const double span = w.Readouts().shownMax - w.Readouts().shownMin;
    // Y grows downwards, so a value is scaled from the lower limit and taken off the height. Here
    // 458 - 2.1 / 2.2 * 458 is about 20.8, cut to 20.
    const int yTop = int(hp - (1.0 - w.Readouts().shownMin) / span * hp);
    const int yBottom = int(hp - (-1.0 - w.Readouts().shownMin) / span * hp);
    // Stored points are relative to the plot's top left corner, not to the window. Sample 50 of
    // 200 lies a quarter of the way across: int(0.25 * 588) = 147.
    QCOMPARE(w.m_channels[1].points[50], QPoint(int(50.0 / 200 * p.width()), yTop));
    QCOMPARE(w.m_channels[1].points[150], QPoint(int(150.0 / 200 * p.width()), yBottom));
    // The rasteriser may light the pixel next to a sharp vertex.
    QVERIFY2(qAbs(wave.top() - (p.top + yTop)) <= 1, qPrintable(QString::number(wave.top())));
    QVERIFY2(qAbs(wave.bottom() - (p.top + yBottom)) <= 1, qPrintable(QString::number(wave.bottom())));
    QVERIFY(wave.top() > p.top + 5 && wave.bottom() < p.bottom - 5);
}

void TestDrawWave::zeroHeightRange_data() {
    QTest::addColumn<bool>("autoRange");
    QTest::newRow("automatic, all equal") << true;
    QTest::newRow("fixed, equal limits") << false;
}

// Equal limits leave a span of zero, which cannot be divided by. The wave must then lie on the
// middle row whatever its value, as the fixed case shows with samples of -3 in a range of 2 to 2.
void TestDrawWave::zeroHeightRange() {
    QFETCH(bool, autoRange);
    const Geo g{400, 300};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    if (!autoRange) FixedRange(w, 2.0, 2.0);
    SetData(w.m_channels[1], std::vector<double>(40, autoRange ? 2.0 : -3.0));
    const QImage img = RenderWidget(w);
    const DisplayRect p = g.plot();
    // The wave runs along the middle of the plot.
    const QRect wave = InkBox(img, p.toQRect(), qRgb(0, 255, 0));
    QVERIFY(!wave.isEmpty());
    QCOMPARE(wave.top(), p.top + p.height() / 2);
    QCOMPARE(wave.bottom(), p.top + p.height() / 2);
    const DisplayRect l = g.labels();
    EXPECT_TEXT(img, CellFont(14, 300), l.right - 2, g.midY(), Right | Baseline, QStringLiteral("2.0000"),
                kText);
    // The limits are reported unwidened, as 5 percent of a zero span adds nothing.
    QCOMPARE(w.Readouts().shownMax, 2.0);
    QCOMPARE(w.Readouts().shownMin, 2.0);
}

void TestDrawWave::emptyVisibleChannelNotCounted() {
    const Geo g{500, 300};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    // A visible channel without samples must not enter the search for extremes. If it counted as
    // 0, the lower limit would drop below 0 instead of staying at 2.9.
    SetData(w.m_channels[0], {});  // visible, no samples
    std::vector<double> v(30);
    // Runs from exactly 3.0 at the first sample to exactly 5.0 at the last, so the widened range
    // is 2.9 to 5.1.
    for (int j = 0; j < 30; ++j) v[std::size_t(j)] = 3.0 + 2.0 * j / 29.0;
    SetData(w.m_channels[1], v);
    const QImage img = RenderWidget(w);
    QCOMPARE(w.Readouts().pointsInView, 30u);
    QVERIFY(qAbs(w.Readouts().shownMax - 5.1) < 1e-12);
    QVERIFY(qAbs(w.Readouts().shownMin - 2.9) < 1e-12);
    const DisplayRect l = g.labels();
    EXPECT_TEXT(img, CellFont(14, 300), l.right - 2, int(l.top + 0.05 * l.height()), Right | Top,
                QStringLiteral("5.0000"), kText);
    EXPECT_TEXT(img, CellFont(14, 300), l.right - 2, int(l.bottom - 0.05 * l.height()), Right | Bottom,
                QStringLiteral("3.0000"), kText);
}

void TestDrawWave::wavesMatchOrComposedLayer() {
    const Geo g{500, 300};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    FixedRange(w, 2.0, -2.0);
    // The lengths differ on purpose. The sine is longer than the view of 80 and is cut, while the
    // ramp's 60 samples end about three quarters of the way across, since x is scaled by the view
    // and not by the channel.
    std::vector<double> sine(100), ramp(60), other(100, 0.5);
    for (int j = 0; j < 100; ++j) sine[std::size_t(j)] = 1.5 * std::sin(j * 0.2);
    for (int j = 0; j < 60; ++j)
        ramp[std::size_t(j)] = -3.0 + 6.0 * j / 59.0;  // leaves the range at both ends
    // Green, blue and red share no bits, so a pixel tells which channel drew it, and red from the
    // hidden channel would stand out at once.
    w.m_channels[0].colour = 0x00FF00;
    w.m_channels[1].colour = 0xFF0000;
    w.m_channels[2].colour = 0x0000FF;
    SetData(w.m_channels[0], sine);
    SetData(w.m_channels[1], ramp);
    SetData(w.m_channels[2], other, false);
    SetData(w.m_channels[3], {});
    w.m_displayLength = 80;
    const QImage img = RenderWidget(w);
    QCOMPARE(w.Readouts().pointsInView, 80u);

    // The layer: each visible channel's points drawn in list order into a black
    // image, then ORed onto the (black) plot, w wide and h + 1 high.
    const DisplayRect p = g.plot();
    const int wp = p.width(), hp = p.height();
    QImage layer(g.w, g.h, QImage::Format_RGB32);
    layer.fill(Qt::black);
    {
        // The painter lives in its own scope, so it has finished with the layer before the pixels
        // are read.
        QPainter lp(&layer);
        for (int c : {0, 1}) {
            const auto& s = w.m_channels[std::size_t(c)].samples;
            const int k = std::min<int>(80, int(s.size()));
            QPolygon pts;
            // Points outside the range are not clamped: with a plot height of 258, the ramp's
            // start at -3 gives y = 322 and its end at 3 gives -64. Cutting them off is left to
            // the painting, so the slope at the edges stays true.
            for (int j = 0; j < k; ++j)
                pts << QPoint(int(double(j) / 80 * wp), int(hp - (s[std::size_t(j)] + 2.0) / 4.0 * hp));
            for (int j = 0; j < k; ++j)
                QCOMPARE(w.m_channels[std::size_t(c)].points[std::size_t(j)], pts[j]);
            QPen pen(ColourFromRef(w.m_channels[std::size_t(c)].colour), 1);
            // The cap style decides how a line's end pixels are lit, and those are compared too.
            pen.setCapStyle(Qt::FlatCap);
            lp.setPen(pen);
            lp.drawPolyline(pts);
        }
    }
    QCOMPARE(w.m_channels[2].points.front(), QPoint(-7, -7));  // hidden: untouched

    // The cursor lines and the dotted middle line are drawn over the waves and are not part of the
    // reference layer, so their rows and columns are left out.
    const QSet<int> skipX{p.left + int(wp * w.Readouts().cursorX0),
                          p.left + int(wp * w.Readouts().cursorX1)};
    const QSet<int> skipY{p.top + int(hp * w.Readouts().cursorY0), p.top + int(hp * w.Readouts().cursorY1),
                          g.midY()};
    int ink = 0;
    // The bottom row is included while the right column is not, matching the area that is h + 1
    // high but only w wide.
    for (int y = p.top; y <= p.top + hp; ++y) {
        if (skipY.contains(y)) continue;
        for (int x = p.left; x < p.left + wp; ++x) {
            if (skipX.contains(x)) continue;
            const QRgb expected = Px(layer, x - p.left, y - p.top);
            ink += !IsBlack(expected);
            if (Px(img, x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("plot differs at (%1,%2)").arg(x).arg(y)));
        }
    }
    // Guards against a comparison of two nearly empty pictures.
    QVERIFY(ink > 150);
    // Nothing of the ramp leaks out of the plot above or below.
    QVERIFY(InkBox(img, QRect(p.left, 0, wp, p.top - 1), qRgb(0, 0, 255)).isEmpty());
    // This strip begins on the frame's own row. The frame is cyan, so the search for pure blue
    // does not pick it up.
    QVERIFY(InkBox(img, QRect(p.left, p.bottom + 1, wp, 29), qRgb(0, 0, 255)).isEmpty());
}

void TestDrawWave::legendAndCaption() {
    const Geo g{500, 300};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    // The visible channels are spread out with gaps between them. Their legend entries must still
    // follow each other closely, without blank places for the hidden ones.
    for (int c : {0, 2, 5, 11}) SetData(w.m_channels[std::size_t(c)], {0.0, 1.0, 0.5});
    w.m_caption = QStringLiteral("电压");
    w.m_captionColour = 0x1000FF;
    const QImage img = RenderWidget(w);
    const DisplayRect l = g.labels();
    const QFont legend = CellFont(11, 300);
    // Entries are 13 rows apart, a square of 10 and a gap of 3, so the four squares start at rows
    // 14, 27, 40 and 53.
    int t = l.top + 3;
    for (int c : {0, 2, 5, 11}) {
        const QRgb colour = Rgb(kChannelColours[c]);
        for (int y = t; y < t + 10; ++y)
            for (int x = l.left + 3; x < l.left + 13; ++x) QCOMPARE(Px(img, x, y), colour);
        QVERIFY(IsBlack(Px(img, l.left + 2, t)));
        QVERIFY(IsBlack(Px(img, l.left + 13, t + 5)));
        QVERIFY(IsBlack(Px(img, l.left + 5, t + 10)));
        EXPECT_TEXT(img, legend, l.left + 15, t, Left | Top, QString::asprintf("CH%d", c),
                    kChannelColours[c]);
        t += 13;
    }
    QCOMPARE(Px(img, l.left + 5, l.top + 3 + 3 * 13 + 2), qRgb(255, 0, 0));  // channel 11
    // After the loop t is 66, the place of a fifth entry. Its square would cover the tested row,
    // so black there proves that hidden channels are not listed.
    for (int x = l.left; x < l.left + 40; ++x)                               // no fifth entry
        QVERIFY(IsBlack(Px(img, x, t + 4)));
    // The caption shares its baseline with the middle value label: the caption begins at the left
    // edge and the value ends at the right.
    EXPECT_TEXT(img, CellFont(14, 300), l.left + 1, g.midY(), Left | Baseline, QStringLiteral("电压"),
                0x1000FF);
}

void TestDrawWave::cursorLines() {
    const Geo g{400, 300};
    CDrawWave w;
    w.resize(g.w, g.h);
    SetUp16(w);
    FixedRange(w, 1.0, -1.0);
    SetData(w.m_channels[1], {50.0, 50.0});  // far above the plot: clipped away
    // The second cursor of each axis moves to the middle while the first keeps its default of 0.2,
    // so the four lines cross at known places.
    w.SetCursor(CDrawWave::kCursorX1, 0.5);
    w.SetCursor(CDrawWave::kCursorY1, 0.5);
    const QImage img = RenderWidget(w);
    const DisplayRect p = g.plot();
    const int x0 = p.left + int(p.width() * 0.2);
    const int y0 = p.top + int(p.height() * 0.2);
    const QRgb c0 = Rgb(0xFFC0FF), c1 = Rgb(0xFFFFC0);
    // Dash-dot: 4 pixels on, 2 off, 1 on, 2 off, counted from the line's start;
    // the end point itself is not drawn.
    auto on = [](int i) {
        // One period is 4 + 2 + 1 + 2 = 9 pixels: offsets 0 to 3 are lit, 4 and 5 dark, 6 lit, 7
        // and 8 dark.
        const int t = i % 9;
        return t < 4 || t == 6;
    };
    for (int y = p.top; y < p.bottom; ++y) {
        // At y0 the other cursor crosses, and the middle row carries both the second Y cursor and
        // the dotted grid line. The pattern alone does not predict those pixels.
        if (y == y0 || y == g.midY()) continue;
        QCOMPARE(Px(img, x0, y), on(y - p.top) ? c0 : qRgb(0, 0, 0));
    }
    QVERIFY(Px(img, x0, p.bottom) != c0);
    for (int x = p.left; x < p.right; ++x) {
        if (x == x0 || x == p.left + p.width() / 2) continue;
        QCOMPARE(Px(img, x, y0), on(x - p.left) ? c0 : qRgb(0, 0, 0));
    }
    // Where lines cross, their colours are XORed.
    const QRgb cross = (on(y0 - p.top) ? c0 : 0) ^ (on(x0 - p.left) ? c0 : 0);
    // X0 lies 57 pixels into the plot and Y0 lies 51. Their remainders by 9 are 3 and 6, both lit,
    // so equal colours cancel to black. The mask drops the alpha byte, which the XOR also changes.
    QCOMPARE(Px(img, x0, y0) & 0xFFFFFFu, cross & 0xFFFFFFu);
    const int x1 = p.left + p.width() / 2;
    const int y1 = p.top + p.height() / 2;
    const QRgb cross1 = (on(y1 - p.top) ? c1 : 0) ^ (on(x1 - p.left) ? c1 : 0);
    // The offsets are 144 and 129, again both lit. No grid dot interferes: dots sit at 103 plus
    // multiples of 3, and the crossing is at x = 245.
    QCOMPARE(Px(img, x1, y1) & 0xFFFFFFu, cross1 & 0xFFFFFFu);
}

void TestDrawWave::oddSizesAndValues() {
    // Windows too small for the frame, and values no range can hold, paint
    // without harm.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first two sizes give a plot with negative width and height, and 112 x 42 gives one of
    // exactly zero by zero. The last is an ordinary window, where the extreme values really are
    // drawn.
    for (const QSize size : {QSize(1, 1), QSize(50, 20), QSize(112, 42), QSize(300, 200)}) {
        for (bool autoRange : {true, false}) {
            CDrawWave w;
            w.resize(size);
            SetUp16(w);
            w.m_autoRange = autoRange;
            w.m_fixedMax = 1e300;
            w.m_fixedMin = -1e300;
            // The finite extremes alone are 2e308 apart, more than a double can hold, so the
            // automatic range overflows even before infinity and NaN come in.
            SetData(w.m_channels[0], {1e308, -1e308, nan, 0.0, inf, -inf, 3.0});
            SetData(w.m_channels[1], std::vector<double>(20000, 1.0));
            const QImage img = RenderWidget(w);
            QCOMPARE(img.size(), size);
            QCOMPARE(w.Readouts().pointsInView, 20000u);
            // The layout is reported as computed and not clamped: a 1 x 1 window yields a right
            // edge of -10 and a bottom of -30. Users of the rectangle must expect it to be
            // inverted.
            QVERIFY(w.Readouts().plotRect == (DisplayRect{101, 11, size.width() - 11, size.height() - 31}));
            double pp = 0;
            // Statistics count as available even with NaN and infinities among the samples. Only
            // the return code is checked, not the value.
            QCOMPARE(w.GetChannelStats(0, &pp), 1);
        }
    }
}

// Results 1 to 4 stand for X0, X1, Y0 and Y1, and 0 for no line. A distance of 4 pixels still hits
// and 5 misses. Only the coordinate across the line matters, so points outside the plot can hit
// too.
void TestDrawWave::hitTest_data() {
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<int>("expected");
    // Plot (101, 11)-(489, 269): X0 at 178, X1 at 411, Y0 at 62, Y1 at 217.
    QTest::newRow("on X0") << QPoint(178, 140) << 1;
    QTest::newRow("X0 - 4") << QPoint(174, 140) << 1;
    QTest::newRow("X0 + 5") << QPoint(183, 140) << 0;
    QTest::newRow("on X1, far below the plot") << QPoint(411, 900) << 2;
    QTest::newRow("on Y0") << QPoint(300, 62) << 3;
    QTest::newRow("Y1 + 4, left of the plot") << QPoint(20, 221) << 4;
    // Both lines are hit here, and the X cursor wins.
    QTest::newRow("crossing X1 and Y1") << QPoint(411, 217) << 2;
    QTest::newRow("between") << QPoint(300, 140) << 0;
}

void TestDrawWave::hitTest() {
    QFETCH(QPoint, point);
    QFETCH(int, expected);
    CDrawWave w;
    // The hit test needs only the plot rectangle and the cursor fractions, so setting the
    // rectangle directly avoids a paint.
    w.m_readouts.plotRect = {101, 11, 489, 269};
    QCOMPARE(w.HitTestCursor(point), expected);
}

void TestDrawWave::dragStopsAtPlotEdges() {
    ProbeWave w;
    w.resize(600, 400);
    SetUp16(w);
    FixedRange(w, 10.0, -10.0);
    std::vector<double> v(500);
    for (int j = 0; j < 500; ++j) v[std::size_t(j)] = 8.0 * std::sin(j * 0.05);
    SetData(w.m_channels[0], v);
    QVERIFY(ShowWithPlot(w));
    const DisplayRect p = w.Readouts().plotRect;
    const int x0 = p.left + int(p.width() * 0.2);
    const int ymid = p.top + p.height() / 2;
    // The paints caused by showing the window cover all of it. They are handled and forgotten
    // here, so that only those caused by the drags are judged later.
    QCoreApplication::processEvents();
    w.regions.clear();

    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(x0, ymid));
    QVERIFY(w.m_dragging);
    QCOMPARE(w.m_dragTarget, 1);
    // Moving past an edge pins the cursor to that edge and keeps the drag going, as the next move
    // back into the plot shows.
    QTest::mouseMove(&w, QPoint(p.left - 60, ymid));
    QCOMPARE(w.Readouts().cursorX0, 0.0);
    QTest::mouseMove(&w, QPoint(p.left + 97, ymid));
    // The fraction is the pointer's offset divided by the plot width, here 97 / 488.
    QCOMPARE(w.Readouts().cursorX0, 97.0 / p.width());
    QTest::mouseMove(&w, QPoint(p.right + 80, ymid));
    QCOMPARE(w.Readouts().cursorX0, 1.0);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(p.right + 80, ymid));
    QVERIFY(!w.m_dragging);
    QCOMPARE(w.m_dragTarget, 0);

    // Halfway across, the pointer is far from both X cursors: X0 was left at the right edge and X1
    // is at 0.8. An X line within reach would be picked before Y0.
    const int xmid = p.left + p.width() / 2;
    const int y0 = p.top + int(p.height() * 0.2);
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(xmid, y0));
    QCOMPARE(w.m_dragTarget, 3);
    QTest::mouseMove(&w, QPoint(xmid, p.bottom + 100));
    QCOMPARE(w.Readouts().cursorY0, 1.0);
    QTest::mouseMove(&w, QPoint(xmid, -30));
    QCOMPARE(w.Readouts().cursorY0, 0.0);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(xmid, -30));
    QVERIFY(!w.m_dragging);

    // The drags updated single lines of the window, never all of it ...
    QCoreApplication::processEvents();
    // Without any recorded paint the loop below would pass unseen.
    QVERIFY(!w.regions.isEmpty());
    // One event may cover several lines, such as the old and the new place of a cursor, so each
    // rectangle of the region is measured by itself.
    for (const QRegion& r : std::as_const(w.regions))
        for (const QRect& rect : r)
            QVERIFY2(rect.width() == 1 || rect.height() == 1,
                     qPrintable(QStringLiteral("%1x%2").arg(rect.width()).arg(rect.height())));
    // ... and what the window shows is what a full paint gives now.
    const QImage shown = w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage fresh = RenderWidget(w);
    QCOMPARE(shown.size(), fresh.size());
    // A line erased incompletely or a stretch left unpainted by the narrow updates would remain on
    // screen and make the two pictures differ.
    QVERIFY(shown == fresh);
}

void TestDrawWave::crossingPicksXCursor() {
    CDrawWave w;
    w.resize(600, 400);
    SetUp16(w);
    SetData(w.m_channels[0], {1.0, 2.0});
    QVERIFY(ShowWithPlot(w));
    const DisplayRect p = w.Readouts().plotRect;
    const QPoint crossing(p.left + int(p.width() * 0.8), p.top + int(p.height() * 0.2));
    // X1 at 0.8 meets Y0 at 0.2 here, so both are within reach and the order of the search
    // decides.
    QCOMPARE(w.HitTestCursor(crossing), 2);
    QTest::mousePress(&w, Qt::LeftButton, {}, crossing);
    QCOMPARE(w.m_dragTarget, 2);
    // The move is diagonal, so a drag that also carried the Y cursor along would change cursorY0.
    QTest::mouseMove(&w, crossing + QPoint(10, 10));
    QCOMPARE(w.Readouts().cursorY0, 0.2);  // the Y cursor stays
    QTest::mouseRelease(&w, Qt::LeftButton, {}, crossing + QPoint(10, 10));
    // A press away from every line starts no drag.
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(p.left + p.width() / 2, p.top + p.height() / 2));
    QVERIFY(!w.m_dragging);
    QCOMPARE(w.m_dragTarget, 0);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(p.left + p.width() / 2, p.top + p.height() / 2));
}

void TestDrawWave::pointerShapes() {
    CDrawWave w;
    w.resize(600, 400);
    SetUp16(w);
    SetData(w.m_channels[0], {1.0, 2.0});
    QVERIFY(ShowWithPlot(w));
    const DisplayRect p = w.Readouts().plotRect;
    const int ymid = p.top + p.height() / 2;
    const int xmid = p.left + p.width() / 2;
    // Two pixels beside the line is within the reach of 4, so hovering without a button pressed
    // already changes the pointer.
    QTest::mouseMove(&w, QPoint(p.left + int(p.width() * 0.8) + 2, ymid));
    QCOMPARE(w.cursor().shape(), Qt::SizeHorCursor);
    // The widget's previous pointer is kept while a line is under the mouse, and the empty
    // optional means that nothing has to be restored.
    QVERIFY(w.m_savedCursor.has_value());
    // Goes straight from one line to another. The saved pointer must still be the original one,
    // otherwise leaving the line below would restore a resize shape instead of the arrow.
    QTest::mouseMove(&w, QPoint(xmid, p.top + int(p.height() * 0.8)));
    QCOMPARE(w.cursor().shape(), Qt::SizeVerCursor);
    QTest::mouseMove(&w, QPoint(xmid, ymid));
    QVERIFY(!w.m_savedCursor.has_value());
    QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);
    QVERIFY(!w.m_dragging);
}

// Without a set limit the length is that of the longest visible channel, or 0 if there is none. A
// set limit is returned as it stands, even 1000 when the longest visible channel has 30 samples.
void TestDrawWave::displayLength() {
    CDrawWave w;
    QCOMPARE(w.GetDisplayLength(), 0u);
    SetUp16(w);
    QCOMPARE(w.GetDisplayLength(), 0u);  // nothing visible
    SetData(w.m_channels[0], std::vector<double>(10, 0.0));
    SetData(w.m_channels[1], std::vector<double>(30, 0.0));
    SetData(w.m_channels[2], std::vector<double>(50, 0.0), false);
    QCOMPARE(w.GetDisplayLength(), 30u);
    w.m_displayLength = 7;
    QCOMPARE(w.GetDisplayLength(), 7u);
    w.m_displayLength = 1000;
    QCOMPARE(w.GetDisplayLength(), 1000u);
}

// Statistics are computed on request from the samples, so no paint is needed. Peak to peak is the
// maximum minus the minimum: 9 - (-7) = 16.
void TestDrawWave::channelStats() {
    CDrawWave w;
    SetUp16(w);
    SetData(w.m_channels[4], {1.0, -2.0, 3.5, 9.0, -7.0}, false);  // need not be visible
    double pp = -1, mx = -1, mn = -1;
    QCOMPARE(w.GetChannelStats(4, &pp, &mx, &mn), 1);
    QCOMPARE(pp, 16.0);
    QCOMPARE(mx, 9.0);
    QCOMPARE(mn, -7.0);
    QVERIFY(w.m_channels[4].statsValid);
    QCOMPARE(w.m_channels[4].peakToPeak, 16.0);

    // Only the shown samples count; a new shown length makes a fresh result.
    w.m_displayLength = 3;
    QCOMPARE(w.GetChannelStats(4, &pp, &mx, &mn), 1);
    // The limit leaves 1.0, -2.0 and 3.5. statsValid was not cleared, so the cached result must
    // also depend on the shown length it was made for.
    QCOMPARE(mx, 3.5);
    QCOMPARE(mn, -2.0);
    QCOMPARE(pp, 5.5);

    // The cache answers until the host clears statsValid.
    w.m_channels[4].samples[0] = 100.0;
    QCOMPARE(w.GetChannelStats(4, nullptr, &mx, nullptr), 1);
    // The old maximum comes back although a shown sample is now 100. A host that edits samples in
    // place has to clear statsValid itself.
    QCOMPARE(mx, 3.5);
    w.m_channels[4].statsValid = false;
    QCOMPARE(w.GetChannelStats(4, nullptr, &mx, nullptr), 1);
    QCOMPARE(mx, 100.0);
    QCOMPARE(w.GetChannelStats(4), 1);  // every output may be absent

    // Values a host stored itself with statsValid set are answered as they are.
    WaveChannel& c5 = w.m_channels[5];
    // SetData clears statsValid, so the host's own values have to be stored after it. The true
    // peak to peak of these samples is 1, which shows that 42 was not recomputed.
    SetData(c5, {1.0, 2.0});
    c5.statsValid = true;
    c5.peakToPeak = 42.0;
    QCOMPARE(w.GetChannelStats(5, &pp), 1);
    QCOMPARE(pp, 42.0);

    // The marker -1 shows that a failed call leaves its outputs untouched. Callers must therefore
    // check the result before using them. Index 16 is one past the last channel, and channel 6
    // exists but is empty.
    pp = mx = mn = -1;
    QCOMPARE(w.GetChannelStats(16, &pp, &mx, &mn), 0);
    QCOMPARE(w.GetChannelStats(-1, &pp, &mx, &mn), 0);
    QCOMPARE(w.GetChannelStats(6, &pp, &mx, &mn), 0);  // no samples
    QCOMPARE(pp, -1.0);
    QCOMPARE(mx, -1.0);
    QCOMPARE(mn, -1.0);
}

// Supplies main with the application object that widgets need. The include after it brings in the
// meta-object code for the test class, which is required because a Q_OBJECT class is defined in
// this source file rather than in a header.
QTEST_MAIN(TestDrawWave)
#include "test_drawwave.moc"
