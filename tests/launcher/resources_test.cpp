// The version resource and the application manifest, read back from the
// built launcher executables as Windows reads them.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "manifest_reader.h"

namespace launcher_tests {
namespace {

struct Deliverable {
  std::string name;
  const char* program;
};

// The build passes the paths of the executables in.
const Deliverable kDeliverables[] = {{"ferrolt", FERROLT_PROGRAM}, {"wendrisk", WENDRISK_PROGRAM}};

// GoogleTest appends this to the name of each test instance, so the names must be unique and hold
// only letters, digits and underscores.
std::string deliverable_name(const testing::TestParamInfo<Deliverable>& info) { return info.param.name; }

// The version 8.0.3020.1 as the fixed part holds it: major.minor, build.revision.
constexpr DWORD kVersionHigh = MAKELONG(0, 8);
// MAKELONG takes the low word first: build 3020 goes into the high word and revision 1 into the
// low one, giving 3020 * 65536 + 1 = 197918721.
constexpr DWORD kVersionLow = MAKELONG(1, 3020);
constexpr WORD kLanguageNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
// 1200 is the code page of UTF-16 and 0x04b0 in hexadecimal, which is why the string table is
// called 000004b0: language 0000, then code page 04b0.
constexpr WORD kUnicodeCodePage = 1200;
constexpr WORD kVersionResourceId = 1;
constexpr WORD kManifestResourceId = 1;  // the manifest a program's process is created with

// Returns an empty block both when the program has no version resource and when reading it fails.
// Pointers that VerQueryValueA gives out point into this block, so the caller keeps it alive while
// using them.
std::vector<char> version_info(const char* program) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(program, &ignored);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoA(program, 0, size, block.data())) block.clear();
  return block;
}

// Copies the value out of the block. A name that is absent yields "(missing)", which differs from
// every required value and so shows up in the failure message.
std::string version_string(std::vector<char>& block, const std::string& name) {
  char* value = nullptr;
  UINT length = 0;
  std::string query = "\\StringFileInfo\\000004b0\\" + name;
  if (!VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) {
    return "(missing)";
  }
  return std::string(value);
}

