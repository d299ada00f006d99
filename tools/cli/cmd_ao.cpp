// dq4410 ao CH --wave sine:FREQ:AMP[:OFFSET] | square:... | ramp:... |
// --file F.csv  --rate R [--repeat N | --time S]: a waveform at a set rate.
// The card has no output clock; the library paces the samples on the host
// (DQ4410_AO_Play: each sample at its own deadline on the monotonic clock),
// and this command says what it achieved.
#include "cmd_ao.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "card.h"
#include "messages.h"
#include "poll_loop.h"

namespace dq4410cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A wave is played from a table of whole periods: at most this many
// periods, so that a frequency the rate does not divide still comes out
// right to a few parts per million.
constexpr unsigned kMaxPeriods = 1000;
constexpr size_t kMaxTableSamples = 10000000;

double Number(const std::string& text, const char* what, const std::string& waveText) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !std::isfinite(v))
        throw UsageError(Format(_("--wave %s: %s '%s' is not a number"), waveText.c_str(), what,
                                text.c_str()));
    return v;
}

// The table of one or more whole periods of a wave, and the frequency it
// plays at `rate`.
struct WaveTable {
    std::vector<double> volts;
    unsigned periods = 1;
    double frequency = 0;
};

WaveTable MakeWave(const std::string& waveText, double rate) {
    std::vector<std::string> parts;
    std::stringstream in(waveText);
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    if (parts.size() < 3 || parts.size() > 4)
        throw UsageError(
            Format(_("--wave %s: KIND:FREQ:AMP[:OFFSET] (sine, square or ramp; Hz, volts, volts)"),
                   waveText.c_str()));
    const std::string& kind = parts[0];
    if (kind != "sine" && kind != "square" && kind != "ramp")
        throw UsageError(Format(_("--wave %s: the kind is sine, square or ramp, not '%s'"),
                                waveText.c_str(), kind.c_str()));
    const double freq = Number(parts[1], "FREQ", waveText);
    const double amp = Number(parts[2], "AMP", waveText);
    const double offset = parts.size() == 4 ? Number(parts[3], "OFFSET", waveText) : 0.0;
    if (!(freq > 0) || freq > rate / 2)
        throw UsageError(Format(_("--wave %s: FREQ must be above 0 and at most half the rate (%s Hz)"),
                                waveText.c_str(), GroupDigits(rate / 2).c_str()));
    // The fewest whole periods that hold a whole number of samples.
    WaveTable t;
    double best = 1e300;
    for (unsigned k = 1; k <= kMaxPeriods; ++k) {
        const double samples = k * rate / freq;
        if (samples > double(kMaxTableSamples)) break;
        const double err = std::fabs(samples - std::round(samples)) / samples;
        if (err < best - 1e-15) {
            best = err;
            t.periods = k;
        }
        if (err < 1e-12) break;
    }
    const size_t n = size_t(std::max(1.0, std::round(t.periods * rate / freq)));
    t.frequency = t.periods * rate / double(n);
    t.volts.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // 0..1 within a period, from whole numbers: the same phase on every pass.
        const double phase = double((uint64_t(i) * t.periods) % n) / double(n);
        double v = 0;
        if (kind == "sine") v = std::sin(2 * kPi * phase);
        else if (kind == "square") v = phase < 0.5 ? 1.0 : -1.0;
        else v = 2.0 * phase - 1.0;  // ramp: -1 up to +1 once per period
        t.volts[i] = offset + amp * v;
    }
    return t;
}

// Volts from a file: one row per sample, the value in the row's last field
// (so "volts" and "time,volts" rows both serve); '#' lines and a header row
// are skipped.
std::vector<double> ReadVoltsFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw LibraryError(DQ4410_ERR_FILE_OPEN, path);
    std::vector<double> out;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t cut = line.find_last_of(",;\t ");
        const std::string field = cut == std::string::npos ? line : line.substr(cut + 1);
        char* end = nullptr;
        const double v = std::strtod(field.c_str(), &end);
        if (field.empty() || *end || !std::isfinite(v)) {
            if (out.empty()) continue;  // a header row
            throw UsageError(Format(_("%s line %u: '%s' is not a number of volts"), path.c_str(), number,
                                    field.c_str()));
        }
        out.push_back(v);
    }
    if (out.empty()) throw UsageError(Format(_("%s: no values in it"), path.c_str()));
    return out;
}

std::string Ms(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

}  // namespace

bool PacedAoOptions::given() const { return !wave.empty() || !file.empty(); }

