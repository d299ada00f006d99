// A read-only edit field whose text is laid out only when it is painted.
// The replay view changes its position field at every reload (several times
// per frame while the trackbar is dragged); a QLineEdit shapes its text and
// asks the input method at every setText, which cost as much as reading the
// window's data. This one looks and selects like a read-only QLineEdit.
#pragma once

#include <QLabel>

namespace morvik {

class CReadOnlyEdit : public QLabel {
public:
    explicit CReadOnlyEdit(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateMargins();
};

}  // namespace morvik