// The raw resource as the executable holds it.
class ExecutableResources {
 public:
  // Loading as a data file runs no code of the launcher and does not load the libraries it links.
  // On failure module_ stays null. Callers check loaded() first, because the resource functions
  // take a null module to mean the running test program itself.
  explicit ExecutableResources(const char* program)
      : module_(LoadLibraryExA(program, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~ExecutableResources() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // The handle has one owner; a copy would free the same module a second time.
  ExecutableResources(const ExecutableResources&) = delete;
  ExecutableResources& operator=(const ExecutableResources&) = delete;

  bool loaded() const { return module_ != nullptr; }

  // Returns a copy, so the bytes stay valid after the module is freed. Resource data has no
  // terminating null, hence the explicit size. An absent resource gives an empty string.
  std::string bytes(const char* type, WORD id) const {
    HRSRC resource = FindResourceA(module_, MAKEINTRESOURCEA(id), type);
    if (resource == nullptr) return "";
    HGLOBAL loaded = LoadResource(module_, resource);
    const char* data = static_cast<const char*>(LockResource(loaded));
    return data == nullptr ? "" : std::string(data, SizeofResource(module_, resource));
  }

  std::vector<WORD> languages(const char* type, WORD id) const {
    std::vector<WORD> found;
    // The callback is a plain function pointer, so the lambda cannot capture anything; the address
    // of the result vector travels through the LONG_PTR parameter instead.
    EnumResourceLanguagesA(
        module_, type, MAKEINTRESOURCEA(id),
        [](HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
          // TRUE continues the enumeration, so a resource filed under a second language is listed
          // as well.
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    return found;
  }

 private:
  HMODULE module_;
};

// One node of the version block: length, value length, type, a UTF-16 key,
// the value and the children, each part aligned to 4 bytes.
struct VersionNode {
  std::string key;
  std::vector<VersionNode> children;
};

// Reads a little-endian word: the bytes B0 04 give 0x04B0. The casts to unsigned char keep a byte
// of 0x80 or more from being sign-extended into the high half. The caller must keep offset + 1
// inside the block.
WORD word_at(const std::string& block, size_t offset) {
  return static_cast<WORD>(static_cast<unsigned char>(block[offset]) | static_cast<unsigned char>(block[offset + 1]) << 8);
}

// Rounds up to the next multiple of 4 and leaves multiples alone: 38 becomes 40, and 40 stays 40.
size_t aligned(size_t offset) { return (offset + 3) & ~size_t{3}; }

// Reads the node at offset and, recursively, its children. Offsets count from the start of the
// whole block, because the alignment does too. For the root, the key VS_VERSION_INFO takes bytes 6
// to 35 and its terminator ends at 38; the value then starts at 40, and after its 52 bytes the
// first child starts at 92.
VersionNode read_version_node(const std::string& block, size_t offset) {
  constexpr WORD kTextValue = 1;
  VersionNode node;
  size_t end = offset + word_at(block, offset);
  WORD value_length = word_at(block, offset + 2);
  WORD type = word_at(block, offset + 4);
  size_t position = offset + 6;
  for (; position + 1 < block.size() && word_at(block, position) != 0; position += 2) {
    node.key += static_cast<char>(word_at(block, position));
  }
  position = aligned(position + 2);
  // A text value gives its length in UTF-16 units, a binary one in bytes, so only the former is
  // doubled.
  position = aligned(position + (type == kTextValue ? 2 * value_length : value_length));
  while (position < end && position < block.size()) {
    VersionNode child = read_version_node(block, position);
    size_t child_length = word_at(block, position);
    node.children.push_back(std::move(child));
    // A child of length 0 would leave position where it is and the loop would not end.
    if (child_length == 0) break;
    // The length of a child leaves out the padding that follows it, so the next one starts at the
    // aligned offset.
    position = aligned(position + child_length);
  }
  return node;
}

class VersionResource : public testing::TestWithParam<Deliverable> {};

TEST_P(VersionResource, FixedPartNamesTheVersionTheSystemAndTheType) {
  std::vector<char> block = version_info(GetParam().program);
  ASSERT_FALSE(block.empty()) << "no version resource in " << GetParam().program;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // The fields below are read through the returned pointer, so the size of the structure is
  // asserted first.
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, kVersionHigh);
  EXPECT_EQ(fixed->dwFileVersionLS, kVersionLow);
  EXPECT_EQ(fixed->dwProductVersionMS, kVersionHigh);
  EXPECT_EQ(fixed->dwProductVersionLS, kVersionLow);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_P(VersionResource, HasOneLanguageNeutralUnicodeStringTableWithTheNames) {
  std::vector<char> block = version_info(GetParam().program);
  ASSERT_FALSE(block.empty());
  WORD* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  // The length is in bytes: one pair of words is 4, and a second translation would make it 8.
  ASSERT_EQ(length, 2 * sizeof(WORD)) << "one language and code page pair";
  EXPECT_EQ(translation[0], kLanguageNeutral);
  EXPECT_EQ(translation[1], kUnicodeCodePage);

  const std::map<std::string, std::string> required = {
      {"FileVersion", "8.0.3020.1"},
      {"ProductVersion", "8.0.3020.1"},
      {"Full Version", "1.8.0_302-b01"},
      {"InternalName", GetParam().name},
      {"OriginalFilename", GetParam().name + ".exe"},
  };
  for (const auto& [name, value] : required) EXPECT_EQ(version_string(block, name), value) << name;

  // VerQueryValueA answers only for a path that is asked for, so it cannot show that there is no
  // further string table. For that the raw resource is walked.
  ExecutableResources resources(GetParam().program);
  ASSERT_TRUE(resources.loaded());
  VersionNode root = read_version_node(resources.bytes(MAKEINTRESOURCEA(16) /* RT_VERSION */, kVersionResourceId), 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  std::vector<std::string> tables;
  // The children of StringFileInfo are the string tables, keyed by language and code page.
  // Comparing the whole list below catches an additional table as well as a missing one.
  for (const VersionNode& child : root.children) {
    if (child.key != "StringFileInfo") continue;
    for (const VersionNode& table : child.children) tables.push_back(table.key);
  }
  EXPECT_EQ(tables, std::vector<std::string>{"000004b0"});
}

TEST_P(VersionResource, AndTheManifestAreFiledLanguageNeutral) {
  ExecutableResources resources(GetParam().program);
  ASSERT_TRUE(resources.loaded());
  // Comparing complete lists rejects an absent resource, which gives an empty list, and also a
  // second copy under another language.
  EXPECT_EQ(resources.languages(RT_VERSION, kVersionResourceId), std::vector<WORD>{kLanguageNeutral});
  EXPECT_EQ(resources.languages(RT_MANIFEST, kManifestResourceId), std::vector<WORD>{kLanguageNeutral});
}

INSTANTIATE_TEST_SUITE_P(Deliverables, VersionResource, testing::ValuesIn(kDeliverables), deliverable_name);

// The order matters: expected_manifest appends the entries in this order, and the comparison goes
// by position.
const char* const kSupportedSystems[] = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
};

// Lists the elements in document order, each as its path from the root, its attributes and its
// text. An xmlns stands only at the element that declares it; elements below that inherit it have
// no entry for it.
std::vector<ManifestElement> expected_manifest(const std::string& name) {
  const std::string asm_v3 = "urn:schemas-microsoft-com:asm.v3";
  std::vector<ManifestElement> elements = {
      {"assembly", {{"xmlns", "urn:schemas-microsoft-com:asm.v1"}, {"manifestVersion", "1.0"}}, ""},
      {"assembly/assemblyIdentity",
       {{"type", "win32"}, {"name", "vellox." + name}, {"version", "8.0.3020.1"}, {"processorArchitecture", "amd64"}},
       ""},
      {"assembly/description", {}, name + " tool launcher"},
      {"assembly/dependency", {}, ""},
      {"assembly/dependency/dependentAssembly", {}, ""},
      {"assembly/dependency/dependentAssembly/assemblyIdentity",
       {{"type", "win32"},
        {"name", "Microsoft.Windows.Common-Controls"},
        {"version", "6.0.0.0"},
        {"processorArchitecture", "*"},
        {"publicKeyToken", "6595b64144ccf1df"},
        {"language", "*"}},
       ""},
      {"assembly/trustInfo", {{"xmlns", asm_v3}}, ""},
      {"assembly/trustInfo/security", {}, ""},
      {"assembly/trustInfo/security/requestedPrivileges", {}, ""},
      {"assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel",
       {{"level", "asInvoker"}, {"uiAccess", "false"}},
       ""},
      {"assembly/application", {{"xmlns", asm_v3}}, ""},
      {"assembly/application/windowsSettings", {}, ""},
      {"assembly/application/windowsSettings/dpiAware",
       {{"xmlns", "http://schemas.microsoft.com/SMI/2005/WindowsSettings"}},
       "true"},
      {"assembly/compatibility", {{"xmlns", "urn:schemas-microsoft-com:compatibility.v1"}}, ""},
      {"assembly/compatibility/application", {}, ""},
  };
  for (const char* system : kSupportedSystems) {
    elements.push_back({"assembly/compatibility/application/supportedOS", {{"Id", system}}, ""});
  }
  return elements;
}

class ApplicationManifest : public testing::TestWithParam<Deliverable> {};

TEST_P(ApplicationManifest, MatchesElementByElement) {
  ExecutableResources resources(GetParam().program);
  ASSERT_TRUE(resources.loaded());
  std::string manifest = resources.bytes(RT_MANIFEST, kManifestResourceId);
  ASSERT_FALSE(manifest.empty()) << "no manifest resource 1 in " << GetParam().program;
  std::optional<std::vector<ManifestElement>> elements = read_manifest_elements(manifest);
  ASSERT_TRUE(elements.has_value()) << manifest;

  std::vector<ManifestElement> expected = expected_manifest(GetParam().name);
  // Stopping at the shorter list keeps both indexes in range. Differences are reported by position
  // first, and the sizes compared afterwards reveal missing or surplus elements.
  for (size_t i = 0; i < std::min(elements->size(), expected.size()); ++i) {
    EXPECT_EQ((*elements)[i], expected[i]) << "element " << i;
  }
  EXPECT_EQ(elements->size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ApplicationManifest, testing::ValuesIn(kDeliverables), deliverable_name);

}  // namespace
}  // namespace launcher_tests
