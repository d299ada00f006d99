/*
 * Builds the template that pairs each new AI document with a child frame of its own.
 */
#include "ai/ai_doc.h"

#include "ai/ai_frame.h"
#include "res/resource.h"

namespace morvik {

CMultiDocTemplate* CreateAITemplate() {
    return new CMultiDocTemplate(
        IDR_MorvikTYPE, [] { return new CAIDoc; },
        [](CDocument* doc) -> CMDIChildWndEx* { return new CAIFrame(doc); });
}

}  // namespace morvik
