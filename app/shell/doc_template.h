// The document / frame / view triple of the window framework, reduced to what
// Morvik uses: a template makes a document, its child frame (an MDI
// sub-window) and the views inside, and runs the views' initial update.
#pragma once

#include <functional>

#include <QList>
#include <QMdiSubWindow>
#include <QObject>
#include <QString>

namespace morvik {

class CMorvikApp;
class CMultiDocTemplate;
class CDocument;

// Mixin of every view: the document it shows and its initial update.
class CView {
public:
    virtual ~CView();
    virtual void OnInitialUpdate() {}
    CDocument* GetDocument() const { return m_pDocument; }
    void SetDocument(CDocument* document);  // also registers the view with it

private:
    friend class CDocument;
    CDocument* m_pDocument = nullptr;
};

class CDocument : public QObject {
    Q_OBJECT
public:
    CDocument();
    ~CDocument() override;

    virtual bool OnNewDocument() { return true; }
    virtual bool OnOpenDocument(const QString& pathName);

    const QString& GetTitle() const { return m_strTitle; }
    void SetTitle(const QString& title);
    const QString& GetPathName() const { return m_strPathName; }
    CMultiDocTemplate* GetDocTemplate() const { return m_pDocTemplate; }
    CMorvikApp* GetApp() const;
    const QList<CView*>& GetViews() const { return m_views; }
    CView* GetFirstView() const { return m_views.isEmpty() ? nullptr : m_views.first(); }

signals:
    void titleChanged(const QString& title);

private:
    friend class CMultiDocTemplate;
    friend class CView;
    QString m_strTitle;
    QString m_strPathName;
    CMultiDocTemplate* m_pDocTemplate = nullptr;
    QList<CView*> m_views;
};

// The child frame: an MDI sub-window that shows its document's title and
// deletes itself (and its views) when closed.
class CMDIChildWndEx : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit CMDIChildWndEx(CDocument* document);
    ~CMDIChildWndEx() override;
    CDocument* GetActiveDocument() const { return m_pDocument; }
    // Runs the initial update of every view of the document.
    virtual void InitialUpdateFrame();

private:
    CDocument* m_pDocument;
};

// A child frame that holds one form view of `document`: the frame of a
// window made of a single form (the DIO and AO panels).
template <class Frame, class View>
Frame* CreateFormFrame(CDocument* document) {
    auto* frame = new Frame(document);
    auto* view = new View;
    view->SetDocument(document);
    frame->setWidget(view);
    return frame;
}

class CMultiDocTemplate {
public:
    using DocumentFactory = std::function<CDocument*()>;
    // Builds the child frame with its views for a new document.
    using FrameFactory = std::function<CMDIChildWndEx*(CDocument*)>;

    CMultiDocTemplate(int resourceId, DocumentFactory makeDocument, FrameFactory makeFrame);
    ~CMultiDocTemplate();

    int GetResourceId() const { return m_nIDResource; }
    CMorvikApp* GetApp() const { return m_pApp; }
    const QList<CDocument*>& GetDocuments() const { return m_documents; }

    // Opens a document: a new empty one for an empty path, else the file.
    // Returns null when the document refuses the file or no main frame exists.
    CDocument* OpenDocumentFile(const QString& pathName);

private:
    friend class CMorvikApp;
    friend class CDocument;
    int m_nIDResource;
    DocumentFactory m_makeDocument;
    FrameFactory m_makeFrame;
    CMorvikApp* m_pApp = nullptr;
    QList<CDocument*> m_documents;
};

}  // namespace morvik
