/*
 * Builds and runs the main window: an MDI area showing child windows as tabs, a menu bar that
 * follows the active tab, a status bar and a switchable look. LoadFrame creates the widgets and
 * has to run before the handlers that use them; it builds the menus before it applies the saved
 * look. Activating a tab leads through OnSubWindowActivated to ShowMenu, with the menu number
 * taken from the tab's document template. The same handler sets the run message aside while a tab
 * uses the status bar for itself. Menu commands end in OnApplicationLook, OnWindowShow, OnAppAbout
 * or the window's close.
 */
#include "shell/main_frame.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "res/resource.h"
#include "shell/doc_template.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {

// Position of the activity indicator, shared by every frame of the program.
int g_nProgressPos = 0;

// The four colours a look chooses; MakePalette derives the remaining palette roles from them.
struct LookColours {
    QColor window;
    QColor base;
    QColor highlight;
    QColor text;
};

// A call without a colour group sets the role for all groups, disabled included. The three
// disabled text colours therefore come last; set earlier, they would be overwritten by the plain
// text colour.
QPalette MakePalette(const LookColours& c) {
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::Button, c.window);
    p.setColor(QPalette::Base, c.base);
    // Eight percent brighter than the window colour: a grey of 83 becomes about 90.
    p.setColor(QPalette::AlternateBase, c.window.lighter(108));
    p.setColor(QPalette::Highlight, c.highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::ToolTipBase, c.base);
    p.setColor(QPalette::ToolTipText, c.text);
    // Dark text (lightness below 128) greys out to 128, light text to 140. Black text has
    // lightness 0 and gets 128; the 2007 black look, with text at 235, gets 140.
    const QColor disabled = c.text.lightness() < 128 ? QColor(128, 128, 128) : QColor(140, 140, 140);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    return p;
}

// The style the platform started with stands for the native theme.
QString NativeStyleName() {
    // Initialised on the first call only, so that call must come before any look is installed;
    // later it would record the style of the look instead. The CMainFrame constructor sees to
    // this.
    static const QString name = QApplication::style() ? QApplication::style()->name() : QString();
    return name;
}

// The looks that bring colours of their own, and the style each uses.
struct ColouredLook {
    int id;
    const char* styleName;
    LookColours colours;
};
// ID_VIEW_APPLOOK_WIN_XP is left out on purpose of the lookup: InstallLook gives it the native
// style and that style's own palette.
const ColouredLook kColouredLooks[] = {
    {ID_VIEW_APPLOOK_WIN_2000,
     "Windows",
     {QColor(212, 208, 200), Qt::white, QColor(10, 36, 106), Qt::black}},
    {ID_VIEW_APPLOOK_OFF_XP, "Fusion", {QColor(236, 233, 216), Qt::white, QColor(49, 106, 197), Qt::black}},
    {ID_VIEW_APPLOOK_OFF_2003,
     "Fusion",
     {QColor(196, 218, 250), Qt::white, QColor(251, 200, 79), Qt::black}},
    {ID_VIEW_APPLOOK_VS_2005, "Fusion", {QColor(238, 237, 229), Qt::white, QColor(51, 94, 168), Qt::black}},
    {ID_VIEW_APPLOOK_OFF_2007_BLUE,
     "Fusion",
     {QColor(191, 219, 255), Qt::white, QColor(255, 213, 140), QColor(21, 66, 139)}},
    {ID_VIEW_APPLOOK_OFF_2007_BLACK,
     "Fusion",
     {QColor(83, 83, 83), QColor(60, 60, 60), QColor(255, 196, 90), QColor(235, 235, 235)}},
    {ID_VIEW_APPLOOK_OFF_2007_SILVER,
     "Fusion",
     {QColor(208, 212, 221), Qt::white, QColor(255, 213, 140), QColor(76, 83, 92)}},
    {ID_VIEW_APPLOOK_OFF_2007_AQUA,
     "Fusion",
     {QColor(196, 228, 232), Qt::white, QColor(70, 160, 175), QColor(32, 72, 80)}},
};

