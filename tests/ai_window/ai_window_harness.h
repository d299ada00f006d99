// A Morvik application object with only the AI window, against a private
// simulated card, and a watcher that answers modal boxes and file dialogs.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QCheckBox>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "ai/ai_digit_wave_view.h"
#include "file_dialog_answer.h"
#include "ai/ai_doc.h"
#include "ai/ai_frame.h"
#include "ai/ai_info_view.h"
#include "ai/ai_setup_form_view.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"
#include "sim_fixture.h"

namespace aiwin_test {

using namespace morvik;

// Closes every message box that appears (recording its text) and answers the
// save / open file dialogs with the path it was given.
class ModalWatcher : public QObject {
public:
    ModalWatcher() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    QStringList messages;
    QString nextFile;  // empty: file dialogs are cancelled
    // Leaves every box and dialog to the test from now on.
    void Stop() { m_timer.stop(); }
    int fileDialogs = 0;

private:
    void Poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                messages << box->text();
                box->done(QMessageBox::Ok);
            } else if (auto* dlg = qobject_cast<QFileDialog*>(w)) {
                ++fileDialogs;
                if (nextFile.isEmpty()) {
                    dlg->reject();
                } else {
                    AnswerFileDialog(dlg, nextFile);
                }
            }
        }
    }
    QTimer m_timer;
};

inline bool LoadLibraryOnce() {
    static bool loaded = [] {
        QString error;
        const bool ok = LoadDQ4410Library(&error);
        if (!ok) qWarning("%s", qPrintable(error));
        return ok;
    }();
    return loaded;
}

// Waits, running events, until cond() holds or the time is up.
template <class Cond>
bool WaitUntil(Cond cond, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return cond();
        QTest::qWait(20);
    }
    return true;
}

class Harness {
public:
    // cards: simulated cards; profile: values written to slot 0's key first.
    explicit Harness(unsigned cards, const QList<QPair<QString, QVariant>>& profile = {}) {
        sim = std::make_unique<dq4410::test::SimProcess>(cards);
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        if (!profile.isEmpty()) {
            QSettings s(CMorvikApp::ProfilePath(QStringLiteral("DQ4410-Log:0")), QSettings::IniFormat);
            for (const auto& kv : profile) s.setValue(kv.first, kv.second);
        }
        app = std::make_unique<CMorvikApp>();
        app->SetTemplateFactory([](CMorvikApp& a) {
            a.SetDocTemplate(a.aiTemplate, CreateAITemplate());
            return true;
        });
        started = app->InitInstance();
        if (started && app->GetMainFrame()) {
            for (QMdiSubWindow* w : app->GetMainFrame()->MdiArea()->subWindowList())
                if (auto* f = qobject_cast<CAIFrame*>(w)) frame = f;
        }
    }
    ~Harness() {
        Exit();
        sim.reset();
    }
    void Exit() {
        if (app) app->ExitInstance();
        frame = nullptr;
        app.reset();
    }

    // dq4410-simctl set 0 key=value...
    template <class... Args>
    std::string Set(const Args&... args) {
        return sim->simctl("set", "0", args...);
    }

    QPushButton* Button(int id) const {
        return frame->SetupView()->findChild<QPushButton*>(QString::number(id));
    }
    QCheckBox* SaveBox() const {
        return frame->SetupView()->findChild<QCheckBox*>(QString::number(IDC_AI_SAVE));
    }
    bool Idle() const {
        return Button(IDC_AI_START)->isEnabled() && !Button(IDC_AI_STOP)->isEnabled() &&
               Button(IDC_AI_PARAMS)->isEnabled() && Button(IDC_AI_REPLAY)->isEnabled() &&
               SaveBox()->isEnabled();
    }
    bool Running() const {
        return !Button(IDC_AI_START)->isEnabled() && Button(IDC_AI_STOP)->isEnabled() &&
               !Button(IDC_AI_PARAMS)->isEnabled() && !Button(IDC_AI_REPLAY)->isEnabled() &&
               !SaveBox()->isEnabled();
    }
    bool NoThreads() const { return !frame->HasAcquisitionThread() && !frame->HasDisplayThread(); }
    bool CardRunning() { return sim->stateValue(0, "running") == "true"; }

    ModalWatcher watcher;
    QTemporaryDir config;
    std::unique_ptr<dq4410::test::SimProcess> sim;
    std::unique_ptr<CMorvikApp> app;
    CAIFrame* frame = nullptr;
    bool started = false;
};

}  // namespace aiwin_test
