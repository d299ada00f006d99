// What `dq4410 remote` asks the other machine, and how it reads the answer.
//
// The other machine runs a small POSIX sh loop (fed to `sh -s` on its
// standard input, so the user's login shell, whatever it is, sees only
// "sh -s") that lists the card directory once a second: one line per card
// node, a line for the control node, then "end"; or "missing" / "refused"
// when the directory is not there or the ssh user may not read it. Nothing
// the other side sends is trusted: node names must be card<N>, USB paths
// must look like one, and every other line is ignored.
#pragma once

#include <string>
#include <vector>

namespace dq4410cli::remote {

// One card node of the other side and the USB path its card service wrote
// beside it ("usb:1-2"), empty for a simulated card.
struct RemoteCard {
    std::string name;  // "card0"
    std::string usbPath;
    bool operator==(const RemoteCard& o) const { return name == o.name && usbPath == o.usbPath; }
};

struct Listing {
    enum class State { Listed, Missing, Refused };
    State state = State::Listed;
    std::vector<RemoteCard> cards;  // in the order listed
    bool control = false;           // the directory has a control node
};

// "card" and 1 to 9 digits.
bool IsCardNodeName(const std::string& name);
// "usb:" then a bus number and port path ("usb:1-2.3"), at most 64 characters.
bool IsUsbPathText(const std::string& text);
// `text` as one word for a POSIX shell (single quotes).
std::string ShellQuote(const std::string& text);
// The loop the other side runs for directory `dir`, every `seconds`.
std::string WatchScript(const std::string& dir, unsigned seconds);

// Reads the loop's lines; a listing is complete at its last line.
class ListingReader {
public:
    // True when `line` completed a listing, then in *done.
    bool Feed(const std::string& line, Listing* done);

private:
    Listing m_partial;
};

}  // namespace dq4410cli::remote
