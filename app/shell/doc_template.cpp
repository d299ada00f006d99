/*
 * Ties documents, views and child frames together and governs how long each lives.
 * OpenDocumentFile creates the document, lets it load, builds the frame and then updates the
 * views. The frame takes the document as a QObject child, so closing the frame destroys views and
 * document with it. Raw pointers link documents with views and templates, and each destructor
 * clears or removes those that refer to its object.
 */
#include "shell/doc_template.h"

#include <QMdiArea>

#include "shell/main_frame.h"
#include "shell/morvik_app.h"

namespace morvik {

CView::~CView() {
    if (m_pDocument != nullptr) m_pDocument->m_views.removeAll(this);
}

void CView::SetDocument(CDocument* document) {
    if (m_pDocument != nullptr) m_pDocument->m_views.removeAll(this);
    m_pDocument = document;
    if (document != nullptr) document->m_views.append(this);
}

CDocument::CDocument() = default;

CDocument::~CDocument() {
    // Written directly, since SetDocument would change m_views while this loop walks it.
    for (CView* view : m_views) view->m_pDocument = nullptr;
    if (m_pDocTemplate != nullptr) m_pDocTemplate->m_documents.removeAll(this);
}

bool CDocument::OnOpenDocument(const QString& pathName) {
    m_strPathName = pathName;
    return true;
}

void CDocument::SetTitle(const QString& title) {
    m_strTitle = title;
    emit titleChanged(title);
}

CMorvikApp* CDocument::GetApp() const {
    return m_pDocTemplate != nullptr ? m_pDocTemplate->GetApp() : nullptr;
}

CMDIChildWndEx::CMDIChildWndEx(CDocument* document) : m_pDocument(document) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(document->GetTitle());
    connect(document, &CDocument::titleChanged, this, &QWidget::setWindowTitle);
    // The document lives as long as its one frame.
    document->setParent(this);
}

CMDIChildWndEx::~CMDIChildWndEx() {
    // Views go first: their destroy handling still reaches the document.
    delete widget();
}

void CMDIChildWndEx::InitialUpdateFrame() {
    // A copy, so the loop holds even if an update adds or removes a view.
    const QList<CView*> views = m_pDocument->GetViews();
    for (CView* view : views) view->OnInitialUpdate();
}

CMultiDocTemplate::CMultiDocTemplate(int resourceId, DocumentFactory makeDocument, FrameFactory makeFrame)
    : m_nIDResource(resourceId), m_makeDocument(std::move(makeDocument)),
      m_makeFrame(std::move(makeFrame)) {}

CMultiDocTemplate::~CMultiDocTemplate() {
    for (CDocument* doc : m_documents) doc->m_pDocTemplate = nullptr;
}

CDocument* CMultiDocTemplate::OpenDocumentFile(const QString& pathName) {
    if (m_pApp == nullptr || m_pApp->GetMainFrame() == nullptr) return nullptr;
    CDocument* doc = m_makeDocument();
    if (doc == nullptr) return nullptr;
    // Set before the document opens, so GetApp already works inside OnNewDocument and
    // OnOpenDocument.
    doc->m_pDocTemplate = this;
    m_documents.append(doc);
    const bool ok = pathName.isEmpty() ? doc->OnNewDocument() : doc->OnOpenDocument(pathName);
    if (!ok) {
        // The destructor also takes the document out of m_documents, so a refused file leaves no
        // entry.
        delete doc;
        return nullptr;
    }
    CMDIChildWndEx* frame = m_makeFrame(doc);
    if (frame == nullptr) {
        delete doc;
        return nullptr;
    }
    m_pApp->GetMainFrame()->MdiArea()->addSubWindow(frame);
    frame->InitialUpdateFrame();
    frame->show();
    return doc;
}

}  // namespace morvik
