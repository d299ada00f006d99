// The AI window's document: it holds no data; the display view titles it.
#pragma once

#include "shell/doc_template.h"

namespace morvik {

class CAIDoc : public CDocument {
    Q_OBJECT
public:
    CAIDoc() = default;
};

class CMultiDocTemplate;
// The AI template (resource 130): CAIDoc, CAIFrame, CAIDigitWaveView.
CMultiDocTemplate* CreateAITemplate();

}  // namespace morvik
