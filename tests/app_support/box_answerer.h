// Answers the message boxes a widget under test opens: each box's text is
// recorded and the box is closed with the next planned button (OK when no
// plan is left). Works while a box runs its own modal loop.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

class BoxAnswerer : public QObject {
public:
    BoxAnswerer() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }
    // The button to press on the next box that appears.
    void Plan(QMessageBox::StandardButton button) { m_plan.append(button); }
    const QStringList& Texts() const { return m_texts; }
    void Clear() { m_texts.clear(); }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        m_texts.append(box->text());
        const QMessageBox::StandardButton which = m_plan.isEmpty() ? QMessageBox::Ok : m_plan.takeFirst();
        QAbstractButton* button = box->button(which);
        if (button != nullptr) {
            button->click();
        } else {
            box->reject();
        }
    }

    QTimer m_timer;
    QList<QMessageBox::StandardButton> m_plan;
    QStringList m_texts;
};
