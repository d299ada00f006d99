// The main frame: tabbed MDI area, the menus with their command ids, the
// status bar with its progress pane, the nine look commands and the about box.
#pragma once

#include <QDialog>
#include <QHash>
#include <QMainWindow>

class QAction;
class QActionGroup;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QProgressBar;

namespace morvik {

class CMorvikApp;
class CMultiDocTemplate;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CMorvikApp& app);
    ~CMainFrame() override;

    // Builds menus, MDI area and status bar and applies the stored look.
    bool LoadFrame();
    void SetTitle(const QString& title);
    QString GetTitle() const { return windowTitle(); }
    QMdiArea* MdiArea() const { return m_pMdiArea; }

    // The menu or command action with this command id (null if none).
    QAction* CommandAction(int id) const { return m_commands.value(id); }
    // Resource id of the menu shown now: 128, or 130 / 313 / 316 for the
    // active document's menu.
    int CurrentMenuId() const { return m_nCurrentMenu; }
    QProgressBar* ProgressPane() const { return m_pProgress; }

    // WM_ACQ_PROGRESS: wParam 1 restarts the indicator, 0 advances it.
    void OnAcqProgress(int wParam);
    // Posts WM_ACQ_PROGRESS to this frame; callable from any thread.
    void PostAcqProgress(int wParam);

    // The look commands 210..218 (any other value: the Office 2007 look
    // without a change of colours, and no look item checked).
    void OnApplicationLook(int id);
    void OnAppAbout();

    // "窗口(&W)" entries: activates the window of `docTemplate` (DIO, AO or
    // AI) or, when it was closed, opens it again as start-up does.
    void OnWindowShow(CMultiDocTemplate* docTemplate);

    // Closes and destroys every child window (views' destroy handling runs).
    void DestroyAllWindows();

    // A child window whose own figures fill the status bar while it is
    // active (the replay window) carries this property set to true.
    static constexpr const char* kOwnStatusProperty = "morvikOwnStatus";
    bool ChildShowsOwnStatus() const { return m_bOwnStatus; }
    // A message of the live run (lost samples): shown at once, or kept
    // until a window with its own figures is left.
    void ShowRunMessage(const QString& text);
    // Width the bar leaves its message now, and a text cut to it ("…").
    int StatusMessageRoom() const;
    QString FitStatusMessage(const QString& text) const;

signals:
    // The active child window changed; `own`: it shows its own figures.
    void ChildStatusChanged(QMdiSubWindow* active, bool own);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text);
    void BuildMenus();
    void ShowMenu(int menuId);
    void OnSubWindowActivated(QMdiSubWindow* window);

    CMorvikApp& m_app;
    QMdiArea* m_pMdiArea = nullptr;
    QProgressBar* m_pProgress = nullptr;
    bool m_bOwnStatus = false;  // the active child shows its own figures
    QString m_runMessage;       // the live run's message while hidden
    QString m_runMessageWhole;  // the last one given, before cutting
    QHash<int, QAction*> m_commands;
    QActionGroup* m_pLookGroup = nullptr;
    QMenu* m_menuFile = nullptr;
    QMenu* m_menuView = nullptr;
    QMenu* m_menuHelp = nullptr;
    QAction* m_actWindowAi = nullptr;     // "窗口(&W)" of menu 130
    QAction* m_actWindowOther = nullptr;  // "窗口(&W)" of menus 128, 313 and 316
    QAction* m_actCalibration = nullptr;  // "AI 校准" of menu 130
    int m_nCurrentMenu = 0;
};

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The program icon, drawn once.
QIcon ProgramIcon();

}  // namespace morvik
