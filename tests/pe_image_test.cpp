// Halvedo.dll as the Windows loader reads it: its export table, its import table, its flags.
// Read from the file, not through the loader, so it shows what any host will find.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

#ifdef _WIN64
using NtHeaders = IMAGE_NT_HEADERS64;
// The machine type follows the bitness of this test program, as do NtHeaders and Thunk. The
// headers and thunks are read through those layouts, so the images examined must be built for the
// same architecture as the test.
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
// The top bit of an import thunk, bit 63 here and bit 31 in a 32-bit image, marks an import by
// ordinal. Otherwise the thunk holds the RVA of a hint and a name.
constexpr ULONGLONG kOrdinalFlag = IMAGE_ORDINAL_FLAG64;
using Thunk = ULONGLONG;
#else
using NtHeaders = IMAGE_NT_HEADERS32;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr ULONGLONG kOrdinalFlag = IMAGE_ORDINAL_FLAG32;
using Thunk = DWORD;
#endif

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Holds the raw file and parses nothing ahead of time: each accessor works its way from the DOS
// header again. The references and pointers it hands out point into bytes_, so they are valid only
// while the PeImage lives.
class PeImage {
 public:
  // A file that cannot be opened raises no error here and leaves bytes_ empty; the first header
  // read then throws from at().
  explicit PeImage(const char *path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), {});
  }

  const std::string &bytes() const { return bytes_; }
  const NtHeaders &nt() const { return at<NtHeaders>(at<IMAGE_DOS_HEADER>(0).e_lfanew); }
  const IMAGE_DATA_DIRECTORY &directory(int index) const {
    return nt().OptionalHeader.DataDirectory[index];
  }

  const IMAGE_SECTION_HEADER *sections() const {
    // The section table starts right after the optional header, whose length is taken from the
    // file header rather than from sizeof.
    return reinterpret_cast<const IMAGE_SECTION_HEADER *>(
        reinterpret_cast<const char *>(&nt().OptionalHeader) + nt().FileHeader.SizeOfOptionalHeader);
  }

  // How often `text` occurs in the sections the loader maps (debug sections are not mapped).
  int loaded_occurrences(const std::string &text) const {
    int found = 0;
    for (int i = 0; i < nt().FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER &s = sections()[i];
      if (s.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) continue;
      const std::string data = bytes_.substr(s.PointerToRawData, s.SizeOfRawData);
      // The search resumes one byte after each hit, so overlapping occurrences count too: "aa" is
      // found twice in "aaa".
      for (std::size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + 1))
        ++found;
    }
    return found;
  }

  // File offset of a relative virtual address, through the section table.
  std::size_t offset(DWORD rva) const {
    for (int i = 0; i < nt().FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER &s = sections()[i];
      // The raw size is rounded up to the file alignment and the virtual size is not, so either
      // can be the larger. With VirtualAddress 0x3000 and PointerToRawData 0x1200, RVA 0x3010
      // becomes file offset 0x1210.
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    throw std::out_of_range("RVA outside every section");
  }
  template <class T>
  const T &at_rva(DWORD rva) const { return at<T>(offset(rva)); }
  // Copies up to the first zero byte, so the result does not depend on the image's lifetime.
  std::string string_at(DWORD rva) const { return bytes_.c_str() + offset(rva); }

  template <class T>
  const T &at(std::size_t offset) const {
    if (offset + sizeof(T) > bytes_.size()) throw std::out_of_range("truncated image");
    return *reinterpret_cast<const T *>(bytes_.data() + offset);
  }

 private:
  std::string bytes_;
};

struct Exports {
  std::string dll_name;
  DWORD ordinal_base = 0;
  // Entries in the export address table, including those without a name, which `ordinals` cannot
  // show.
  DWORD functions = 0;
  std::map<std::string, DWORD> ordinals;  // name -> ordinal
};

