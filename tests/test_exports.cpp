// The shared library exports the 13 functions of the public header and
// nothing else of its own; the header compiles as C99.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_enc_pcm.h"

// Reads the built library as a plain file, collects the names it defines in its dynamic symbol
// table and compares them with a fixed list. Nothing is loaded or called for that. The second test
// calls this function, declared with C linkage, and expects 1.
extern "C" int kx_c99_host_check(void);

namespace {

// Names of the defined global and weak symbols of an ELF64 file's .dynsym.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  // A missing, short or foreign file gives an empty set, which fails the comparison with the
  // expected names instead of passing unnoticed.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_type != SHT_DYNSYM) continue;
    // For a SHT_DYNSYM section sh_link is the index of the string table that holds its names.
    const Elf64_Shdr &strtab = sections.at(sh.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are the library's imports, and local symbols are not visible to other
      // modules.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(image.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

} // namespace

TEST(Exports, ExactlyTheThirteenFunctions) {
  const std::set<std::string> expected = {"pcmOutAudioNew",
                                          "pcmOutAudioInit",
                                          "pcmOutAudioPutBytes",
                                          "pcmOutAudioPutBytesEx",
                                          "pcmOutAudioDone",
                                          "pcmOutAudioFree",
                                          "pcmOutAudioDefaults",
                                          "pcmOutAudioChkSettings",
                                          "pcmOutAudioCheckSettings",
                                          "pcmOutAudioCheckFirst",
                                          "pcmOutAudioCheckNext",
                                          "pcmOutAudioGetAPIExt",
                                          "pcmOutAudioGetLastErrString"};
  std::set<std::string> found = defined_dynamic_symbols(KX_LIBRARY_FILE);
  // Sanitizer runtimes linked into an instrumented build add their own.
  std::erase_if(found, [](const std::string &n) {
    return n.rfind("__asan", 0) == 0 || n.rfind("__ubsan", 0) == 0 || n.rfind("__sanitizer", 0) == 0 ||
           n.rfind("__lsan", 0) == 0;
  });
  EXPECT_EQ(found, expected);
}

TEST(Exports, HeaderServesAPlainC99Host) { EXPECT_EQ(kx_c99_host_check(), 1); }