// Picks style and palette in one of three ways. A number in the table, such as 214, gives its
// listed style and colours; 212 gives the native style with its standard palette; any other number
// gives Fusion and keeps the present colours. The last case also catches an unknown number read
// from the saved settings.
void InstallLook(int id) {
    QString styleName = QStringLiteral("Fusion");
    QPalette palette;
    bool keepPalette = false;
    const auto look = std::find_if(std::begin(kColouredLooks), std::end(kColouredLooks),
                                   [id](const ColouredLook& l) { return l.id == id; });
    if (look != std::end(kColouredLooks)) {
        styleName = QLatin1String(look->styleName);
        palette = MakePalette(look->colours);
    } else if (id == ID_VIEW_APPLOOK_WIN_XP) {
        styleName = NativeStyleName();
    } else {
        keepPalette = true;  // the Office 2007 look, colours left as they are
    }
    // Read before setStyle, which may reset the application's palette; the keepPalette case needs
    // the colours from before the change.
    const QPalette current = QApplication::palette();
    // Null when no style goes by that name. The running style then stays and only the palette is
    // set.
    QStyle* style = QStyleFactory::create(styleName);
    if (id == ID_VIEW_APPLOOK_WIN_XP) palette = style != nullptr ? style->standardPalette() : QPalette();
    if (style != nullptr) QApplication::setStyle(style);  // the application takes it
    // Comes after setStyle so that the palette chosen here is the one that remains.
    QApplication::setPalette(keepPalette ? current : palette);
}

}  // namespace

// Drawn in code, so no image file is needed, but a QPixmap requires the application object to
// exist first.
QIcon ProgramIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(30, 80, 160));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(1, 1, 30, 30), 5, 5);
    QPainterPath wave;
    wave.moveTo(4, 16);
    // One period is 12 pixels, so x from 4 to 28 covers two waves. The line swings 8 pixels around
    // y = 16: at x = 7 the sine is 1 and y is 8 (the top, since y grows downwards), at x = 13 y is
    // 24.
    for (int x = 4; x <= 28; ++x) wave.lineTo(x, 16 - 8 * std::sin((x - 4) * 3.14159 / 6.0));
    painter.setPen(QPen(QColor(120, 255, 140), 2));
    // Without this the blue brush would still be set and would fill the areas under the wave.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(wave);
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

CMainFrame::CMainFrame(CMorvikApp& app) : m_app(app) {
    setObjectName(QString::number(IDR_MAINFRAME));
    NativeStyleName();  // remember the platform's style before a look replaces it
    // Only recorded here. LoadFrame applies it once the look entries exist to be checked.
    m_app.appLook = m_app.GetProfileInt(CMorvikApp::WorkspaceSection(), QStringLiteral("ApplicationLook"),
                                        ID_VIEW_APPLOOK_DEFAULT);
}

CMainFrame::~CMainFrame() = default;

// Stores the number both as object name and as data; OnApplicationLook compares the data to find
// the entry to check. The frame is the parent, so an action outlives its removal from a menu bar.
// With a null menu the action is only registered, and ShowMenu places it.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text) {
    auto* action = new QAction(text, this);
    action->setObjectName(QString::number(id));
    action->setData(id);
    if (menu != nullptr) menu->addAction(action);
    m_commands.insert(id, action);
    return action;
}

bool CMainFrame::LoadFrame() {
    setWindowIcon(ProgramIcon());

    // Child windows as tabbed documents.
    m_pMdiArea = new QMdiArea(this);
    m_pMdiArea->setObjectName(QStringLiteral("MDIClient"));
    m_pMdiArea->setViewMode(QMdiArea::TabbedView);
    m_pMdiArea->setDocumentMode(true);
    m_pMdiArea->setTabsClosable(true);
    m_pMdiArea->setTabsMovable(true);
    setCentralWidget(m_pMdiArea);
    connect(m_pMdiArea, &QMdiArea::subWindowActivated, this, &CMainFrame::OnSubWindowActivated);

    // Must precede OnApplicationLook below, which walks the look group created in here.
    BuildMenus();

    // Status bar: pane 0 the message pane, pane 1 the progress indicator.
    QStatusBar* bar = statusBar();
    bar->setObjectName(QString::number(AFX_IDW_STATUS_BAR));
    m_pProgress = new QProgressBar(bar);
    m_pProgress->setObjectName(QString::number(ID_INDICATOR_PROGRESS));
    // Matches the wrap at 1000 in OnAcqProgress, whose steps of 50 give values from 0 to 950.
    m_pProgress->setRange(0, 1000);
    m_pProgress->setValue(0);
    m_pProgress->setTextVisible(false);
    m_pProgress->setFixedWidth(150);
    // A permanent widget is not covered by temporary messages. As a visible direct child of the
    // bar it is also subtracted in StatusMessageRoom.
    bar->addPermanentWidget(m_pProgress);

    OnApplicationLook(m_app.appLook);
    return true;
}

