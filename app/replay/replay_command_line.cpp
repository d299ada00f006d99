/*
 * Opens recordings through the application's replay template and afterwards shows them whole, as
 * two separate steps. The list of frames answered by the first is what the second works on.
 */
#include "replay_command_line.h"

#include <QCoreApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "ai_replay_frm.h"
#include "display/scope_ids.h"
#include "shell/doc_template.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"

namespace morvik {

// The template answers a document, so its frame is found by comparing documents among the
// subwindows. A refused path adds no entry, so the list can be shorter than the paths.
QList<CAIReplayFrm*> OpenRecordings(CMorvikApp& app, const QStringList& paths) {
    QList<CAIReplayFrm*> opened;
    if (app.replayTemplate == nullptr || app.GetMainFrame() == nullptr) return opened;
    for (const QString& path : paths) {
        CDocument* doc = app.replayTemplate->OpenDocumentFile(path);
        if (doc == nullptr) continue;
        for (QMdiSubWindow* w : app.GetMainFrame()->MdiArea()->subWindowList()) {
            auto* frame = qobject_cast<CAIReplayFrm*>(w);
            if (frame != nullptr && frame->View()->GetDocument() == doc) opened << frame;
        }
    }
    // The posted first loads run before anything else looks at the windows.
    QCoreApplication::processEvents();
    return opened;
}

// The wait comes before the fit command and applies per window: three windows at 2000 ms may take
// 6000 ms.
void ShowRecordingsWhole(const QList<CAIReplayFrm*>& windows, int timeoutMs) {
    for (CAIReplayFrm* frame : windows) {
        QPointer<CAIReplayFrm> alive(frame);
        if (alive.isNull() || !frame->View()->IsShowingFile()) continue;
        frame->View()->WaitForSummary(timeoutMs);
        frame->View()->OnCommand(ID_SCOPE_FIT_ALL);
    }
}

}  // namespace morvik
