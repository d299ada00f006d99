#include "remote_listing.h"

#include <cctype>

#include "wire/device_dir.h"

namespace dq4410cli::remote {

bool IsCardNodeName(const std::string& name) { return dq4410::wire::parseCardNodeName(name); }

bool IsUsbPathText(const std::string& text) {
    if (text.size() > 64) return false;
    const std::string port = dq4410::wire::usbPort(text);
    if (port.empty() || !std::isdigit(static_cast<unsigned char>(port[0]))) return false;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return true;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string WatchScript(const std::string& dir, unsigned seconds) {
    const std::string d = ShellQuote(dir);
    // Plain POSIX sh and utilities only. A line that fails to go out (the
    // link is gone) ends the loop: printf then fails, or SIGPIPE ends sh.
    return "LC_ALL=C; export LC_ALL\n"
           "while :; do\n"
           "  if cd -- " +
           d +
           " 2>/dev/null; then\n"
           "    for f in card*; do\n"
           "      [ -S \"$f\" ] || continue\n"
           "      u=\n"
           "      if [ -f \"$f.usb\" ] && [ ! -h \"$f.usb\" ]; then IFS= read -r u < \"$f.usb\" || :; fi\n"
           "      printf 'card %s %s\\n' \"$f\" \"$u\" || exit 0\n"
           "    done\n"
           "    if [ -S control ]; then printf 'control\\n' || exit 0; fi\n"
           "    cd / || exit 0\n"
           "    printf 'end\\n' || exit 0\n"
           "  elif [ -e " +
           d +
           " ]; then\n"
           "    printf 'refused\\n' || exit 0\n"
           "  else\n"
           "    printf 'missing\\n' || exit 0\n"
           "  fi\n"
           "  sleep " +
           std::to_string(seconds) +
           " || exit 0\n"
           "done\n";
}

bool ListingReader::Feed(const std::string& line, Listing* done) {
    if (line == "end" || line == "missing" || line == "refused") {
        Listing out = std::move(m_partial);
        m_partial = Listing{};
        if (line != "end") {
            out.cards.clear();
            out.control = false;
            out.state = line == "missing" ? Listing::State::Missing : Listing::State::Refused;
        }
        *done = std::move(out);
        return true;
    }
    if (line == "control") {
        m_partial.control = true;
        return false;
    }
    // "card NAME USB", USB possibly empty.
    if (line.compare(0, 5, "card ") != 0) return false;
    const std::string rest = line.substr(5);
    const size_t space = rest.find(' ');
    if (space == std::string::npos) return false;
    RemoteCard card{rest.substr(0, space), rest.substr(space + 1)};
    if (!IsCardNodeName(card.name)) return false;
    // A USB path that is none: the card cannot be told for what it is.
    if (!card.usbPath.empty() && !IsUsbPathText(card.usbPath)) return false;
    for (const RemoteCard& c : m_partial.cards) {
        if (c.name == card.name) return false;
    }
    m_partial.cards.push_back(std::move(card));
    return false;
}

}  // namespace dq4410cli::remote
