// A recording made by the command-line tool passes the replay window's open
// check, and the window's loader reads back the scans the card sent.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "replay_file.h"
#include "replay_format.h"
#include "sim_fixture.h"

using namespace morvik;

class TestReplayCliFile : public QObject {
    Q_OBJECT
private slots:
    void cliRecordingReplays();
};

void TestReplayCliFile::cliRecordingReplays() {
    dq4410::test::SimProcess sim(1);
    sim.simctl("set", "0", "ai0=counter", "ai1=counter", "ai2=counter");
    QTemporaryDir dir;
    const QString path = dir.filePath("cli.dat");
    QProcess cli;
    cli.start(QStringLiteral(DQ4410_CLI_PATH),
              {"record", "-c", "0-2", "-r", "5", "-R", "4000", "-t", "1", "-o", path, "--progress", "off"});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);

    QCOMPARE(CheckReplayPath(path), ReplayOpenCheck::Ok);
    CReplayFile file;
    QVERIFY(file.Open(path));
    unsigned char raw[kReplayHeaderLength];
    QCOMPARE(file.ReadAt(0, raw, sizeof raw), sizeof raw);
    const ReplayHeader h = DecodeReplayHeader(raw, sizeof raw);
    QCOMPARE(h.firstChannel, 0u);
    QCOMPARE(h.lastChannel, 2u);
    QCOMPARE(h.rangeCode, 0u);
    QCOMPARE(h.sampleRate, 4000u);
    QCOMPARE(ReplayPointsPerChannel(file.Length(), ReplayChannelCount(h)), 4000.0);

    // The last window of the file: every channel counts on, 512 apart.
    CReplayWindowLoader loader;
    const uint32_t scans = loader.Load(file, h.headerLength, 3, 4000 - kReplayWindow);
    QCOMPARE(scans, kReplayWindow);
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t* codes = loader.ChannelCodes(c);
        QVERIFY(codes);
        for (uint32_t s = 1; s < scans; ++s) QCOMPARE(codes[s], (codes[s - 1] + 1) % 8192);
        QCOMPARE(codes[0], (loader.ChannelCodes(0)[0] + c * 512) % 8192);
    }
}

QTEST_GUILESS_MAIN(TestReplayCliFile)
#include "test_replay_cli_file.moc"
