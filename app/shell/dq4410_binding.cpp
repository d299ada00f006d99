/*
 * Loads the driver library once and fills a table of function pointers that the program reads
 * through Lib(). LoadDQ4410Library picks the path, opens the file, looks up the ordinal resolver
 * and binds the exports into a local table. That table reaches the shared g_api, and g_loaded
 * turns true, only when every bind succeeded; a failed call leaves both as they were and a later
 * call tries again. Until a load succeeds the pointers in Lib() are null.
 */
#include "shell/dq4410_binding.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace morvik {

namespace {

DQ4410Api g_api;
bool g_loaded = false;

// Resolves one ordinal into a typed slot. The cast takes the slot's type on faith, so a wrong
// ordinal still compiles and shows only when called.
template <typename Fn>
bool Bind(void* (*byOrdinal)(unsigned), unsigned ordinal, Fn& slot, QString* error, const QString& path) {
    void* address = byOrdinal(ordinal);
    if (address == nullptr) {
        *error = QStringLiteral("驱动库 %1 缺少序号为 %2 的导出函数。").arg(path).arg(ordinal);
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

QString DQ4410LibraryPath() {
    const QByteArray fromEnv = qgetenv(kLibraryVariable);
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    const QDir here(QCoreApplication::applicationDirPath());
    const QString beside = here.filePath(QStringLiteral("libDQ4410_64.so"));
    // An installed Morvik sits in bin/, the library in the prefix's library folder.
    const QString installed = QDir::cleanPath(here.filePath(QStringLiteral(DQ4410_INSTALLED_LIBRARY)));
    // The installed copy is used only if no file lies beside the executable. With neither present
    // the result is the path beside it, which the load error then names.
    if (!QFile::exists(beside) && QFile::exists(installed)) return installed;
    return beside;
}

bool LoadDQ4410Library(QString* error) {
    if (g_loaded) return true;
    QString scratch;
    // Lets callers pass null; the code below can then write its messages unconditionally.
    if (error == nullptr) error = &scratch;
    const QString path = DQ4410LibraryPath();
    // Kept loaded for the life of the process; unloading closes every card.
    void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *error = QStringLiteral("无法加载驱动库 %1：%2").arg(path, QString::fromLocal8Bit(dlerror()));
        return false;
    }
    auto byOrdinal = reinterpret_cast<void* (*)(unsigned)>(dlsym(module, "DQ4410_GetProcByOrdinal"));
    if (byOrdinal == nullptr) {
        *error = QStringLiteral("驱动库 %1 没有 DQ4410_GetProcByOrdinal。").arg(path);
        dlclose(module);
        return false;
    }
    DQ4410Api api;
    // The chain stops at the first missing export, so *error names that one: if 8 is absent, 9 and
    // later are not tried. Ordinals run 1 to 22, 32 to 33 and 40 to 45, and must stay paired with
    // their fields.
    const bool ok = Bind(byOrdinal, 1, api.DeviceOpen, error, path) &&
                    Bind(byOrdinal, 2, api.DeviceClose, error, path) &&
                    Bind(byOrdinal, 3, api.BulkRead, error, path) &&
                    Bind(byOrdinal, 4, api.GetDeviceCount, error, path) &&
                    Bind(byOrdinal, 5, api.GetDevicePhyID, error, path) &&
                    Bind(byOrdinal, 6, api.GetErrorString, error, path) &&
                    Bind(byOrdinal, 7, api.AI_InitChan, error, path) &&
                    Bind(byOrdinal, 8, api.AI_CfgTiming, error, path) &&
                    Bind(byOrdinal, 9, api.AI_Start, error, path) &&
                    Bind(byOrdinal, 10, api.AI_Stop, error, path) &&
                    Bind(byOrdinal, 11, api.AI_Read, error, path) &&
                    Bind(byOrdinal, 12, api.AI_RegisterNSamplesEvent, error, path) &&
                    Bind(byOrdinal, 13, api.AI_WaitSamplesEvent, error, path) &&
                    Bind(byOrdinal, 14, api.AI_RegisterEventDone, error, path) &&
                    Bind(byOrdinal, 15, api.AI_WaitDoneEvent, error, path) &&
                    Bind(byOrdinal, 16, api.AI_CfgDigEdgeTrig, error, path) &&
                    Bind(byOrdinal, 17, api.AI_DisableTrig, error, path) &&
                    Bind(byOrdinal, 18, api.BulkWrite, error, path) &&
                    Bind(byOrdinal, 19, api.AI_ConvLsbToVolt, error, path) &&
                    Bind(byOrdinal, 20, api.AI_CfgDigAreaTrig, error, path) &&
                    Bind(byOrdinal, 21, api.SetInterface, error, path) &&
                    Bind(byOrdinal, 22, api.USB_Reset, error, path) &&
                    Bind(byOrdinal, 32, api.DIO_Write, error, path) &&
                    Bind(byOrdinal, 33, api.DIO_Read, error, path) &&
                    Bind(byOrdinal, 40, api.AO_InitChan, error, path) &&
                    Bind(byOrdinal, 41, api.AO_Write, error, path) &&
                    Bind(byOrdinal, 42, api.AO_Start, error, path) &&
                    Bind(byOrdinal, 43, api.AO_Stop, error, path) &&
                    Bind(byOrdinal, 44, api.AO_RegisterEventDone, error, path) &&
                    Bind(byOrdinal, 45, api.AO_WaitDoneEvent, error, path);
    if (!ok) {
        // Balances the dlopen; pointers already bound in the local table are dropped unused.
        dlclose(module);
        return false;
    }
    g_api = api;
    g_loaded = true;
    return true;
}

const DQ4410Api& Lib() { return g_api; }

}  // namespace morvik
