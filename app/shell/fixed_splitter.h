// A splitter whose bars cannot be moved: its handles take no mouse input and
// show no resize cursor. Pane sizes are set only by code.
#pragma once

#include <QSplitter>
#include <QSplitterHandle>

namespace morvik {

class CFixedSplitter : public QSplitter {
    Q_OBJECT
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override;
};

}  // namespace morvik
