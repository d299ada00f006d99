/*
 * Finds the texts the tool prints, in the user's language where possible, and fits them to the
 * terminal's encoding. SetUpMessages has to run first: it stores the locale's encoding and whether
 * translations can be shown, and the lookups and ToTerminal read both. Text stays UTF-8 inside the
 * program and is converted by ToTerminal just before it is printed. Until the set-up has run,
 * texts come out in English and unconverted.
 */
#include "messages.h"

#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace dq4410cli {

namespace {

constexpr const char* kDomain = "dq4410";
bool g_catalogs = false;
std::string g_codeset = "UTF-8";

// The text is the English original, marked by N_ but not translated here, since the table is fixed
// before the locale is known; StatusMessage translates it on lookup.
struct StatusEnglishEntry {
    int32_t code;
    const char* text;
};

// Every status code of dq4410.h, in the library's table order.
constexpr StatusEnglishEntry kStatusEnglish[] = {
    {0, N_("no error")},
    {-20001, N_("no such card")},
    {-20002, N_("bad card handle")},
    {-20003, N_("cannot get the card's address")},
    {-20004, N_("no driver for the card")},
    {-20005, N_("null pointer argument")},
    {-20006, N_("no text for this status code")},
    {-20007, N_("output buffer too small")},
    {-20008, N_("bad clock source")},
    {-20009, N_("bad trigger edge")},
    {-20010, N_("bad clock direction")},
    {-20011, N_("bad trigger source")},
    {-20012, N_("bad trigger direction")},
    {-20013, N_("bad trigger slope")},
    {-20014, N_("bad trigger edge setting")},
    {-20015, N_("the card failed (a transfer failed or the card is gone)")},
    {-20016, N_("bad sync clock output setting")},
    {-20017, N_("clock divider is 0")},
    {-20018, N_("bad trigger channel")},
    {-20019, N_("timed out")},
    {-20020, N_("bad PXI trigger setting")},
    {-20021, N_("bad base address")},
    {-20022, N_("value out of range")},
    {80001, N_("temperature above its limit")},
    {-20023, N_("bad channel number")},
    {-20024, N_("card opened twice")},
    {-20025, N_("started again before it stopped")},
    {-20026, N_("bad sample rate")},
    {-20027, N_("bad input range")},
    {-20028, N_("bad AI mode")},
    {-20029, N_("bad trigger mode")},
    {-20030, N_("bad trigger type")},
    {-20031, N_("busy")},
    {-20032, N_("no wait event registered")},
    {-20033, N_("analog input not started")},
    {-20034, N_("bad gain or terminal setting")},
    {-20035, N_("analog input held by another program")},
    {-20036, N_("analog input not set up")},
    {-20037, N_("analog input already running")},
    {-20038, N_("bad fill mode")},
    {-20039, N_("bad AI sample mode")},
    {-20040, N_("AI buffer too large")},
    {-20041, N_("AI driver error")},
    {-20042, N_("no timing configured")},
    {-20043, N_("bad DIO direction")},
    {-20044, N_("bad counter mode")},
    {-20045, N_("AI buffer overflow: samples were lost")},
    {-20046, N_("bad AI minimum")},
    {-20047, N_("bad AI maximum")},
    {-20048, N_("bad AI minimum and maximum")},
    {-20049, N_("bad AO minimum")},
    {-20050, N_("bad AO maximum")},
    {-20051, N_("bad AO minimum and maximum")},
    {-20052, N_("analog output already running")},
    {-20053, N_("analog output channel held by another program")},
    {-20054, N_("analog output channel not set up")},
    {-20055, N_("analog output not started")},
    {-20056, N_("AO buffer too large")},
    {-20057, N_("bad AO stop mode")},
    {-20058, N_("out of memory")},
    {-20059, N_("AI single read above its maximum")},
    {-20060, N_("AI single read below its minimum")},
    {-20061, N_("cannot create the file")},
    {-20062, N_("cannot open the file")},
    {-20063, N_("not a file of this type")},
    {-20064, N_("no reference clock")},
    {-20065, N_("PXI trigger already taken")},
    {-20066, N_("PXI trigger line outside 0..7")},
    {-20067, N_("bad PXI trigger function")},
    {-20068, N_("bad PXI trigger direction")},
    {-20069, N_("no such start signal")},
    {-20070, N_("above the RAM's maximum")},
    {-20071, N_("no segment set")},
    {-20072, N_("calibration disabled")},
    {-20073, N_("calibration failed")},
    {-20074, N_("trigger level out of range")},
    {-20075, N_("trigger points out of range")},
    {-20076, N_("function not configured")},
    {-20077, N_("bad counter parameter")},
    {-20078, N_("counter measuring time out of range")},
    {-20080, N_("internal buffer too large")},
    {-20081, N_("not running")},
    {-20082, N_("not set up")},
};

// Encodings that can show the texts of every catalog there is (Chinese).
bool CanShowCatalogs(std::string_view codeset) {
    // The names are compared exactly, case included; an encoding spelled differently falls back to
    // English.
    for (std::string_view ok : {"UTF-8", "GB18030", "GBK", "GB2312", "EUC-CN"})
        if (codeset == ok) return true;
    return false;
}

// A character the locale's encoding lacks, at the start of `text`: its
// ASCII look appended to `out`; a byte that does not start UTF-8 (a file
// name in another encoding) is kept as it is. Returns the bytes used.
size_t AsciiLook(std::string_view text, std::string* out) {
    static constexpr std::pair<std::string_view, std::string_view> kLooks[] = {
        {"\u00b1", "+/-"}, {"\u2014", "-"}, {"\u2013", "-"},    {"\u2192", "->"},
        {"\u00d7", "x"},   {"\u00b5", "u"}, {"\u00b0", " deg"}, {"\u2026", "..."},
    };
    // Compares whole UTF-8 sequences, so the plus-minus sign matches on both its bytes, C2 B1, and
    // 2 is returned.
    for (const auto& [character, look] : kLooks) {
        if (text.substr(0, character.size()) == character) {
            out->append(look);
            return character.size();
        }
    }
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    // The lead byte tells the sequence length: C3 gives 2, E2 gives 3. ASCII and continuation
    // bytes (80 to BF) give 1.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Also taken when the text ends inside a sequence. Using up just one byte lets the caller try
    // again from the next one.
    if (length == 1 || length > text.size()) {
        out->push_back(text[0]);
        return 1;
    }
    out->append("_");  // a character with no ASCII look (none of the tool's own texts)
    return length;
}

// The folder of the running program.
std::string ProgramDir() {
    std::vector<char> path(4096);
    // readlink adds no terminating zero, so the string below is built from the length n. On
    // failure the empty result makes SetUpMessages skip the folder binding.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    std::string exe(path.data(), size_t(n));
    return exe.substr(0, exe.rfind('/'));
}

}  // namespace

