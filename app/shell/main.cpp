// Morvik: the DQ4410 test application.
//
//   Morvik [--fit-all] [--screenshot FILE] [--print-title] [FILE.dat ...]
//
// FILE.dat ...       recordings, each opened in a replay window.
// --fit-all          each of them shown whole ("全部显示").
// --screenshot FILE  start up, write a picture of the main window to FILE
//                    (PNG), then exit; without a display it runs offscreen.
//                    The picture is taken once the recordings are shown.
// --print-title      print the main window's title on standard output once
//                    started (used by tests and scripts).
// Environment: DQ4410_LIBRARY names the driver library to load instead of
// libDQ4410_64.so beside the executable; DQ4410_DEVICE_DIR the device folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include "replay/replay_command_line.h"
#include "res/message_box.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"
#include "shell/templates.h"

namespace {

// Chinese text needs a CJK face; the set-up installs Noto Sans CJK.
void ChooseFont() {
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK JP"}) {
        if (families.contains(QLatin1String(name))) {
            QApplication::setFont(QFont(QLatin1String(name), 9));
            return;
        }
    }
}

// Neither an X nor a Wayland display, and no platform chosen.
bool NoDisplayAtAll() {
    auto unset = [](const char* name) {
        const char* v = std::getenv(name);
        return v == nullptr || *v == '\0';
    };
    return unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM");
}

bool AskedForScreenshot(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0 || std::strncmp(argv[i], "--screenshot=", 13) == 0)
            return true;
    }
    return false;
}

// Morvik's options; both parsers (before and with the GUI) take them.
struct Options {
    QCommandLineOption screenshot{QStringLiteral("screenshot"),
                                  QStringLiteral("Write a picture of the main window to <file> and exit."),
                                  QStringLiteral("file")};
    QCommandLineOption printTitle{QStringLiteral("print-title"),
                                  QStringLiteral("Print the main window's title once started.")};
    QCommandLineOption fitAll{QStringLiteral("fit-all"),
                              QStringLiteral("Show each recording given whole.")};

    void AddTo(QCommandLineParser& parser) const {
        parser.setApplicationDescription(QStringLiteral("DQ4410 test application"));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOption(screenshot);
        parser.addOption(printTitle);
        parser.addOption(fitAll);
        parser.addPositionalArgument(QStringLiteral("files"),
                                     QStringLiteral("Recordings (.dat) to open, each in a replay window."),
                                     QStringLiteral("[FILE.dat ...]"));
    }
};

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Morvik"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
}

// --help and --version are answered before any display is looked for:
// they need none. Other words (Qt's own -platform among them) are left to
// the parser that runs with the GUI.
void AnswerHelpAndVersion(int argc, char* argv[]) {
    bool asked = false;
    for (int i = 1; i < argc; ++i) {
        for (const char* word : {"-h", "-?", "--help", "--help-all", "-v", "--version"})
            asked = asked || std::strcmp(argv[i], word) == 0;
    }
    if (!asked) return;
    int coreArgc = argc;
    QCoreApplication core(coreArgc, argv);
    NameTheApplication();
    QCommandLineParser parser;
    const Options options;
    options.AddTo(parser);
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help-all"))) parser.showHelp(0);
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) parser.showVersion();
}

bool HasScreen() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

int main(int argc, char* argv[]) {
    AnswerHelpAndVersion(argc, argv);
    // Without a display Qt cannot start a window program; a picture can
    // still be taken offscreen, anything else cannot be shown at all.
    if (NoDisplayAtAll()) {
        if (!AskedForScreenshot(argc, argv)) {
            std::fprintf(stderr, "Morvik: no display (DISPLAY is not set); run it on a desktop, under "
                                 "xvfb-run, or take a picture with --screenshot FILE\n");
            return 1;
        }
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication qapp(argc, argv);
    NameTheApplication();

    QCommandLineParser parser;
    const Options options;
    options.AddTo(parser);
    const QCommandLineOption& screenshot = options.screenshot;
    const QCommandLineOption& printTitle = options.printTitle;
    const QCommandLineOption& fitAll = options.fitAll;
    parser.process(qapp);

    ChooseFont();
    // Nobody could answer a box that nobody sees: its text goes to standard
    // error instead, so the program never waits for ever.
    if (!HasScreen()) morvik::SetMessageBoxesToStandardError(true);

    QString error;
    if (!morvik::LoadDQ4410Library(&error)) {
        std::fprintf(stderr, "Morvik: %s\n", error.toLocal8Bit().constData());
        if (HasScreen()) QMessageBox::critical(nullptr, QStringLiteral("Morvik"), error);
        return 1;
    }

    morvik::CMorvikApp app;
    app.SetTemplateFactory(morvik::CreateMorvikTemplates);
    if (!app.InitInstance()) {
        app.ExitInstance();
        return 1;
    }
    morvik::CMainFrame* frame = app.GetMainFrame();
    if (parser.isSet(printTitle)) {
        std::printf("%s\n", frame->GetTitle().toUtf8().constData());
        std::fflush(stdout);
    }
    if (parser.isSet(screenshot)) {
        // A fixed size, so the picture does not depend on the screen.
        frame->showNormal();
        frame->resize(1100, 720);
    }
    const QList<morvik::CAIReplayFrm*> replays = morvik::OpenRecordings(app, parser.positionalArguments());
    // A summary being made in the background is waited for (at most a few
    // minutes), so that the whole recording is shown exactly.
    if (parser.isSet(fitAll)) morvik::ShowRecordingsWhole(replays, 300000);
    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        // Let the panels' first timer tick run before the picture is taken.
        QTimer::singleShot(700, frame, [frame, file] {
            if (!frame->grab().save(file, "PNG")) {
                std::fprintf(stderr, "Morvik: cannot write %s\n", file.toLocal8Bit().constData());
            }
            frame->close();
        });
    }
    const int rc = qapp.exec();
    app.ExitInstance();
    return rc;
}
