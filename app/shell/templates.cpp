#include "shell/templates.h"

#include "ai/ai_doc.h"
#include "panels/ao_panel.h"
#include "panels/dio_panel.h"
#include "replay/ai_replay_frm.h"
#include "res/resource.h"
#include "shell/doc_template.h"
#include "shell/morvik_app.h"

namespace morvik {

bool CreateMorvikTemplates(CMorvikApp& app) {
    // aiTemplate (resource 130: CAIDoc, CAIFrame, CAIDigitWaveView);
    // start-up opens it after the two panels, so it is the active window.
    app.SetDocTemplate(app.aiTemplate, CreateAITemplate());

    app.SetDocTemplate(app.dioTemplate, new CMultiDocTemplate(
                                            IDR_DIOTYPE, [] { return new CDIODoc; },
                                            [](CDocument* doc) { return CDIOFrame::Create(doc); }));

    // replayTemplate (resource 130: CAIReplayDoc, CAIReplayFrm,
    // CAIReplayFormView); the AI window's "回放" opens files through it.
    app.SetDocTemplate(app.replayTemplate, CreateReplayTemplate());

    app.SetDocTemplate(app.aoTemplate, new CMultiDocTemplate(
                                           IDR_AOTYPE, [] { return new CAODoc; },
                                           [](CDocument* doc) { return CAOFrame::Create(doc); }));
    return true;
}

}  // namespace morvik