// Names and name ordinals are parallel arrays: entry i of one belongs to entry i of the other. An
// image without an export directory gives an Exports with its defaults.
Exports exports_of(const PeImage &image) {
  Exports result;
  const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir.Size == 0) return result;
  const auto &table = image.at_rva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  result.dll_name = image.string_at(table.Name);
  result.ordinal_base = table.Base;
  result.functions = table.NumberOfFunctions;
  for (DWORD i = 0; i < table.NumberOfNames; ++i) {
    const DWORD name = image.at_rva<DWORD>(table.AddressOfNames + 4 * i);
    // This is a zero-based index into the address table, not yet an ordinal. With Base 1, index 0
    // becomes ordinal 1.
    const WORD index = image.at_rva<WORD>(table.AddressOfNameOrdinals + 2 * i);
    result.ordinals[image.string_at(name)] = table.Base + index;
  }
  return result;
}

// Imported DLL (lower case) -> names imported from it; "#N" for an import by ordinal.
std::map<std::string, std::set<std::string>> imports_of(const PeImage &image) {
  std::map<std::string, std::set<std::string>> result;
  const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  // The list ends at a descriptor whose Name is zero; the directory's Size is not consulted.
  for (DWORD at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto &descriptor = image.at_rva<IMAGE_IMPORT_DESCRIPTOR>(at);
    if (descriptor.Name == 0) break;
    // Indexing creates the entry before any name is read, so a DLL with no names still appears,
    // and two descriptors for one DLL merge into one set.
    std::set<std::string> &names = result[lower(image.string_at(descriptor.Name))];
    // In the file both arrays can describe the imports, but some linkers leave OriginalFirstThunk
    // zero, and then only FirstThunk has them.
    const DWORD thunks = descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
    for (DWORD t = thunks;; t += sizeof(Thunk)) {
      const Thunk thunk = image.at_rva<Thunk>(t);
      if (thunk == 0) break;
      // Only the low 16 bits are the ordinal: in a 32-bit image, 0x80000007 is recorded as "#7".
      if (thunk & kOrdinalFlag)
        names.insert("#" + std::to_string(thunk & 0xFFFF));
      else
        names.insert(image.string_at(static_cast<DWORD>(thunk) + 2));  // after the hint
    }
  }
  return result;
}

TEST(PeImage, ExportsComSendStrAloneUndecoratedAtOrdinalOne) {
  const PeImage image("Halvedo.dll");
  // Fatal, because the optional header and everything found through it would be misread with the
  // other bitness's layout.
  ASSERT_EQ(image.nt().FileHeader.Machine, kMachine);
  const Exports exports = exports_of(image);
  EXPECT_EQ(exports.dll_name, "Halvedo.dll");
  EXPECT_EQ(exports.ordinal_base, 1u);
  // Catches an export by ordinal alone, which the comparison of names below would miss.
  EXPECT_EQ(exports.functions, 1u);
  EXPECT_EQ(exports.ordinals, (std::map<std::string, DWORD>{{"ComSend_Str", 1}}));
}

