// The application object: the instance slot, the card of this copy, the
// settings record, the per-slot profile and the document templates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "ai/acquisition_settings.h"
#include "dq4410.h"
#include "shell/main_frame.h"
#include "shell/named_object.h"
#include "userinc/handle.h"

class QSettings;

namespace morvik {

class CMainFrame;
class CMultiDocTemplate;

inline constexpr int kInstanceSlots = 32;

class CMorvikApp : public QObject {
    Q_OBJECT
public:
    CMorvikApp();
    ~CMorvikApp() override;

    // Creates the document templates (start-up step 8) through
    // SetDocTemplate and returns false when one cannot be made.
    using TemplateFactory = std::function<bool(CMorvikApp&)>;
    void SetTemplateFactory(TemplateFactory factory) { m_templateFactory = std::move(factory); }

    // The start-up sequence. False: the program ends (call ExitInstance).
    // The driver library must be loaded (LoadDQ4410Library) before.
    bool InitInstance();
    // Shutdown: windows closed, settings written, slot released, card closed.
    int ExitInstance();

    // ---- state read by every window -------------------------------------
    AcquisitionSettings settings;
    uint32_t physicalId = 0;
    int32_t instanceIndex = kInstanceSlots;
    HANDLE deviceHandle = DQ4410_INVALID_HANDLE;
    CNamedObject instanceMutex;
    CMultiDocTemplate* aiTemplate = nullptr;
    CMultiDocTemplate* dioTemplate = nullptr;
    CMultiDocTemplate* replayTemplate = nullptr;
    CMultiDocTemplate* aoTemplate = nullptr;
    int32_t appLook = 214;
    bool hiColorIcons = true;

    bool HasDevice() const { return dq4410::isValidHandle(deviceHandle); }

    // A card call answered that the card failed (-20015). After an unplug a
    // handle is dead for good, so the card is opened again before the next
    // start. Callable from any thread.
    void NoteCardFailure(int32_t code);
    // Window thread. When a card this copy opened has failed since it was
    // (re)opened: closes the handle and opens the card with the same index
    // again, keeping it only when it reports the same physical ID. False
    // when no such card is there now (the handle is then -1 until a later
    // call finds it). True, with nothing done, when no card call failed or
    // while a CCardHold exists (a run must not lose its handle).
    bool ReopenCardIfFailed();
    // How often the card was opened again (a new handle may have the old
    // handle's value).
    int CardReopenings() const { return m_nReopenings; }
    // A card was opened at start-up (its panels are enabled).
    bool HadCard() const { return m_bHadCard; }
    CMainFrame* GetMainFrame() const { return m_pMainFrame; }
    // "DQ4410-Log:n": the instance object's name and the profile key.
    QString InstanceName() const;
    // Takes ownership; `slot` is one of the four template fields.
    void SetDocTemplate(CMultiDocTemplate*& slot, CMultiDocTemplate* docTemplate);

    // ---- the per-slot profile (INI file under $XDG_CONFIG_HOME) ---------
    // Profile file of a registry key, e.g. ~/.config/Morvik/DQ4410-Log:0.ini.
    static QString ProfilePath(const QString& registryKey);
    QSettings* Profile() const { return m_profile.get(); }
    int GetProfileInt(const QString& section, const QString& entry, int defaultValue) const;
    void WriteProfileInt(const QString& section, const QString& entry, int value);
    QString GetProfileString(const QString& section, const QString& entry,
                             const QString& defaultValue) const;
    void WriteProfileString(const QString& section, const QString& entry, const QString& value);
    // The workspace section holds the look and the frame's own state.
    static QString WorkspaceSection() { return QStringLiteral("Workspace"); }

private:
    void SetRegistryKey(const QString& key);

    TemplateFactory m_templateFactory;
    std::unique_ptr<QSettings> m_profile;
    QPointer<CMainFrame> m_pMainFrame;
    std::vector<std::unique_ptr<CMultiDocTemplate>> m_templates;
    bool m_bSettingsLoaded = false;
    bool m_bExited = false;
    bool m_bServing = false;
    bool m_bHadCard = false;
    int m_nReopenings = 0;                   // a card was opened at start-up
    std::atomic<bool> m_bCardFailed{false};  // NoteCardFailure since the last open
};

// Held (on any thread) while work needs the card's handle to stay as it is,
// such as a running acquisition: the card is not opened again meanwhile.
class CCardHold {
public:
    CCardHold();
    ~CCardHold();
    CCardHold(const CCardHold&) = delete;
    CCardHold& operator=(const CCardHold&) = delete;
    static int Count();
};

// The application object most recently constructed (normally the only one).
CMorvikApp* AfxGetApp();

// Checks a library result: 0 and above is success (false); a negative code
// shows the library's own text in a message box and returns true. On the
// window thread the box is shown at once and the call returns when it is
// closed. From any other thread the text is queued for the window thread
// and the call returns at once, so a worker never waits on the window thread
// (which may itself be waiting for the worker, as a stop does). While no
// application object serves (before start-up, after shutdown began) the
// text goes to standard error instead. Either way each text is reported once.
bool CheckLibraryResult(int32_t code);

// Loads Qt's Chinese translations into the application (once), so that
// standard buttons and dialogs speak the program's language. False when
// they are not installed (the program goes on in Qt's English).
bool InstallQtTranslations();

// Texts queued by workers and not shown yet go to standard error (at exit).
void FlushLibraryReports();

// The library's text of a status code, converted from GBK.
QString LibraryErrorText(int32_t code);

}  // namespace morvik
