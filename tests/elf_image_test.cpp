// libHalvedo.so as the dynamic loader reads it: what it exports, what it needs, when it binds.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct ElfImage {
  std::set<std::string> exported;   // defined global or weak dynamic symbols, name@@VERSION when versioned
  std::set<std::string> undefined;  // dynamic symbols bound from other objects
  std::vector<std::string> needed;
  bool binds_now = false;
  std::string runpath;
  std::string soname;

  explicit ElfImage(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
    if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return;
    const auto &header = at<Elf64_Ehdr>(0);
    // The version definitions first (index -> name), for the symbols' versions below.
    std::vector<std::string> version_names(16);
    const Elf64_Half *versions = nullptr;
    for (int i = 0; i < header.e_shnum; ++i) {
      const auto &section = at<Elf64_Shdr>(header.e_shoff + i * header.e_shentsize);
      const auto &strings = at<Elf64_Shdr>(header.e_shoff + section.sh_link * header.e_shentsize);
      if (section.sh_type == SHT_GNU_versym) versions = &at<Elf64_Half>(section.sh_offset);
      if (section.sh_type != SHT_GNU_verdef) continue;
      std::size_t offset = section.sh_offset;
      for (std::size_t d = 0; d < section.sh_info; ++d) {
        const auto &definition = at<Elf64_Verdef>(offset);
        const auto &aux = at<Elf64_Verdaux>(offset + definition.vd_aux);
        if (definition.vd_ndx >= version_names.size()) version_names.resize(definition.vd_ndx + 1);
        if (!(definition.vd_flags & VER_FLG_BASE))
          version_names[definition.vd_ndx] = bytes.c_str() + strings.sh_offset + aux.vda_name;
        offset += definition.vd_next;
      }
    }
    for (int i = 0; i < header.e_shnum; ++i) {
      const auto &section = at<Elf64_Shdr>(header.e_shoff + i * header.e_shentsize);
      const auto &strings = at<Elf64_Shdr>(header.e_shoff + section.sh_link * header.e_shentsize);
      if (section.sh_type == SHT_DYNSYM) {
        for (std::size_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
          const auto &symbol = at<Elf64_Sym>(section.sh_offset + s * sizeof(Elf64_Sym));
          std::string name = bytes.c_str() + strings.sh_offset + symbol.st_name;
          const int binding = ELF64_ST_BIND(symbol.st_info);
          if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
          if (symbol.st_shndx == SHN_UNDEF) {
            undefined.insert(name);
            continue;
          }
          const unsigned version = versions ? versions[s] & 0x7fff : 0;
          // The linker's own absolute symbol for each version node it defines.
          if (symbol.st_shndx == SHN_ABS && version < version_names.size() && name == version_names[version]) continue;
          if (version < version_names.size() && !version_names[version].empty()) name += "@@" + version_names[version];
          exported.insert(name);
        }
      } else if (section.sh_type == SHT_DYNAMIC) {
        for (std::size_t d = 0; d < section.sh_size / sizeof(Elf64_Dyn); ++d) {
          const auto &entry = at<Elf64_Dyn>(section.sh_offset + d * sizeof(Elf64_Dyn));
          if (entry.d_tag == DT_NEEDED)
            needed.push_back(bytes.c_str() + strings.sh_offset + entry.d_un.d_val);
          if (entry.d_tag == DT_SONAME)
            soname = bytes.c_str() + strings.sh_offset + entry.d_un.d_val;
          if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH)
            runpath = bytes.c_str() + strings.sh_offset + entry.d_un.d_val;
          if (entry.d_tag == DT_BIND_NOW || (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) ||
              (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)))
            binds_now = true;
        }
      }
    }
  }

 private:
  template <class T>
  const T &at(std::size_t offset) const {
    if (offset + sizeof(T) > bytes.size()) throw std::out_of_range("truncated ELF image");
    return *reinterpret_cast<const T *>(bytes.data() + offset);
  }
  std::string bytes;
};

TEST(ElfImage, ExportsComSendStrAloneAndBindsComSendFromLibapiComAtLoad) {
  const ElfImage image(HALVEDO_LIBRARY);
  // Under a named version node, so that a program linked against it records which interface
  // it needs and the Debian symbols file can name it.
  EXPECT_EQ(image.exported, std::set<std::string>{"ComSend_Str@@HALVEDO_1"});
  EXPECT_EQ(image.undefined.count("com_send"), 1u);
  EXPECT_NE(std::find(image.needed.begin(), image.needed.end(), "libapi_com.so"), image.needed.end())
      << "DT_NEEDED entries: " << testing::PrintToString(image.needed);
  // Nothing of the maths library is used: a DT_NEEDED on it is a dependency for nothing.
  EXPECT_EQ(std::find(image.needed.begin(), image.needed.end(), "libm.so.6"), image.needed.end())
      << "DT_NEEDED entries: " << testing::PrintToString(image.needed);
  EXPECT_TRUE(image.binds_now) << "linked without -z now: com_send would be bound on first use";
  EXPECT_EQ(image.runpath, "$ORIGIN") << "a run path of the build machine's";
  EXPECT_EQ(image.soname, HALVEDO_SONAME);
  for (const std::string &symbol : image.undefined)
    EXPECT_NE(symbol.rfind("pthread_", 0), 0u) << "the line sender takes no lock: " << symbol;
}

}  // namespace
