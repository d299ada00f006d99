// The library's binary interface: the names each built library exports, and
// which of them are functions, as the dynamic linker sees them, against the
// list kept in driver/exports/dq4410.symbols; and the argument lists of the
// public header. A change to the exports, or a helper that leaks out, shows
// here before any caller meets it. The ordinal table has its own test
// (test_ordinals.cpp).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "dq4410.h"

namespace {

// What the names stand for: each export's return and argument types as
// callers that bind by name or ordinal (Morvik, the Python package) were
// built against. A change to one in the header stops this file compiling.
#define DQ4410_EXPECT_SIGNATURE(name, result, ...) \
    static_assert(std::is_same_v<decltype(&name), result(DQ4410_CALL*)(__VA_ARGS__)>, #name)
DQ4410_EXPECT_SIGNATURE(DQ4410_DeviceOpen, int32_t, unsigned, HANDLE*);
DQ4410_EXPECT_SIGNATURE(DQ4410_DeviceClose, int32_t, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_GetDeviceCount, int32_t, unsigned*);
DQ4410_EXPECT_SIGNATURE(DQ4410_GetDevicePhyID, int32_t, HANDLE, unsigned*);
DQ4410_EXPECT_SIGNATURE(DQ4410_GetErrorString, int32_t, int, char*, unsigned);
DQ4410_EXPECT_SIGNATURE(BulkRead, int32_t, HANDLE, unsigned, void*, unsigned, unsigned*);
DQ4410_EXPECT_SIGNATURE(BulkWrite, int32_t, HANDLE, unsigned, void*, unsigned, unsigned*);
DQ4410_EXPECT_SIGNATURE(SetInterface, int32_t, HANDLE, unsigned);
DQ4410_EXPECT_SIGNATURE(USB_Reset, int32_t, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_InitChan, int32_t, HANDLE, unsigned, unsigned, unsigned, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_CfgTiming, int32_t, HANDLE, unsigned, double, unsigned, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_Start, int32_t, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_Stop, int32_t, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_Read, int32_t, HANDLE, unsigned, unsigned*, unsigned*, unsigned, unsigned,
                        double);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_RegisterNSamplesEvent, int32_t, HANDLE, unsigned, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_WaitSamplesEvent, int32_t, HANDLE, double);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_RegisterEventDone, int32_t, HANDLE, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_WaitDoneEvent, int32_t, HANDLE, double);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_CfgDigEdgeTrig, int32_t, HANDLE, unsigned, unsigned, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_DisableTrig, int32_t, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_ConvLsbToVolt, int32_t, unsigned, const unsigned*, unsigned, double*,
                        unsigned, unsigned*);
DQ4410_EXPECT_SIGNATURE(DQ4410_AI_CfgDigAreaTrig, int32_t, HANDLE, unsigned, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_DIO_Write, int32_t, HANDLE, unsigned, const unsigned char*, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_DIO_Read, int32_t, HANDLE, unsigned, unsigned char*, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_InitChan, int32_t, HANDLE, unsigned, double, double);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_Write, int32_t, HANDLE, unsigned, unsigned, unsigned, const double*,
                        unsigned, double);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_Start, int32_t, HANDLE, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_Stop, int32_t, HANDLE, unsigned, unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_RegisterEventDone, int32_t, HANDLE, unsigned, HANDLE);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_WaitDoneEvent, int32_t, HANDLE, unsigned, double);
// Outside the ordinal table (bound by name).
DQ4410_EXPECT_SIGNATURE(DQ4410_GetDeviceDescription, int32_t, unsigned, char*, unsigned, unsigned*);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_GetPlayLimit, int32_t, HANDLE, double*);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_Play, int32_t, HANDLE, unsigned, unsigned, const double*, double,
                        unsigned);
DQ4410_EXPECT_SIGNATURE(DQ4410_AO_GetPlayReport, int32_t, HANDLE, unsigned, double*, unsigned);
static_assert(std::is_same_v<decltype(&DQ4410_GetProcByOrdinal), void* (*)(unsigned)>);
static_assert(sizeof(HANDLE) == sizeof(void*));
#undef DQ4410_EXPECT_SIGNATURE

struct Symbol {
    std::string name;
    std::string kind;  // "function", "object" or "other"

    bool operator==(const Symbol& o) const { return name == o.name && kind == o.kind; }
    bool operator<(const Symbol& o) const { return name < o.name || (name == o.name && kind < o.kind); }
};

struct Library {
    std::string soname;
    std::vector<Symbol> symbols;  // sorted
};

