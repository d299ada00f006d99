// The min/max summary against the plain answer: every channel's lowest and
// highest code over random ranges, column sets and recording lengths (whole
// blocks, a partial last block, appended in uneven pieces, loaded again),
// and the few scans it reads to answer a wide range.
#include <QtTest/QtTest>

#include <algorithm>
#include <random>
#include <vector>

#include "minmax_index.h"

using namespace morvik;

namespace {

struct Recording {
    uint32_t channels;
    std::vector<uint32_t> codes;  // interleaved
    uint64_t Scans() const { return codes.size() / channels; }
    uint64_t reads = 0;
    uint64_t scansRead = 0;

    ScanReader Reader() {
        return [this](uint64_t start, uint64_t count, std::vector<uint32_t>& out) -> uint64_t {
            if (start >= Scans()) return 0;
            const uint64_t n = std::min(count, Scans() - start);
            out.resize(n * channels);
            std::copy(codes.begin() + start * channels, codes.begin() + (start + n) * channels,
                      out.begin());
            ++reads;
            scansRead += n;
            return n;
        };
    }
    // The plain answer: every scan of every column looked at.
    std::vector<CodeExtent> Plain(uint64_t start, uint64_t span, uint32_t columns) const {
        std::vector<CodeExtent> out(size_t(columns) * channels);
        for (uint32_t k = 0; k < columns; ++k)
            for (uint64_t j = ColumnEdge(start, span, columns, k);
                 j < ColumnEdge(start, span, columns, k + 1) && j < Scans(); ++j)
                for (uint32_t i = 0; i < channels; ++i) {
                    const uint16_t c = uint16_t(codes[j * channels + i] & 0x1FFF);
                    out[k * channels + i].Widen(CodeExtent{c, c});
                }
        return out;
    }
};

Recording Make(std::mt19937_64& rng, uint32_t channels, uint64_t scans) {
    Recording r{channels, std::vector<uint32_t>(scans * channels)};
    // A slow wave with rare single-sample spikes; the bits above the code
    // (status bits of the sample word) must not count.
    std::uniform_int_distribution<uint32_t> noise(0, 40), spike(0, 8191), high(0, 7);
    for (uint64_t j = 0; j < scans; ++j)
        for (uint32_t i = 0; i < channels; ++i) {
            uint32_t c = 4000 + uint32_t((j / 97 + i * 13) % 300) + noise(rng);
            if (rng() % 5000 == 0) c = spike(rng);
            r.codes[j * channels + i] = c | (high(rng) << 13);
        }
    return r;
}

}  // namespace

class TestMinMaxIndex : public QObject {
    Q_OBJECT
private slots:
    void matchesThePlainAnswer();
    void readsOnlyTheEnds();
    void widenIgnoresTheStatusBits();
};

void TestMinMaxIndex::matchesThePlainAnswer() {
    std::mt19937_64 rng(20270105);
    for (uint32_t channels : {1u, 2u, 3u, 7u, 16u}) {
        for (uint64_t scans :
             {uint64_t(1), uint64_t(255), uint64_t(256), uint64_t(4096 * 16 + 77), uint64_t(300000)}) {
            Recording rec = Make(rng, channels, scans);
            // Appended in uneven pieces, as a live source or a build gets them.
            CMinMaxIndex index;
            index.Reset(channels);
            for (uint64_t at = 0; at < scans;) {
                const uint64_t n = std::min<uint64_t>(scans - at, 1 + rng() % 5000);
                index.Append(rec.codes.data() + at * channels, n);
                at += n;
            }
            QCOMPARE(index.Blocks(), scans / CMinMaxIndex::kBlockScans);
            // The same summary loaded from its level 0.
            CMinMaxIndex loaded;
            loaded.Assign(channels, index.BlockExtents());
            QCOMPARE(loaded.Bytes(), index.Bytes());
            const ScanReader read = rec.Reader();
            for (int round = 0; round < 40; ++round) {
                const uint64_t start = rng() % scans;
                const uint64_t span = 1 + rng() % (scans - start + (round % 4 == 0 ? 1000 : 0));
                const uint32_t columns = uint32_t(1 + rng() % 1200);
                std::vector<CodeExtent> got, again;
                index.ColumnExtents(read, start, span, columns, got);
                loaded.ColumnExtents(read, start, span, columns, again);
                const std::vector<CodeExtent> want = rec.Plain(start, span, columns);
                QVERIFY2(got == want,
                         qPrintable(QStringLiteral("channels %1 scans %2 start %3 span %4 columns %5")
                                        .arg(channels)
                                        .arg(scans)
                                        .arg(start)
                                        .arg(span)
                                        .arg(columns)));
                QVERIFY(again == want);
            }
        }
    }
}

void TestMinMaxIndex::readsOnlyTheEnds() {
    // 4 channels, 2 million scans: 900 columns over all of it read at most
    // one block per column edge, and the summary stays under 1 % of the
    // recording's bytes.
    std::mt19937_64 rng(7);
    Recording rec = Make(rng, 4, 2000000);
    CMinMaxIndex index;
    index.Reset(4);
    index.Append(rec.codes.data(), rec.Scans());
    QVERIFY(index.Bytes() * 100 <= rec.codes.size() * 4);
    std::vector<CodeExtent> got;
    const uint64_t scansRead = index.ColumnExtents(rec.Reader(), 0, rec.Scans(), 900, got);
    QVERIFY2(scansRead <= 901 * CMinMaxIndex::kBlockScans, qPrintable(QString::number(scansRead)));
    QVERIFY(got == rec.Plain(0, rec.Scans(), 900));
}

void TestMinMaxIndex::widenIgnoresTheStatusBits() {
    const uint32_t codes[6] = {0xE000 | 5, 0x2000 | 8191, 7, 0, 0xFFFF, 0x1FFF};
    CodeExtent out[2];
    WidenExtents(codes, 2, 3, out);
    QCOMPARE(out[0].lo, uint16_t(5));
    QCOMPARE(out[0].hi, uint16_t(8191));
    QCOMPARE(out[1].lo, uint16_t(0));
    QCOMPARE(out[1].hi, uint16_t(8191));
}

QTEST_MAIN(TestMinMaxIndex)
#include "test_minmax_index.moc"
