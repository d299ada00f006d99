// aiwin_screenshots DIR: runs the AI window against a simulated card with its
// default signals and writes DIR/ai_window_wave.png (live waveform),
// DIR/ai_window_zoomed.png (the live waveform zoomed with the wheel, time
// axis in seconds) and DIR/ai_window_numbers.png (numeric display) of the
// main window; DIR/scope_fft.png and DIR/scope_export_dialog.png, the scope
// panel's spectrum and export dialogs over the last block;
// DIR/scope_fft_dbv.png, the spectrum dialog open beside a run of a 1234 Hz
// sine in dBV with the flat-top window, averaged, its cursor placed;
// DIR/ai_window_trigger.png, the live waveform held still by the edge
// trigger with its dialog; and DIR/save_dialog.png: the "存盘" file dialog
// asking before it replaces a file.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QSpinBox>

#include <QWheelEvent>

#include "ai_window_harness.h"
#include "drawwave.h"
#include "scope_dialogs.h"
#include "scope_panel.h"

using namespace aiwin_test;
using namespace morvik;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: aiwin_screenshots DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!LoadLibraryOnce()) return 1;
    Harness h(1);
    if (!h.frame) return 1;
    CMainFrame* main = h.app->GetMainFrame();
    main->showNormal();
    main->resize(1280, 760);
    h.frame->showMaximized();
    h.app->settings.PerChSample = 2000;
    h.frame->SetupView()->UpdateSummary();
    h.Button(IDC_AI_START)->click();
    const bool shown = WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 3; });
    QTest::qWait(400);
    bool ok = shown && main->grab().save(dir + "/ai_window_wave.png");
    // Three wheel notches in, over the left third of the plot, and the time
    // axis in seconds.
    CScopePanel* panel = h.frame->DisplayView()->Panel();
    CDrawWave* wave = h.frame->DisplayView()->WaveCtrl();
    const DisplayRect& plot = wave->Readouts().plotRect;
    const QPointF at(plot.left + plot.width() / 3.0, plot.top + plot.height() * 0.6);
    QWheelEvent notches(at, wave->mapToGlobal(at), QPoint(), QPoint(0, 360), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
    QApplication::sendEvent(wave, &notches);
    panel->OnCommand(ID_SCOPE_AXIS_SECONDS);
    const int zoomedFrom = h.frame->DisplayView()->BlocksShown();
    WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= zoomedFrom + 2; });
    QTest::qWait(300);
    ok = ok && main->grab().save(dir + "/ai_window_zoomed.png");
    panel->OnCommand(ID_SCOPE_FIT_ALL);
    panel->OnCommand(ID_SCOPE_AXIS_SAMPLES);
    h.frame->DisplayView()->OnCommand(ID_AI_DIGIT_MODE);
    h.frame->DisplayView()->OnCommand(ID_AI_VOLT_MODE);
    WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 6; });
    QTest::qWait(400);
    ok = ok && main->grab().save(dir + "/ai_window_numbers.png");
    h.Button(IDC_AI_STOP)->click();
    // Leave the stored display choices as they were.
    h.frame->DisplayView()->OnCommand(ID_AI_WAVE_MODE);
    h.frame->DisplayView()->OnCommand(ID_AI_HEX_MODE);
    // The spectrum of channel 0 and the export dialog, over the last block.
    {
        CDlgScopeFft fft(panel, main);
        fft.ChannelList()->setCurrentIndex(fft.ChannelList()->count() - 1);
        fft.resize(760, 440);
        fft.show();
        QTest::qWait(200);
        ok = ok && fft.grab().save(dir + "/scope_fft.png");
    }
    {
        CDlgScopeExport exportDialog(panel, main);
        exportDialog.findChild<QLineEdit*>(QString::number(IDC_EXPORT_PATH))
            ->setText(QStringLiteral("/home/user/实验/run-0815.csv"));
        exportDialog.findChild<QRadioButton*>(QString::number(IDC_EXPORT_CURSORS))->setChecked(true);
        exportDialog.show();
        QTest::qWait(200);
        ok = ok && exportDialog.grab().save(dir + "/scope_export_dialog.png");
    }
    // A run of a 1234 Hz sine on CH0 with the spectrum open beside it: dBV,
    // flat-top, 8 spectra averaged, the cursor on the peak.
    h.Set("ai0=sine:1234:4", "ai1=sine:50:2", "ai2=triangle:20:6", "ai3=square:30:3");
    h.Button(IDC_AI_START)->click();
    WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 8; });
    panel->OnCommand(ID_SCOPE_FFT);
    if (CDlgScopeFft* fft = panel->FftDialog()) {
        fft->move(main->geometry().topLeft() + QPoint(300, 200));
        fft->UnitList()->setCurrentIndex(1);
        fft->WindowList()->setCurrentIndex(int(FftWindow::FlatTop));
        fft->Averaging()->setValue(8);
        fft->resize(900, 480);
        const int from = h.frame->DisplayView()->BlocksShown();
        WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= from + 9; });
        fft->Plot()->SetCursorHz(fft->PeakHz());
        fft->Update();
        QTest::qWait(300);
        ok = ok && fft->grab().save(dir + "/scope_fft_dbv.png");
        fft->close();
    } else {
        ok = false;
    }
    // The edge trigger on CH0's 43 Hz sine, rising through 0.5 V at a
    // quarter of the width: the run's picture (the usual 1000 scans of each
    // block) holds still.
    h.Set("ai0=sine:43:6", "ai1=square:43:2", "ai2=triangle:86:3", "ai3=dc:-7");
    panel->ResetView();
    panel->OnCommand(ID_SCOPE_TRIGGER);
    if (CDlgScopeTrigger* trigger = panel->TriggerDialog()) {
        trigger->ChannelList()->setCurrentIndex(trigger->ChannelList()->findData(0u));
        trigger->Level()->setValue(0.5);
        trigger->PreTrigger()->setValue(25);
        trigger->Enabled()->setChecked(true);
        const int from = h.frame->DisplayView()->BlocksShown();
        WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= from + 4; });
        QTest::qWait(300);
        // The main window with the trigger dialog over its lower right.
        QPixmap picture = main->grab();
        {
            QPainter painter(&picture);
            const QPixmap dlg = trigger->grab();
            painter.drawPixmap(picture.width() - dlg.width() - 40, picture.height() - dlg.height() - 60,
                               dlg);
        }
        ok = ok && picture.save(dir + "/ai_window_trigger.png");
        trigger->Enabled()->setChecked(false);
        trigger->close();
    } else {
        ok = false;
    }
    h.Button(IDC_AI_STOP)->click();
    // "存盘" with an existing file chosen: the dialog and its question, as
    // Qt draws them with its Chinese translations.
    h.watcher.Stop();
    const QString existing = h.config.filePath(QStringLiteral("rec16.dat"));
    QFile(existing).open(QIODevice::WriteOnly);
    bool shot = false;
    int boxTicks = 0;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dlg = qobject_cast<QFileDialog*>(modal)) {
            if (shot) {
                dlg->reject();  // the picture is taken: nothing is chosen
                return;
            }
            if (dlg->selectedFiles().value(0) != existing) {
                // As the user does it: into the folder, then the name typed.
                dlg->resize(720, 440);
                dlg->setDirectory(QFileInfo(existing).path());
                if (auto* name = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(QFileInfo(existing).fileName());
                return;  // accepted at a later tick, once the choice shows
            }
            // Asks before replacing; queued, so that this poller runs again
            // while the question is up.
            QTimer::singleShot(0, dlg, [dlg] { static_cast<QDialog*>(dlg)->accept(); });
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (++boxTicks < 3) return;  // let both finish drawing
            // The dialog with its question over it, as one picture.
            QWidget* dlg = box->parentWidget();
            QPixmap picture = dlg != nullptr ? dlg->grab() : box->grab();
            if (dlg != nullptr) {
                QPainter painter(&picture);
                const QPoint at = box->mapToGlobal(QPoint(0, 0)) - dlg->mapToGlobal(QPoint(0, 0));
                painter.drawPixmap(at, box->grab());
            }
            shot = picture.save(dir + "/save_dialog.png");
            box->button(QMessageBox::No)->click();
        }
    });
    poll.start();
    h.SaveBox()->click();
    poll.stop();
    ok = ok && shot;
    std::printf("%s\n", ok ? "written" : "failed");
    return ok ? 0 : 1;
}