// Reads the dynamic symbol table and the SONAME of an ELF file of either word
// size, as the types of <elf.h> describe it. Fails the test on a file that is
// not one. Only what another program can bind to counts: defined, global or
// weak, not hidden.
template <class Ehdr, class Shdr, class Sym, class Dyn>
void ReadElf(const std::string& bytes, Library* out) {
    auto at = [&](size_t offset, size_t size) -> const char* {
        if (offset > bytes.size() || size > bytes.size() - offset) {
            ADD_FAILURE() << "ELF structure beyond the end of the file";
            return nullptr;
        }
        return bytes.data() + offset;
    };
    Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    ASSERT_EQ(eh.e_shentsize, sizeof(Shdr));
    std::vector<Shdr> sections(eh.e_shnum);
    const char* table = at(eh.e_shoff, sizeof(Shdr) * eh.e_shnum);
    ASSERT_NE(table, nullptr);
    std::memcpy(sections.data(), table, sizeof(Shdr) * eh.e_shnum);

    auto text = [&](const Shdr& strings, size_t index) -> std::string {
        const char* base = at(strings.sh_offset, strings.sh_size);
        if (!base || index >= strings.sh_size) return {};
        return std::string(base + index, strnlen(base + index, strings.sh_size - index));
    };

    bool dynsym = false;
    for (const Shdr& s : sections) {
        if (s.sh_link >= sections.size()) continue;
        const Shdr& strings = sections[s.sh_link];
        if (s.sh_type == SHT_DYNSYM) {
            dynsym = true;
            const char* data = at(s.sh_offset, s.sh_size);
            ASSERT_NE(data, nullptr);
            for (size_t i = 1; i < s.sh_size / sizeof(Sym); ++i) {
                Sym sym;
                std::memcpy(&sym, data + i * sizeof(Sym), sizeof sym);
                const unsigned bind = sym.st_info >> 4, type = sym.st_info & 0xf;
                const unsigned visibility = sym.st_other & 0x3;
                if (sym.st_shndx == SHN_UNDEF || visibility == STV_HIDDEN || visibility == STV_INTERNAL)
                    continue;
                if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
                const char* kind = type == STT_FUNC ? "function" : type == STT_OBJECT ? "object" : "other";
                out->symbols.push_back({text(strings, sym.st_name), kind});
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            const char* data = at(s.sh_offset, s.sh_size);
            ASSERT_NE(data, nullptr);
            for (size_t i = 0; i < s.sh_size / sizeof(Dyn); ++i) {
                Dyn d;
                std::memcpy(&d, data + i * sizeof(Dyn), sizeof d);
                if (d.d_tag == DT_SONAME) out->soname = text(strings, d.d_un.d_val);
            }
        }
    }
    ASSERT_TRUE(dynsym) << "no dynamic symbol table";
    std::sort(out->symbols.begin(), out->symbols.end());
}

Library ReadLibrary(const std::string& path) {
    Library lib;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << path << " is not an ELF file";
        return lib;
    }
    if (bytes[EI_CLASS] == ELFCLASS64 && bytes.size() >= sizeof(Elf64_Ehdr))
        ReadElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(bytes, &lib);
    else if (bytes[EI_CLASS] == ELFCLASS32 && bytes.size() >= sizeof(Elf32_Ehdr))
        ReadElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(bytes, &lib);
    else ADD_FAILURE() << path << ": unknown ELF class";
    return lib;
}

// The kept list: one "name kind" line per symbol; '#' starts a comment.
std::vector<Symbol> ReadReference() {
    std::ifstream in(DQ4410_SYMBOLS_REFERENCE);
    EXPECT_TRUE(in) << DQ4410_SYMBOLS_REFERENCE;
    std::vector<Symbol> symbols;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        Symbol s;
        if (!(fields >> s.name)) continue;
        EXPECT_TRUE(fields >> s.kind) << "no kind for " << s.name;
        symbols.push_back(s);
    }
    std::sort(symbols.begin(), symbols.end());
    return symbols;
}

// The differences, a line each, and the whole list as the file would hold it,
// so that a deliberate change to the interface is one copy away.
std::string Differences(const std::vector<Symbol>& want, const std::vector<Symbol>& got) {
    std::vector<Symbol> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::ostringstream out;
    for (const Symbol& s : missing) out << "  listed, not exported: " << s.name << " " << s.kind << "\n";
    for (const Symbol& s : extra) out << "  exported, not listed: " << s.name << " " << s.kind << "\n";
    out << "the library exports now (driver/exports/dq4410.symbols, if the change is meant):\n";
    for (const Symbol& s : got) out << s.name << " " << s.kind << "\n";
    return out.str();
}

void ExpectInterface(const std::string& path, const std::string& soname) {
    const std::vector<Symbol> want = ReadReference();
    ASSERT_FALSE(want.empty()) << "the kept list is empty";
    const Library lib = ReadLibrary(path);
    EXPECT_EQ(lib.soname, soname) << path;
    EXPECT_TRUE(lib.symbols == want) << path << "\n" << Differences(want, lib.symbols);
}

TEST(ExportedSymbols, Library64ExportsExactlyTheKeptList) {
    ExpectInterface(DQ4410_LIB64, "libDQ4410_64.so.1");
}

#ifdef DQ4410_LIB32
TEST(ExportedSymbols, Library32ExportsExactlyTheKeptList) {
    ExpectInterface(DQ4410_LIB32, "libDQ4410.so.1");
}
#endif

}  // namespace