void AddPacedAoOptions(CLI::App* ao, PacedAoOptions& o) {
    auto* wave = ao->add_option("--wave", o.wave,
                                _("Play a wave instead of one value: sine:FREQ:AMP[:OFFSET], square:... or "
                                  "ramp:... (Hz, volts, volts)"));
    auto* file = ao->add_option(
        "--file", o.file, _("Play the volts of a file (one row per sample, the value in its last field)"));
    wave->excludes(file);
    ao->add_option("--rate", o.rate, _("Samples per second the host paces a wave or file at (1000, 10k)"));
    auto* repeat = ao->add_option("--repeat", o.repeat,
                                  _("Play the file N times (a wave: N periods); default: until Ctrl-C"))
                       ->check(WholeNumber());
    auto* time = ao->add_option("--time", o.seconds, _("Play for S seconds; default: until Ctrl-C"))
                     ->check(PositiveSeconds());
    repeat->excludes(time);
}

int RunPacedAo(unsigned device, unsigned channel, const std::string& range, const PacedAoOptions& o) {
    if (o.rate.empty()) throw UsageError(_("--rate: a wave or a file plays at a rate (--rate 1k)"));
    const double rate = ParseRate(o.rate);
    double min = 0, max = 0;
    ParseVoltRange(range, &min, &max);
    if (!(o.seconds >= 0) || !std::isfinite(o.seconds))
        throw UsageError(_("--time: a number of seconds, 0 or more"));
    WaveTable table;
    if (!o.wave.empty()) {
        table = MakeWave(o.wave, rate);
    } else {
        table.volts = ReadVoltsFile(o.file);
    }
    for (double v : table.volts) {
        if (!(v >= min && v <= max))
            throw UsageError(Format(_("volts: %g is outside the range %s"), v, range.c_str()));
    }
    // --repeat counts periods of a wave, passes of a file.
    double total = 0;  // 0: until stopped
    if (o.seconds > 0) {
        total = std::round(o.seconds * rate);
    } else if (o.repeat > 0) {
        total = o.wave.empty() ? double(o.repeat) * table.volts.size()
                               : std::round(double(o.repeat) * table.volts.size() / table.periods);
    }
    if (total > 4294967295.0)
        throw UsageError(_("--time/--repeat: at most 4 294 967 295 samples in one run"));
    if ((o.seconds > 0 || o.repeat > 0) && total < 1)
        throw UsageError(_("--time: shorter than one sample"));

    Card card(device);
    // Refused before the channel is claimed.
    double limit = 0;
    Check(DQ4410_AO_GetPlayLimit(card.handle(), &limit));
    if (rate > limit)
        throw UsageError(
            Format(_("rate %s samples/s: host-paced output on this card's path holds at most %s "
                     "samples/s (all AO channels together)"),
                   GroupDigits(rate).c_str(), GroupDigits(limit).c_str()));
    Check(DQ4410_AO_InitChan(card.handle(), channel, min, max));
    StopSignals signals;
    const int32_t rc = DQ4410_AO_Play(card.handle(), channel, unsigned(table.volts.size()),
                                      table.volts.data(), rate, unsigned(total));
    if (rc == DQ4410_ERR_FREQUENCY)
        throw UsageError(
            Format(_("rate %s samples/s: the card's other channels play meanwhile and leave less "
                     "of the %s samples/s its path holds"),
                   GroupDigits(rate).c_str(), GroupDigits(limit).c_str()));
    Check(rc);
    bool stopped = false;
    while (DQ4410_AO_WaitDoneEvent(card.handle(), channel, 100.0) != 0) {
        if (StopRequested()) {
            DQ4410_AO_Stop(card.handle(), channel, 0);
            stopped = true;
            break;
        }
    }
    double r[DQ4410_PLAY_REPORT_SIZE] = {};
    Check(DQ4410_AO_GetPlayReport(card.handle(), channel, r, DQ4410_PLAY_REPORT_SIZE));
    std::string line = Format("ao %u: %.0f samples at %s samples/s: achieved %s samples/s, late by %s at "
                              "worst, %s at p99, %s on average",
                              channel, r[DQ4410_PLAY_WRITTEN], GroupDigits(rate).c_str(),
                              GroupDigits(std::round(r[DQ4410_PLAY_ACHIEVED_RATE] * 100) / 100).c_str(),
                              Ms(r[DQ4410_PLAY_WORST_LATE]).c_str(), Ms(r[DQ4410_PLAY_P99_LATE]).c_str(),
                              Ms(r[DQ4410_PLAY_MEAN_LATE]).c_str());
    if (!o.wave.empty()) line += Format("; wave %s Hz", GroupDigits(table.frequency).c_str());
    if (stopped) line += "; stopped";
    std::printf("%s\n", line.c_str());
    if (r[DQ4410_PLAY_REFUSED] > 0)
        throw LibraryError(DQ4410_ERR_DEVICE,
                           Format(_("the card refused %.0f samples"), r[DQ4410_PLAY_REFUSED]));
    return kExitOk;
}

}  // namespace dq4410cli
