// The library's binary interface as the dynamic linker sees it: the names
// each built library exports, and which of them are functions, against the
// list kept in driver/exports/dq4410.symbols. A change to the exports, or a
// helper that leaks out, shows here before any caller meets it. The ordinal
// table has its own test (test_ordinals.cpp).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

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
