#include "stream_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "channel_list.h"
#include "export_format.h"
#include "messages.h"
#include "poll_loop.h"
#include "raw_writer.h"
#include "table.h"
#include "wire/protocol.h"

namespace dq4410cli {

namespace {

// The writers write into memory (a stdio stream over this buffer); the loop
// hands the bytes on to standard output only as fast as the reader takes
// them, so a stalled reader never blocks the acquisition.
struct Pending {
    std::string bytes;
    std::size_t sent = 0;  // of bytes, already written out
    std::size_t size() const { return bytes.size() - sent; }
};

ssize_t PendingWrite(void* cookie, const char* data, size_t size) {
    static_cast<Pending*>(cookie)->bytes.append(data, size);
    return ssize_t(size);
}

std::FILE* OpenPendingStream(Pending* pending) {
    cookie_io_functions_t io{};
    io.write = PendingWrite;
    std::FILE* f = fopencookie(pending, "w", io);
    if (f) std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

class Log {
public:
    explicit Log(int level) : m_level(level) {}
    void Say(int level, const std::string& line) const {
        if (level <= m_level) std::fprintf(stderr, "dq4410: %s\n", ToTerminal(line).c_str());
    }
    int level() const { return m_level; }

private:
    int m_level;
};

}  // namespace

void AddStreamOptions(CLI::App* read, StreamOptions& o) {
    read->add_flag(
        "--continuous", o.continuous,
        _("Stream to standard output until Ctrl-C, --time or --scans, block by block (csv, tsv, "
          "wav or raw: little-endian 32-bit floats in volts, or 32-bit codes with --codes); ends "
          "with status 1 and the library's message when samples are lost"));
    read->add_option("-t,--time", o.seconds, _("With --continuous: seconds to stream"))
        ->check(PositiveSeconds());
    read->add_option("--buffer", o.bufferSeconds,
                     _("With --continuous: seconds of samples held for a slow reader before samples are "
                       "lost"))
        ->check(PositiveSeconds())
        ->capture_default_str();
    read->add_flag("-q,--quiet", o.quiet, _("With --continuous: no messages but errors (as -l 1)"));
    read->add_option("-l,--loglevel", o.logLevel,
                     _("With --continuous: 0 nothing, 1 errors, 2 warnings, 3 a summary at the end, 4 a "
                       "line a second"))
        ->capture_default_str();
}

int RunStream(const StreamRequest& r) {
    const StreamOptions& so = r.stream;
    if (r.output)
        throw UsageError(_("--continuous writes to standard output: use dq4410 record for a file"));
    if (so.seconds < 0 || !(so.bufferSeconds > 0))
        throw UsageError(_("--time and --buffer take positive seconds"));
    if (so.logLevel < 0 || so.logLevel > 5) throw UsageError(_("-l/--loglevel: 0 to 5"));
    const Log log(so.quiet ? std::min(so.logLevel, 1) : so.logLevel);
    const std::string formatName = r.format.empty() ? "csv" : r.format;
    const bool raw = formatName == "raw";
    const formats::FormatInfo* format = raw ? nullptr : formats::FindFormat(formatName);
    const bool table = format &&
                       (format->format == formats::Format::Csv || format->format == formats::Format::Tsv);
    if (!raw && !(format && (table || format->format == formats::Format::Wav)))
        throw UsageError(Format(_("--format %s: --continuous writes csv, tsv, wav or raw"),
                                formatName.c_str()));
    if (r.codes && !(table || raw)) throw UsageError(_("--codes: only csv, tsv and raw hold raw codes"));
    if (!table && ::isatty(STDOUT_FILENO))
        throw UsageError(
            _("binary samples on a terminal: redirect standard output or pipe it into a program"));

    const ChannelList list = ParseChannelList(r.ai.channels);
    const ChannelSpan span = list.span;
    const unsigned n = span.count();
    const unsigned range = ParseAiRange(r.ai.range);
    const unsigned terminal = ParseTerminal(r.ai.terminal);
    const double rate = r.rate.empty() ? dq4410::wire::DefaultAggregateRate(n) / n : ParseRate(r.rate);
    CheckRate(rate, n);
    const Trigger trigger = ParseTrigger(r.ai.trigger);
    if ((table || raw) && !dq4410::wire::FindAIRange(range) && !r.codes)
        throw LibraryError(DQ4410_ERR_RANGE);
    const uint64_t target = r.scans > 0      ? r.scans
                            : so.seconds > 0 ? uint64_t(std::llround(so.seconds * ActualRate(n, rate)))
                                             : 0;

    // What the library keeps between turns, and what is held for the reader.
    const unsigned minScans = PollScans(rate, so.bufferSeconds);
    std::vector<uint32_t> chunk(size_t(minScans) * n);

    Pending pending;
    std::FILE* memory = OpenPendingStream(&pending);
    if (!memory) throw LibraryError(DQ4410_ERR_FILE_CREATE, std::string("output: ") + std::strerror(errno));
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{memory};

    formats::RecordingInfo info;
    info.channels = list.chosen;
    info.rangeCode = range;
    info.rate = ActualRate(n, rate);
    info.source = "dq4410 read --continuous, card " + std::to_string(r.ai.device);
    info.codes = r.codes;
    info.timeColumn = r.time;
    info.comments = !r.noComments;

    struct stat st {};
    const bool pipe = ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    // Held for a slow reader: what the library's buffer would hold as well.
    const std::size_t holdBytes = std::max<std::size_t>(
        1 << 20, std::size_t(rate * so.bufferSeconds * n * (table ? 12 : 4) * (r.time ? 1.5 : 1.0)));

    // A reader that closes the pipe is seen as EPIPE on the next write.
    StopSignals signals(true);
    Card card(r.ai.device);
    const HANDLE h = card.handle();
    SetUpContinuousRun(h, span, range, terminal, rate, minScans, trigger);
    info.start = NowIso8601();
    const std::unique_ptr<formats::SampleWriter> writer =
        raw ? std::make_unique<formats::RawWriter>(info, LibraryVolts())
            : formats::MakeWriter(format->format, info, LibraryVolts());
    if (!writer->Attach(memory)) ThrowWriterFailure(*writer, "stdout");
    if (!writer->Checkpoint()) ThrowWriterFailure(*writer, "stdout");
    Check(DQ4410_AI_Start(h));

    const double t0 = MonotonicSeconds();
    double lastLine = t0;
    int32_t failure = 0;
    bool readerGone = false, stopped = false, done = false;
    int writeError = 0;
    while (true) {
        if (StopRequested()) {
            stopped = true;
            break;
        }
        // New samples, held here for the reader. A read never reaches past a
        // gap, so scans go on being taken while the reader is away, the
        // library's buffer then being the way through, not a store; once
        // what waits here passes the hold and what that buffer would have
        // held besides, samples would have to be dropped: the same loss the
        // library reports when its buffer overflows.
        unsigned got = 0;
        if (pending.size() >= 2 * holdBytes) {
            failure = DQ4410_ERR_AI_OVERFLOW;
            break;
        }
        const unsigned want = done ? 0 : minScans;
        const int32_t rc = DQ4410_AI_Read(h, want, &got, chunk.data(), unsigned(chunk.size()), 1, 0.0);
        if (rc != 0 && rc != DQ4410_ERR_TIMEOUT) {
            failure = rc;
            break;
        }
        if (got > 0) {
            uint64_t keep = got;
            if (target > 0) keep = std::min<uint64_t>(keep, target - writer->scans());
            const std::vector<uint32_t> picked = list.whole() ? std::vector<uint32_t>()
                                                              : PickChannels(list, chunk.data(), keep);
            const uint32_t* rows = list.whole() ? chunk.data() : picked.data();
            if (!writer->Write(rows, keep) || !writer->Checkpoint()) ThrowWriterFailure(*writer, "stdout");
            if (target > 0 && writer->scans() >= target) {
                done = true;
                DQ4410_AI_Stop(h);
                if (!writer->Finish()) ThrowWriterFailure(*writer, "stdout");
            }
        }
        // Out to the reader: as much as it takes now, in pieces a pipe takes
        // whole, never waiting for it longer than one turn.
        const double turn = got < want ? 0.02 : 0.0;
        bool waited = false;
        while (pending.size() > 0) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            const int ready = ::poll(&p, 1, waited ? 0 : int(turn * 1000));
            waited = true;
            if (ready < 0 && errno == EINTR) break;
            if (ready <= 0) break;
            if (p.revents & (POLLERR | POLLHUP)) {
                readerGone = true;
                break;
            }
            const std::size_t piece = pipe ? std::min<std::size_t>(pending.size(), PIPE_BUF)
                                           : pending.size();
            const ssize_t w = ::write(STDOUT_FILENO, pending.bytes.data() + pending.sent, piece);
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) break;
                if (errno == EPIPE) readerGone = true;
                else writeError = errno;
                break;
            }
            pending.sent += std::size_t(w);
            if (pending.sent > (1u << 20) && pending.sent * 2 > pending.bytes.size()) {
                pending.bytes.erase(0, pending.sent);
                pending.sent = 0;
            }
        }
        if (readerGone || writeError) break;
        if (done && pending.size() == 0) break;
        if (pending.size() == 0 && got < want) {
            Nap(0.02);
        }
        const double now = MonotonicSeconds();
        if (log.level() >= 4 && now - lastLine >= 1.0) {
            log.Say(4, Format(_("%.1f s: %llu scans, %zu bytes waiting for the reader"), now - t0,
                              static_cast<unsigned long long>(writer->scans()), pending.size()));
            lastLine = now;
        }
    }
    DQ4410_AI_Stop(h);
    const double elapsed = MonotonicSeconds() - t0;
    if (writeError)
        throw LibraryError(DQ4410_ERR_FILE_CREATE, std::string("stdout: ") + std::strerror(writeError));
    if (failure != 0)
        throw LibraryError(failure, Format(_("stream ended after %llu scans"),
                                           static_cast<unsigned long long>(writer->scans())));
    if (readerGone) log.Say(3, _("the reader closed the pipe; the stream ends"));
    log.Say(3, Format(_("%llu scans of %u channels in %.1f s%s"),
                      static_cast<unsigned long long>(writer->scans()), list.count(), elapsed,
                      stopped ? _(", stopped by signal") : ""));
    return kExitOk;
}

}  // namespace dq4410cli
