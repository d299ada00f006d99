#include <QtTest>
class TestDigitDraw : public QObject { Q_OBJECT };
QTEST_MAIN(TestDigitDraw)
#include "test_digitdraw.moc"