// Creates the menus and actions once, with the frame as parent; ShowMenu later only rearranges
// them on the bar.
void CMainFrame::BuildMenus() {
    menuBar()->setObjectName(QString::number(AFX_IDW_MENUBAR));

    m_menuFile = new QMenu(QStringLiteral("文件(&F)"), this);
    connect(AddCommand(m_menuFile, ID_APP_EXIT, QStringLiteral("退出(&X)")), &QAction::triggered, this,
            &QWidget::close);

    m_menuView = new QMenu(QStringLiteral("视图(&V)"), this);
    // Placeholder of the toolbar and docking window list; Morvik has none.
    AddCommand(m_menuView, ID_VIEW_TOOLBAR, QStringLiteral("工具栏和停靠窗口(&T)"))->setEnabled(false);
    QAction* statusBarAction = AddCommand(m_menuView, ID_VIEW_STATUS_BAR, QStringLiteral("状态栏(&S)"));
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    QMenu* looks = m_menuView->addMenu(QStringLiteral("应用程序外观(&A)"));
    m_pLookGroup = new QActionGroup(this);
    // Optional, so that no entry need be checked, as happens when the saved number matches none of
    // them. A click on the checked entry unchecks it, and OnApplicationLook then checks it again.
    m_pLookGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    auto addLook = [this](QMenu* menu, int id, const QString& text) {
        QAction* action = AddCommand(menu, id, text);
        action->setCheckable(true);
        m_pLookGroup->addAction(action);
        // Connected to triggered, not toggled: the setChecked calls in OnApplicationLook emit only
        // toggled and so do not start it again.
        connect(action, &QAction::triggered, this, [this, id] { OnApplicationLook(id); });
    };
    addLook(looks, ID_VIEW_APPLOOK_WIN_2000, QStringLiteral("Windows 2000(&2)"));
    addLook(looks, ID_VIEW_APPLOOK_OFF_XP, QStringLiteral("Office XP(&X)"));
    addLook(looks, ID_VIEW_APPLOOK_WIN_XP, QStringLiteral("Windows XP(&W)"));
    addLook(looks, ID_VIEW_APPLOOK_OFF_2003, QStringLiteral("Office 2003(&3)"));
    addLook(looks, ID_VIEW_APPLOOK_VS_2005, QStringLiteral("Visual Studio.NET 2005(&5)"));
    QMenu* office2007 = looks->addMenu(QStringLiteral("Office 2007(&7)"));
    addLook(office2007, ID_VIEW_APPLOOK_OFF_2007_BLUE, QStringLiteral("蓝色样式(&B)"));
    addLook(office2007, ID_VIEW_APPLOOK_OFF_2007_BLACK, QStringLiteral("黑色样式(&L)"));
    addLook(office2007, ID_VIEW_APPLOOK_OFF_2007_SILVER, QStringLiteral("银色样式(&S)"));
    addLook(office2007, ID_VIEW_APPLOOK_OFF_2007_AQUA, QStringLiteral("水绿色样式(&A)"));

    m_menuHelp = new QMenu(QStringLiteral("帮助(&H)"), this);
    connect(AddCommand(m_menuHelp, ID_APP_ABOUT, QStringLiteral("关于 Morvik(&A)...")), &QAction::triggered,
            this, &CMainFrame::OnAppAbout);

    // "窗口(&W)" of the document menus: one entry per window that start-up
    // opens, so a closed DIO, AO or AI tab can be brought back (the AI window
    // is also the only way into replay). The same entries under both ids.
    auto windowMenu = [this](int id) {
        auto* menu = new QMenu(QStringLiteral("窗口(&W)"), this);
        QAction* action = menu->menuAction();
        action->setObjectName(QString::number(id));
        action->setData(id);
        m_commands.insert(id, action);
        return menu;
    };
    QMenu* windowAi = windowMenu(ID_WINDOW_ITEM_AI);
    QMenu* windowOther = windowMenu(ID_WINDOW_ITEM_OTHER);
    m_actWindowAi = windowAi->menuAction();
    m_actWindowOther = windowOther->menuAction();
    const struct {
        int id;
        const char* text;
        // Names the member of the application, not its present value. The template is looked up at
        // the click, so it may be set after the menus are built.
        CMultiDocTemplate* CMorvikApp::*docTemplate;
    } windows[] = {{ID_WINDOW_DIO, "DIO Ctrl", &CMorvikApp::dioTemplate},
                   {ID_WINDOW_AO, "AO Ctrl", &CMorvikApp::aoTemplate},
                   {ID_WINDOW_AI, "AI Ctrl", &CMorvikApp::aiTemplate}};
    for (const auto& w : windows) {
        QAction* action = AddCommand(windowAi, w.id, QString::fromUtf8(w.text));
        // Both menus share one action, so a click in either reaches the same single connection.
        windowOther->addAction(action);
        // Copied for the lambda, which runs long after the local array is gone.
        const auto member = w.docTemplate;
        connect(action, &QAction::triggered, this, [this, member] { OnWindowShow(m_app.*member); });
    }
    // Served by the AI window when it is active; disabled otherwise.
    m_actCalibration = AddCommand(nullptr, ID_AI_CALIBRATION, QStringLiteral("AI 校准"));
    m_actCalibration->setEnabled(false);

    ShowMenu(IDR_MAINFRAME);
}

