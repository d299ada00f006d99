#include "shell/morvik_app.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>

#include "res/message_box.h"
#include "res/resource_strings.h"
#include "shell/doc_template.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"

namespace morvik {

namespace {

CMorvikApp* g_pApp = nullptr;

// Application objects between start-up and shutdown. While none is, the
// window thread no longer runs its event loop, so a worker's message box
// would never be shown and its caller would wait for ever.
std::atomic<int> g_nServingApps{0};

QString SlotName(int slot) {
    return QStringLiteral("%1-Log:%2").arg(QLatin1String(kProductWord)).arg(slot);
}

}  // namespace

CMorvikApp* AfxGetApp() { return g_pApp; }

CMorvikApp::CMorvikApp() { g_pApp = this; }

CMorvikApp::~CMorvikApp() {
    ExitInstance();
    if (g_pApp == this) g_pApp = nullptr;
}

QString CMorvikApp::InstanceName() const { return SlotName(instanceIndex); }

bool InstallQtTranslations() {
    static bool installed = false;
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    if (installed) return true;
    // Qt's own texts (standard buttons, file dialogs, their questions) in
    // Chinese like the rest of the program: Debian's qt6-translations-l10n.
    static QTranslator translator;
    installed = translator.load(QStringLiteral("qtbase_zh_CN"),
                                QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                QCoreApplication::installTranslator(&translator);
    if (!installed) std::fprintf(stderr, "Morvik: Qt's Chinese translations (qtbase_zh_CN.qm) not found\n");
    return installed;
}

bool CMorvikApp::InitInstance() {
    InstallQtTranslations();
    if (!m_bServing) {
        m_bServing = true;
        ++g_nServingApps;
    }
    // 1. The first free instance slot.
    int slot = 0;
    for (; slot < kInstanceSlots; ++slot) {
        bool alreadyExisted = false;
        instanceMutex.Create(SlotName(slot), &alreadyExisted);
        if (!alreadyExisted) break;  // held, or not makeable: either way this slot
    }

    // 2. The card with the same index.
    instanceIndex = slot;
    deviceHandle = DQ4410_INVALID_HANDLE;
    Lib().DeviceOpen(static_cast<unsigned>(instanceIndex), &deviceHandle);

    // 3. Only slot 0 goes on without a card.
    if (!HasDevice()) {
        deviceHandle = DQ4410_INVALID_HANDLE;
        AfxMessageBox(QStringLiteral("没有找到可以管理的%1设备").arg(QLatin1String(kProductWord)),
                      QMessageBox::Ok, QMessageBox::Warning);
        if (instanceIndex != 0) return false;
    } else {
        Lib().GetDevicePhyID(deviceHandle, &physicalId);
        m_bHadCard = true;
    }

    // 6., 7. The profile of this slot and the AI settings in it.
    SetRegistryKey(InstanceName());
    LoadAcquisitionSettings(settings, *m_profile);
    m_bSettingsLoaded = true;

    // 8. The document templates, in the order ai, dio, replay, ao.
    if (!m_templateFactory || !m_templateFactory(*this)) return false;

    // 9. The main frame.
    auto* frame = new CMainFrame(*this);
    if (!frame->LoadFrame()) {
        delete frame;
        return false;
    }
    m_pMainFrame = frame;
    SetMessageBoxMainWindow(frame);

    // 10. The title: the slot's name and the card's physical ID (0 without
    // a card: the call fails and leaves the local id as it was).
    unsigned id = 0;
    Lib().GetDevicePhyID(deviceHandle, &id);
    frame->SetTitle(QStringLiteral("%1-Phy:%2").arg(InstanceName()).arg(static_cast<int>(id)));

    // 12. DIO, AO and AI in this order, so the AI window opens last and is
    // active. Replay opens nothing at start.
    for (CMultiDocTemplate* docTemplate : {dioTemplate, aoTemplate, aiTemplate}) {
        if (docTemplate != nullptr) docTemplate->OpenDocumentFile(QString());
    }

    // 13.
    frame->showMaximized();
    return true;
}

int CMorvikApp::ExitInstance() {
    if (m_bExited) return 0;
    m_bExited = true;
    if (m_bServing) {
        m_bServing = false;
        --g_nServingApps;
    }
    // The windows go first: an AI window stops its acquisition and the AO
    // panel writes its values while the card and the profile still exist.
    if (m_pMainFrame) {
        m_pMainFrame->DestroyAllWindows();
        delete m_pMainFrame.data();
    }
    // Settings are written back only when they were read from this slot's
    // key, so a copy that ends early leaves the stored values alone.
    if (m_bSettingsLoaded && m_profile) {
        SaveAcquisitionSettings(settings, *m_profile);
        m_profile->sync();
    }
    instanceMutex.Close();
    if (deviceHandle != DQ4410_INVALID_HANDLE) {
        Lib().DeviceClose(deviceHandle);
        deviceHandle = DQ4410_INVALID_HANDLE;
    }
    aiTemplate = dioTemplate = replayTemplate = aoTemplate = nullptr;
    m_templates.clear();
    FlushLibraryReports();
    return 0;
}

void CMorvikApp::NoteCardFailure(int32_t code) {
    if (code == DQ4410_ERR_DEVICE) m_bCardFailed = true;
}

namespace {
std::atomic<int> g_nCardHolds{0};
}  // namespace

CCardHold::CCardHold() { ++g_nCardHolds; }
CCardHold::~CCardHold() { --g_nCardHolds; }
int CCardHold::Count() { return g_nCardHolds.load(); }

bool CMorvikApp::ReopenCardIfFailed() {
    if (!m_bHadCard || !m_bCardFailed.load() || CCardHold::Count() > 0) return true;
    m_bCardFailed = false;
    // The panels take the handle anew for each call; a call still under way
    // on the old one is ended by the close and fails once.
    if (HasDevice()) Lib().DeviceClose(deviceHandle);
    deviceHandle = DQ4410_INVALID_HANDLE;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (Lib().DeviceOpen(static_cast<unsigned>(instanceIndex), &h) < 0 || !dq4410::isValidHandle(h)) {
        m_bCardFailed = true;  // try again at the next start
        return false;
    }
    unsigned id = physicalId;
    Lib().GetDevicePhyID(h, &id);
    if (id != physicalId) {
        // Another card took the index: this copy does not drive it.
        Lib().DeviceClose(h);
        m_bCardFailed = true;
        return false;
    }
    deviceHandle = h;
    ++m_nReopenings;
    return true;
}

void CMorvikApp::SetDocTemplate(CMultiDocTemplate*& slot, CMultiDocTemplate* docTemplate) {
    docTemplate->m_pApp = this;
    m_templates.emplace_back(docTemplate);
    slot = docTemplate;
}

QString CMorvikApp::ProfilePath(const QString& registryKey) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Morvik/") + registryKey + QStringLiteral(".ini");
}

void CMorvikApp::SetRegistryKey(const QString& key) {
    m_profile = std::make_unique<QSettings>(ProfilePath(key), QSettings::IniFormat);
}

int CMorvikApp::GetProfileInt(const QString& section, const QString& entry, int defaultValue) const {
    if (!m_profile) return defaultValue;
    bool ok = false;
    const int value = m_profile->value(section + QLatin1Char('/') + entry, defaultValue).toInt(&ok);
    return ok ? value : defaultValue;
}

void CMorvikApp::WriteProfileInt(const QString& section, const QString& entry, int value) {
    if (m_profile) m_profile->setValue(section + QLatin1Char('/') + entry, value);
}

QString CMorvikApp::GetProfileString(const QString& section, const QString& entry,
                                     const QString& defaultValue) const {
    if (!m_profile) return defaultValue;
    return m_profile->value(section + QLatin1Char('/') + entry, defaultValue).toString();
}

void CMorvikApp::WriteProfileString(const QString& section, const QString& entry, const QString& value) {
    if (m_profile) m_profile->setValue(section + QLatin1Char('/') + entry, value);
}

QString LibraryErrorText(int32_t code) {
    char buffer[128];
    std::memset(buffer, 0, sizeof buffer);
    if (Lib().GetErrorString != nullptr) Lib().GetErrorString(code, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    const QByteArray bytes(buffer, static_cast<qsizetype>(std::strlen(buffer)));
    QStringDecoder gbk("GBK");
    if (gbk.isValid()) return gbk.decode(bytes);
    return QString::fromLocal8Bit(bytes);
}

namespace {

// Library texts reported by worker threads and not yet shown. The window
// thread shows them one after the other; what is left when the program
// stops serving goes to standard error, so each reaches the user once.
std::mutex g_reportMutex;
std::deque<QString> g_pendingReports;

void PrintReport(const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

void ShowLibraryText(const QString& text) { AfxMessageBox(text, QMessageBox::Ok, QMessageBox::Warning); }

// Window thread: shows every report queued so far.
void ShowPendingReports() {
    for (;;) {
        QString text;
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            if (g_pendingReports.empty()) return;
            text = g_pendingReports.front();
            g_pendingReports.pop_front();
        }
        if (g_nServingApps.load() > 0) {
            ShowLibraryText(text);
        } else {
            PrintReport(text);
        }
    }
}

}  // namespace

void FlushLibraryReports() {
    std::deque<QString> left;
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        left.swap(g_pendingReports);
    }
    for (const QString& text : left) PrintReport(text);
}

bool CheckLibraryResult(int32_t code) {
    if (code >= 0) return false;
    if (CMorvikApp* app = AfxGetApp()) app->NoteCardFailure(code);
    const QString text = LibraryErrorText(code);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || g_nServingApps.load() == 0) {
        // No event loop serves boxes any more (or yet).
        PrintReport(text);
        return true;
    }
    if (QThread::currentThread() == app->thread()) {
        ShowLibraryText(text);
        return true;
    }
    // A worker never waits for the window thread: it queues the text and
    // goes on (a window thread that waits for this worker, as a stop does,
    // would otherwise hold both up).
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        g_pendingReports.push_back(text);
    }
    QMetaObject::invokeMethod(
        app, [] { ShowPendingReports(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace morvik
