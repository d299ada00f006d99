// "显示点数": how many samples per channel the waveform control shows.
#pragma once

#include <QDialog>

#include <cstdint>

class QLineEdit;

namespace morvik {

class CDlgModifyDrawLen : public QDialog {
    Q_OBJECT
public:
    // currentLength: the waveform control's GetDisplayLength().
    explicit CDlgModifyDrawLen(uint32_t currentLength, QWidget* parent = nullptr);

    // After OK: the new display length; 0xFFFFFFFF (show all) for an entry
    // below 1.
    uint32_t DisplayLength() const { return m_length; }

    // Base-10 parse as the edit is read: leading blanks, optional sign,
    // digits; anything else ends the number (no digits read as 0).
    static uint32_t ParseDisplayLength(const QString& text);

private:
    void OnOk();

    QLineEdit* m_edit = nullptr;
    uint32_t m_length = 0xFFFFFFFFu;
};

}  // namespace morvik