// Rebuilds the bar only when the number changes, since activations often stay within one kind of
// window. Clearing the bar removes the actions without deleting them. Number 130 gives file, view,
// window, calibration and help; 128, 313 and 316 give the same without calibration.
void CMainFrame::ShowMenu(int menuId) {
    if (menuId == m_nCurrentMenu) return;
    m_nCurrentMenu = menuId;
    QMenuBar* bar = menuBar();
    bar->clear();
    bar->addMenu(m_menuFile);
    bar->addMenu(m_menuView);
    if (menuId == IDR_MorvikTYPE) {
        bar->addAction(m_actWindowAi);
        bar->addAction(m_actCalibration);
    } else {
        // Also in the frame's own menu (no window left open): without it the
        // closed windows could not be brought back.
        bar->addAction(m_actWindowOther);
    }
    bar->addMenu(m_menuHelp);
}

// Shows the live run's message, or only stores it while the active window uses the bar for itself;
// OnSubWindowActivated brings it out later. The uncut text is kept in either case, so a shortened
// message on the bar can be matched to it.
void CMainFrame::ShowRunMessage(const QString& text) {
    m_runMessageWhole = text;
    if (m_bOwnStatus) m_runMessage = text;
    else statusBar()->showMessage(FitStatusMessage(text));
    statusBar()->setToolTip(text);
}

int CMainFrame::StatusMessageRoom() const {
    // The message is drawn left of the bar's own widgets (the run's line,
    // the progress pane, the size grip), inside the bar's margins.
    const QStatusBar* bar = statusBar();
    int room = bar->width() - 12;
    // Only direct children count, as widgets nested in them take no further room. With a bar 1000
    // wide and a visible 150-wide progress pane, 1000 - 12 - 156 leaves 832.
    for (const QWidget* w : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisible()) room -= w->width() + 6;
    return std::max(0, room);
}

QString CMainFrame::FitStatusMessage(const QString& text) const {
    // A message wider than its room would run under the widgets; the whole
    // text stays in the bar's tool tip (and the gap file). A bar not shown
    // has no room yet to measure.
    if (!statusBar()->isVisible()) return text;
    return statusBar()->fontMetrics().elidedText(text, Qt::ElideRight, StatusMessageRoom());
}