void SetUpMessages() {
    // Must come before nl_langinfo, which reports the encoding of the locale now in force.
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    // The fallback is the C library's name for plain ASCII, so ToTerminal then replaces the
    // characters ASCII lacks.
    g_codeset = codeset && *codeset ? codeset : "ANSI_X3.4-1968";
    g_catalogs = CanShowCatalogs(g_codeset);
    if (!g_catalogs) return;
    const std::string dir = ProgramDir();
    // The catalogs are found relative to the program: /opt/x/bin/dq4410 looks in
    // /opt/x/bin/../share/locale.
    if (!dir.empty()) bindtextdomain(kDomain, (dir + "/../share/locale").c_str());
    // Asks gettext for UTF-8 even on a GBK terminal, because ToTerminal expects UTF-8 and would
    // otherwise convert the text a second time.
    bind_textdomain_codeset(kDomain, "UTF-8");
}

// The English text is also the lookup key, and dgettext hands it back when there is no
// translation.
const char* Tr(const char* english) { return g_catalogs ? dgettext(kDomain, english) : english; }

const char* StatusEnglish(int32_t code) {
    for (const StatusEnglishEntry& e : kStatusEnglish)
        if (e.code == code) return e.text;
    // An unlisted code such as -20079 gets the text of -20006. That entry must stay in the table,
    // or this call would recurse without end.
    return StatusEnglish(-20006);
}

std::string StatusMessage(int32_t code) { return Tr(StatusEnglish(code)); }

std::string ToTerminal(const std::string& utf8) {
    if (g_codeset == "UTF-8") return utf8;
    iconv_t cd = iconv_open(g_codeset.c_str(), "UTF-8");
    // With an encoding iconv does not know, the text goes out unconverted rather than being lost.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out;
    std::vector<char> buf(utf8.size() * 4 + 16);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    while (inLeft > 0) {
        char* o = buf.data();
        size_t oLeft = buf.size();
        // iconv moves in and inLeft past what it converted. That part is appended before any
        // replacement, which keeps the output in order.
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf.data(), buf.size() - oLeft);
        // E2BIG only means buf is full, and the next round carries on with it emptied. On other
        // errors AsciiLook replaces or copies what stands at in and uses at least one byte, so the
        // loop ends. On an ASCII terminal a plus-minus sign followed by 5 becomes +/-5.
        if (r == size_t(-1) && errno != E2BIG) {
            const size_t used = AsciiLook(std::string_view(in, inLeft), &out);
            in += used;
            inLeft -= used;
        }
    }
    iconv_close(cd);
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    // The extra byte is for the terminating zero, which lands on the string's own terminator. If
    // measuring fails, n is negative and the result is empty.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace dq4410cli
