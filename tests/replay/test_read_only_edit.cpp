// The replay view's read-only fields: they must look like the read-only
// QLineEdits beside them and keep their text selectable.
#include <QLineEdit>
#include <QtTest>

#include "read_only_edit.h"
#include "replay_font.h"

using namespace morvik;

class TestReadOnlyEdit : public QObject {
    Q_OBJECT
private slots:
    void looksLikeAReadOnlyLineEdit_data();
    void looksLikeAReadOnlyLineEdit();
    void textIsSelectableButNotEditable();
};

// The texts the replay view shows in such fields, in field heights of one
// text line and more, in the application's font and the view's own.
void TestReadOnlyEdit::looksLikeAReadOnlyLineEdit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QFont>("font");
    // 2147482747 is 2147483647 - 900, the highest trackbar position that loaderSparseBeyond2G()
    // expects; the null string covers a field with nothing in it.
    const QString texts[] = {QStringLiteral("2147482747"), QStringLiteral("32.40 ms"), QString(),
                             QStringLiteral("1234567890123 Hz")};
    const std::pair<const char*, QFont> fonts[] = {{"application font", QFont()},
                                                   {"dialog font", ReplayDialogFont()}};
    // Two fonts, six heights and four texts give 48 rows; font, height and text all go into the
    // tag, so a failing row names its own case.
    for (const auto& [fontName, font] : fonts) {
        for (int height : {16, 17, 20, 23, 24, 31}) {
            for (const QString& text : texts) {
                const QByteArray tag =
                    QStringLiteral("%1, %2 px, \"%3\"").arg(fontName).arg(height).arg(text).toUtf8();
                QTest::newRow(tag.constData()) << text << QSize(80, height) << font;
            }
        }
    }
}

// Puts a real read-only QLineEdit and a CReadOnlyEdit of the same size and text into one window
// and compares their pixels. Sharing the window gives both the same inherited font.
void TestReadOnlyEdit::looksLikeAReadOnlyLineEdit() {
    QFETCH(QString, text);
    QFETCH(QSize, size);
    QFETCH(QFont, font);
    QWidget window;
    window.setFont(font);
    auto* edit = new QLineEdit(&window);
    edit->setReadOnly(true);
    edit->setGeometry(QRect(QPoint(0, 0), size));
    edit->setText(text);
    // setText() leaves the cursor at the end, which scrolls a text wider than the field; position
    // 0 shows its beginning.
    edit->setCursorPosition(0);
    auto* field = new CReadOnlyEdit(&window);
    field->setGeometry(QRect(QPoint(0, size.height() + 4), size));
    field->setText(text);
    auto* focused = new QLineEdit(&window);  // neither compared field has the focus
    focused->setGeometry(0, 2 * size.height() + 8, 40, 20);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    focused->setFocus();
    // The images may be taken only once the third edit really has the focus, as a focused field
    // can be drawn with a different frame or a cursor.
    QTRY_VERIFY(focused->hasFocus());
    const QImage want = edit->grab().toImage();
    const QImage got = field->grab().toImage();
    // Sizes are compared first so that a size mismatch is reported as such and not as a drawing
    // difference.
    QCOMPARE(got.size(), want.size());
    QVERIFY2(got == want, "the field is drawn unlike a read-only QLineEdit");
}

void TestReadOnlyEdit::textIsSelectableButNotEditable() {
    CReadOnlyEdit field;
    field.resize(100, 24);
    field.setText(QStringLiteral("12345"));
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    // Two digits but only one Backspace: an editable field could not get back to 12345 by the keys
    // cancelling out.
    QTest::keyClicks(&field, QStringLiteral("99"));
    QTest::keyClick(&field, Qt::Key_Backspace);
    QCOMPARE(field.text(), QStringLiteral("12345"));
    // Ctrl+A must still work from the keyboard, so the field has to handle selection keys while it
    // refuses editing ones.
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(field.selectedText(), QStringLiteral("12345"));
}

QTEST_MAIN(TestReadOnlyEdit)
#include "test_read_only_edit.moc"