void CMainFrame::OnSubWindowActivated(QMdiSubWindow* window) {
    if (window != nullptr) {
        // A replay window's bar shows its file, not the live run's message;
        // the message comes back with the other windows. The windows' own
        // widgets change first, so the message is measured against them.
        const bool own = window->property(kOwnStatusProperty).toBool();
        const bool was = m_bOwnStatus;
        const QString shown = statusBar()->currentMessage();
        // Computed before the signal below, whose receivers may change the bar's widgets and with
        // them the room; the cut would then no longer equal the text shown.
        const QString fitted = FitStatusMessage(m_runMessageWhole);
        // Set before the signal, so a ShowRunMessage call made by a receiver already follows the
        // new window's rule.
        m_bOwnStatus = own;
        emit ChildStatusChanged(window, own);
        if (own && !was) {
            // The message shown may be cut to its room: keep it whole.
            m_runMessage = shown.isEmpty()                                 ? QString()
                           : shown == fitted || shown == m_runMessageWhole ? m_runMessageWhole
                                                                           : shown;
            statusBar()->clearMessage();
        } else if (!own && was) {
            // Reached only when leaving a window with its own status for one without. Moving
            // between two windows of the same kind leaves the stored message alone.
            if (!m_runMessage.isEmpty()) statusBar()->showMessage(FitStatusMessage(m_runMessage));
            m_runMessage.clear();
        }
    }
    // Stays in force when the last child is gone or the window has no document template. Otherwise
    // the template's number is used, for example 313 for the DIO panel.
    int menuId = IDR_MAINFRAME;
    if (auto* child = qobject_cast<CMDIChildWndEx*>(window)) {
        CDocument* doc = child->GetActiveDocument();
        if (doc != nullptr && doc->GetDocTemplate() != nullptr)
            menuId = doc->GetDocTemplate()->GetResourceId();
    } else if (window == nullptr && !m_pMdiArea->subWindowList().isEmpty()) {
        return;  // the frame lost focus; the active child is unchanged
    }
    ShowMenu(menuId);
}

void CMainFrame::SetTitle(const QString& title) { setWindowTitle(title); }

void CMainFrame::OnAcqProgress(int wParam) {
    // Non-zero restarts the indicator at 50, zero moves it on by 50; from 950 it wraps to 0.
    g_nProgressPos = ((wParam != 0 ? 0 : g_nProgressPos) + 50) % 1000;
    m_pProgress->setValue(g_nProgressPos);
    // Paints at once instead of waiting for the event loop.
    m_pProgress->repaint();
}

// Queues the step for the frame's own thread and returns at once, so a worker thread can report
// progress without touching widgets.
void CMainFrame::PostAcqProgress(int wParam) {
    QMetaObject::invokeMethod(
        this, [this, wParam] { OnAcqProgress(wParam); }, Qt::QueuedConnection);
}

void CMainFrame::OnApplicationLook(int id) {
    // Override cursors stack, so this needs the matching restore at the end; an early return in
    // between would leave the wait cursor on.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_app.appLook = id;
    InstallLook(id);
    for (QAction* action : m_pLookGroup->actions()) action->setChecked(action->data().toInt() == id);
    update();
    repaint();
    m_app.WriteProfileInt(CMorvikApp::WorkspaceSection(), QStringLiteral("ApplicationLook"), id);
    QApplication::restoreOverrideCursor();
}

void CMainFrame::OnAppAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}

// Finds an open window by its document's template, not by title, and brings it forward, so no
// second one is opened. With none open, the empty path asks the template for a new document. A
// null template does nothing.
void CMainFrame::OnWindowShow(CMultiDocTemplate* docTemplate) {
    if (docTemplate == nullptr) return;
    for (QMdiSubWindow* window : m_pMdiArea->subWindowList()) {
        auto* child = qobject_cast<CMDIChildWndEx*>(window);
        CDocument* doc = child != nullptr ? child->GetActiveDocument() : nullptr;
        if (doc != nullptr && doc->GetDocTemplate() == docTemplate) {
            m_pMdiArea->setActiveSubWindow(window);
            return;
        }
    }
    docTemplate->OpenDocumentFile(QString());
}

void CMainFrame::DestroyAllWindows() {
    if (m_pMdiArea == nullptr) return;
    // Deletes the children without asking them, so unlike in closeEvent none can refuse. The list
    // is a copy and stays valid while windows vanish.
    for (QMdiSubWindow* window : m_pMdiArea->subWindowList()) delete window;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    m_pMdiArea->closeAllSubWindows();
    // Any child still listed has refused, and the frame stays open. Children that closed before it
    // are not reopened.
    if (!m_pMdiArea->subWindowList().isEmpty()) {
        event->ignore();  // a child refused to close
        return;
    }
    event->accept();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QString::number(IDD_ABOUTBOX));
    setWindowTitle(QStringLiteral("关于 Morvik"));
    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(32, 32));
    auto* text = new QLabel(QStringLiteral("Morvik，1.0 版"), this);
    text->setObjectName(QStringLiteral("AboutText"));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QString::number(IDOK));
    // Lets Enter press the button.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    row->addWidget(ok, 0, Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
}

}  // namespace morvik
