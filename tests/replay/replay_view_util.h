// Opening replay windows in tests and answering the boxes and dialogs they
// show.
#pragma once

#include <functional>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "ai_replay_frm.h"
#include "read_only_edit.h"

using namespace morvik;

namespace replaytest {

// Closes every message box that comes up with its OK button and keeps its
// text; hands other modal dialogs to a handler (or rejects them).
class ModalWatcher : public QObject {
public:
    ModalWatcher() {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }
    QStringList texts;
    // Returns true when it closed the dialog.
    std::function<bool(QWidget*)> onDialog;

private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr) return;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            texts << box->text();
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
            else box->reject();
            return;
        }
        if (auto* dlg = qobject_cast<QDialog*>(w)) {
            if (!onDialog || !onDialog(dlg)) dlg->reject();
        }
    }
    QTimer m_timer;
};

// One replay window opened the way the template opens it: the document's
// checks, then its frame and the view's initial update.
struct ReplayWindow {
    QPointer<CAIReplayFrm> frame;
    CAIReplayFormView* view = nullptr;
    bool opened() const { return !frame.isNull(); }
    template <class T>
    T* Find(int id) const {
        return view->findChild<T*>(QString::number(id));
    }
    // The text of a numbered edit of the form.
    QString Text(int id) const {
        if (auto* e = Find<CReadOnlyEdit>(id)) return e->text();
        if (auto* p = Find<QPlainTextEdit>(id)) return p->toPlainText();
        return QStringLiteral("<no control %1>").arg(id);
    }
};

inline ReplayWindow OpenReplay(const QString& path, QSize size = QSize(900, 620)) {
    ReplayWindow w;
    auto* doc = new CAIReplayDoc();
    if (!doc->OnOpenDocument(path)) {
        delete doc;
        return w;
    }
    w.frame = new CAIReplayFrm(doc);
    w.view = w.frame->View();
    w.frame->resize(size);
    w.frame->InitialUpdateFrame();
    w.frame->show();
    // Let the posted first load (and any posted close) run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return w;
}

}  // namespace replaytest
