// The card ID list: its text format and which source wins.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/usb_ids.h"

namespace dq4410::platform {
namespace {

// Each text is parsed on its own, and both the IDs and the rejected entries must match in order.
// Fields are hexadecimal in either case and may be short: "1:2" gives 0x0001 and 0x0002. A
// repeated pair is kept once, and a bad entry doesn't stop the parse: "1234:4410,oops" gives one
// ID and reports "oops".
TEST(UsbIds, ParsesPairsCommentsAndSeparators) {
    struct Case {
        const char* text;
        std::vector<UsbId> ids;
        std::vector<std::string> bad;
    };
    const Case cases[] = {
        {"1234:4410", {{0x1234, 0x4410}}, {}},
        {"1234:4410,1234:4411", {{0x1234, 0x4410}, {0x1234, 0x4411}}, {}},
        {"# cards of the lab\n1234:4410  # the old one\n\nABCD:ef01\n",
         {{0x1234, 0x4410}, {0xabcd, 0xef01}},
         {}},
        {"1234:4410, 1234:4410", {{0x1234, 0x4410}}, {}},
        {"1:2", {{0x0001, 0x0002}}, {}},
        {"12345:4410,1234:,:4410,zz:0001,1234-4410",
         {},
         {"12345:4410", "1234:", ":4410", "zz:0001", "1234-4410"}},
        {"1234:4410,oops", {{0x1234, 0x4410}}, {"oops"}},
        {"", {}, {}},
        {"# nothing\n", {}, {}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so entries rejected in one text can't show up in the next
        // comparison.
        std::vector<std::string> bad;
        EXPECT_EQ(parseUsbIds(c.text, &bad), c.ids) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }
}

// The sources are passed in order of precedence, and the first that holds an entry decides the
// whole result; lists are not merged.
TEST(UsbIds, FirstSourceWithEntriesWins) {
    // Each source has an ID of its own, so the result shows which one was used.
    const std::vector<UsbId> env = {{0x1111, 0x0001}}, file = {{0x2222, 0x0002}},
                             built = {{0x3333, 0x0003}};
    EXPECT_EQ(chooseUsbIds({"1111:0001", "2222:0002", "3333:0003"}), env);
    EXPECT_EQ(chooseUsbIds({"", "2222:0002", "3333:0003"}), file);
    // Text with nothing but a comment counts as empty, so the search goes on to the third source.
    EXPECT_EQ(chooseUsbIds({"", "# only a comment\n", "3333:0003"}), built);
    EXPECT_EQ(chooseUsbIds({"", "", ""}), std::vector<UsbId>{});
    // A source that says something wrong is not silently replaced by the next.
    std::vector<std::string> bad;
    // A rejected entry also ends the search: the result is empty although the second source holds
    // a valid ID, and the typo is reported.
    EXPECT_EQ(chooseUsbIds({"typo", "2222:0002", ""}, &bad), std::vector<UsbId>{});
    EXPECT_EQ(bad, std::vector<std::string>{"typo"});
}

// However long the list, each entry costs the same: 200 000 IDs are read in
// a moment (checking each against all before it took minutes).
TEST(UsbIds, ALongListCostsItsLength) {
    std::string text;
    for (uint32_t i = 0; i < 200000; ++i) {
        char entry[16];
        // The low 16 bits of i fill the second field and the rest raises the first, so all entries
        // differ: i = 199999 is 3 * 65536 + 3391, written as 1003:0d3f.
        std::snprintf(entry, sizeof entry, "%04x:%04x\n", 0x1000 + i / 65536, i % 65536);
        text += entry;
    }
    // It repeats the very first entry, so comparing neighbours alone would not catch it.
    text += "1000:0000\n";  // seen before
    // The clock starts once the text is built, so only parsing is timed.
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<UsbId> ids = parseUsbIds(text);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(ids.size(), 200000u);
    // The last new entry is still at the end, so the repeat was dropped and the order kept.
    EXPECT_EQ(ids.back(), (UsbId{0x1003, 0x0d3f}));
    EXPECT_LT(took, 10.0);
}

// The ID file is read like a service's configuration file: only a regular
// file of root or this user that nobody else may write, of a few lines. A
// FIFO or a device is not even read (it would block, or never end).
TEST(UsbIdsFile, OnlyATrustworthyRegularFileIsRead) {
    char tmpl[] = "/tmp/dq4410-usbids-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The mode is set by chmod after writing because the umask would trim what fopen creates, and
    // the 0666 and 0664 cases need their write bits.
    auto writeFile = [](const std::string& path, const std::string& text, mode_t mode) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        std::fwrite(text.data(), 1, text.size(), f);
        return std::fclose(f) == 0 && ::chmod(path.c_str(), mode) == 0;
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
        std::string text;     // what is read
        std::string refused;  // why not, as the start of the phrase
        bool needsRoot;
    };
    const Case cases[] = {
        {"a private file", [&](const std::string& p) { return writeFile(p, "1234:4410\n", 0644); },
         "1234:4410\n", "", false},
        {"a link to a private file",
         [&](const std::string& p) {
             // The link is followed, and the file it leads to is what has to meet the rules.
             return writeFile(p + ".real", "1234:4411\n", 0600) &&
                    ::symlink((p + ".real").c_str(), p.c_str()) == 0;
         },
         "1234:4411\n", "", false},
        {"missing", [](const std::string&) { return true; }, "", "", false},
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "",
         "is not a regular file", false},
        {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
         "", "is not a regular file", false},
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, "",
         "is not a regular file", false},
        {"writable by everyone", [&](const std::string& p) { return writeFile(p, "1234:4410\n", 0666); },
         "", "can be written by other users (mode 0666)", false},
        {"writable by the group", [&](const std::string& p) { return writeFile(p, "1234:4410\n", 0664); },
         "", "can be written by other users (mode 0664)", false},
        {"too large",
         [&](const std::string& p) {
             // One byte over the limit, the smallest size that must be refused.
             return writeFile(p, std::string(kUsbIdsFileMaxBytes + 1, '#'), 0644);
         },
         "", "is larger than", false},
        {"owned by another user",
         [&](const std::string& p) {
             return writeFile(p, "1234:4410\n", 0644) && ::chown(p.c_str(), 65534, 65534) == 0;
         },
         "", "belongs to user 65534", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Only root can give a file to another user, so that case is skipped for anyone else.
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string path = dir + "/ids" + std::to_string(i++);
        ASSERT_TRUE(c.make(path)) << c.what;
        // A starting value that no case expects shows that the call sets the reason itself,
        // clearing it on success and for a missing file.
        std::string refused = "unchanged";
        EXPECT_EQ(readUsbIdsFile(path.c_str(), &refused), c.text) << c.what;
        // rfind from position 0 matches only at the start, so the phrase may go on with details.
        // An empty expectation matches anything, hence the exact check below.
        EXPECT_EQ(refused.rfind(c.refused, 0), 0u) << c.what << ": " << refused;
        if (c.refused.empty()) {
            EXPECT_EQ(refused, "") << c.what;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace dq4410::platform