TEST(PeImage, ImportsComSendByNameFromApiComAndNoRunTimeDll) {
  const PeImage image("Halvedo.dll");
  const auto imports = imports_of(image);
  // Fatal, since at() on the next line would throw for a missing key.
  ASSERT_EQ(imports.count("api_com.dll"), 1u) << testing::PrintToString(imports);
  EXPECT_EQ(imports.at("api_com.dll"), std::set<std::string>{"com_send"});
  for (const auto &[dll, names] : imports)
    EXPECT_TRUE(dll == "api_com.dll" || dll == "kernel32.dll" || dll == "msvcrt.dll")
        << "imports from " << dll << ", which a host would have to ship";
  // Bound by the loader when the DLL loads: no delay-load entry, and no name to look it up by
  // at run time besides the import table's own.
  EXPECT_EQ(image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
  // The explicit length 9 keeps the terminating zero in the search text, so a longer name that
  // merely starts with com_send is not counted. The one hit expected is the import table's own.
  EXPECT_EQ(image.loaded_occurrences(std::string("com_send\0", 9)), 1)
      << "\"com_send\" appears in the loaded image beyond the import table";
}

TEST(PeImage, FlagsAslrAndDepAndAllowsSehHandlers) {
  // The temporary image is gone after this statement, so the flags are copied out by value.
  const WORD flags = PeImage("Halvedo.dll").nt().OptionalHeader.DllCharacteristics;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << std::hex << flags;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << std::hex << flags;
#ifdef _WIN64
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << std::hex << flags;
#else
  // The line's release runs as an SEH handler of this image: NO_SEH would make the system refuse it.
  EXPECT_FALSE(flags & IMAGE_DLLCHARACTERISTICS_NO_SEH) << std::hex << flags;
#endif
}

TEST(PeImage, HalvedoSendAndTheReferenceApiComNeedOnlySystemDlls) {
  for (const char *path : {"../halvedo-send.exe", "../api_com.dll"}) {
    const PeImage image(path);
    // Reports a missing file by its path before parsing it would throw.
    ASSERT_FALSE(image.bytes().empty()) << path;
    for (const auto &[dll, names] : imports_of(image))
      EXPECT_TRUE(dll == "kernel32.dll" || dll == "msvcrt.dll") << path << " imports from " << dll;
  }
  // com_send as every api_com.dll has it, and the reference one's reason of a failure.
  EXPECT_EQ(exports_of(PeImage("../api_com.dll")).ordinals,
            (std::map<std::string, DWORD>{{"api_com_last_error", 1}, {"com_send", 2}}));
}

// The version resource, read as installers and Explorer read it: through the version API.
struct VersionCase {
  const char *path;
  const char *file_name;
  DWORD file_type;
};

// Looks in one language and code page block only. A string that is absent or stored under another
// block comes back as "", which the callers' comparisons turn into a failure.
std::string version_string(const std::vector<char> &info, const char *name) {
  void *value = nullptr;
  UINT size = 0;
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(info.data(), key.c_str(), &value, &size) || size == 0) return "";
  return static_cast<const char *>(value);
}

TEST(PeImage, EveryBinaryCarriesItsVersionResource) {
  const VersionCase cases[] = {{"Halvedo.dll", "Halvedo.dll", VFT_DLL},
                               {"../api_com.dll", "api_com.dll", VFT_DLL},
                               {"../halvedo-send.exe", "halvedo-send.exe", VFT_APP}};
  const std::string version = std::to_string(HALVEDO_VERSION_MAJOR) + "." +
                              std::to_string(HALVEDO_VERSION_MINOR) + "." +
                              std::to_string(HALVEDO_VERSION_PATCH);
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.path);
    const DWORD size = GetFileVersionInfoSizeA(c.path, nullptr);
    ASSERT_NE(size, 0u) << "no version resource: error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(c.path, 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixed_size = 0;
    // The root block "\\" yields the fixed version data. `fixed` points into `info`, which has to
    // outlive it.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &fixed_size));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Major goes in the high 16 bits and minor in the low: 1.2 gives 0x00010002. The patch number
    // below sits in the high half alone, so 3 gives 0x00030000.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(HALVEDO_VERSION_MAJOR << 16 | HALVEDO_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(HALVEDO_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, c.file_type);
    EXPECT_EQ(version_string(info, "ProductName"), "Halvedo");
    EXPECT_EQ(version_string(info, "FileVersion"), version);
    EXPECT_EQ(version_string(info, "ProductVersion"), version);
    EXPECT_EQ(version_string(info, "OriginalFilename"), c.file_name);
    // Both sides keep the dot: "Halvedo.dll" is cut to "Halvedo.", and a dot is added to
    // InternalName to match. Case is ignored.
    EXPECT_EQ(lower(version_string(info, "InternalName") + "."),
              lower(std::string(c.file_name).substr(0, std::string(c.file_name).rfind('.') + 1)));
    EXPECT_NE(version_string(info, "FileDescription"), "");
    EXPECT_NE(version_string(info, "LegalCopyright").find("Copyright"), std::string::npos);
  }
}

}  // namespace
