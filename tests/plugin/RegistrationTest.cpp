// What the renderer sees of the plug-in before any node exists: the entry
// point, the record it fills, the declarations of the node type, the symbols
// the library exports, and the driver methods with fixed answers.
#include <dlfcn.h>
#include <elf.h>

#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "PluginHarness.h"

namespace plugintest {
namespace {

// A byte that still holds this value after a call counts as not written.
constexpr unsigned char kMarker = 0xA5;
constexpr std::size_t kRecordBytes = 64;  // more than the record, to see stray writes past it

using RecordBytes = std::array<unsigned char, kRecordBytes>;

// Returns the entry point from the copy the host has already loaded. RTLD_NOLOAD never loads a
// library, it only finds a resident one, so a null result means that the host's copy isn't there
// under this path or has no such symbol.
AtNodeLoaderFunction loadedNodeLoader() {
  pluginEntry();  // loaded by the host, as the renderer would
  void* library = dlopen(WZ_DISPLAY_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (!library) {
    return nullptr;
  }
  auto loader = reinterpret_cast<AtNodeLoaderFunction>(dlsym(library, "NodeLoader"));
  dlclose(library);  // drops only the reference NOLOAD took
  return loader;
}

// Runs the loader on a block filled with markers and hands back all 64 bytes, touched or not. The
// detour through `storage` is needed because a plain byte array doesn't promise the alignment of
// AtNodeLib.
bool callLoader(AtNodeLoaderFunction loader, int32_t index, RecordBytes& bytes) {
  bytes.fill(kMarker);
  alignas(AtNodeLib) unsigned char storage[kRecordBytes];
  std::memcpy(storage, bytes.data(), kRecordBytes);
  const bool answer = loader(index, reinterpret_cast<AtNodeLib*>(storage));
  std::memcpy(bytes.data(), storage, kRecordBytes);
  return answer;
}

// Copies the value out instead of casting the address, which would break the aliasing rules. The
// caller keeps offset + sizeof(T) within the 64 bytes.
template <typename T>
T readAt(const RecordBytes& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Checks the record by byte offset, not through AtNodeLib, so a change of layout shows: an int32
// at 0, one byte at 4, padding at 5 to 7, the name pointer at 8, the methods pointer at 16 and the
// version at 24 to 31.
TEST(NodeLoader, IndexZeroWritesExactlyTheRecord) {
  AtNodeLoaderFunction loader = loadedNodeLoader();
  ASSERT_NE(loader, nullptr) << "NodeLoader not found with dlsym in " WZ_DISPLAY_PLUGIN;

  RecordBytes bytes;
  ASSERT_TRUE(callLoader(loader, 0, bytes));

  EXPECT_EQ(readAt<int32_t>(bytes, 0), 0x40);
  EXPECT_EQ(bytes[4], 0xFF);
  for (std::size_t i = 5; i < 8; ++i) {
    EXPECT_EQ(bytes[i], kMarker) << "padding byte " << i << " was written";
  }

  const char* name = readAt<const char*>(bytes, 8);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "wzDisplay");

  const auto* methods = readAt<const AtNodeMethods*>(bytes, 16);
  ASSERT_NE(methods, nullptr);
  // Viewed as an array of pointers so that slots can be checked by position: the first two must be
  // empty, the other four filled.
  const auto* common = reinterpret_cast<void* const*>(methods->commonMethods);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common[0], nullptr);
  EXPECT_EQ(common[1], nullptr);
  for (int i = 2; i < 6; ++i) {
    EXPECT_NE(common[i], nullptr) << "common method " << i;
  }
  const auto* driver = reinterpret_cast<void* const*>(methods->derivedMethods);
  ASSERT_NE(driver, nullptr);
  // Unlike the common table, this one may have no empty slot.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(driver[i], nullptr) << "driver method " << i;
  }
  // The host registered the same tables.
  EXPECT_EQ(methods->commonMethods, wzhost::entryCommonMethods(pluginEntry()));
  EXPECT_EQ(methods->derivedMethods, wzhost::entryDriverMethods(pluginEntry()));

  const unsigned char version[8] = {0x36, 0x2E, 0x32, 0x2E, 0x30, 0x2E, 0x31, 0x00};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(bytes[24 + i], version[i]) << "version byte " << 24 + i;
  }
  // The version ends at 24 + 8 = 32, so everything from there on must still be marker.
  for (std::size_t i = 32; i < kRecordBytes; ++i) {
    EXPECT_EQ(bytes[i], kMarker) << "byte " << i << " past the version was written";
  }
}

TEST(NodeLoader, OtherIndicesAnswerFalseAndWriteNothing) {
  AtNodeLoaderFunction loader = loadedNodeLoader();
  ASSERT_NE(loader, nullptr);
  // Zero is the only valid index. The list takes its neighbours on both sides, a large one and
  // both ends of the int32 range.
  for (int32_t index : {1, 2, 1000, INT_MAX, -1, INT_MIN}) {
    RecordBytes bytes;
    EXPECT_FALSE(callLoader(loader, index, bytes)) << "index " << index;
    for (std::size_t i = 0; i < kRecordBytes; ++i) {
      // Fatal, so one stray write ends the test instead of failing for up to 64 bytes per index.
      ASSERT_EQ(bytes[i], kMarker) << "index " << index << " wrote byte " << i;
    }
  }
}

TEST(NodeLoader, RepeatedCallsGiveTheSameRecord) {
  AtNodeLoaderFunction loader = loadedNodeLoader();
  ASSERT_NE(loader, nullptr);
  RecordBytes first, other, second;
  ASSERT_TRUE(callLoader(loader, 0, first));
  EXPECT_FALSE(callLoader(loader, 1, other));  // an unrelated index in between changes nothing
  ASSERT_TRUE(callLoader(loader, 0, second));
  // Compares all 64 bytes, pointers and untouched markers included, so the name and method tables
  // must stay at the same addresses between calls.
  EXPECT_EQ(first, second);
}

TEST(NodeType, DeclaresOnlyDriverType) {
  const std::vector<wzhost::ParameterInfo> parameters = wzhost::entryParameters(pluginEntry());
  // Fatal, since the checks below index the only parameter.
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0].name, "driverType");
  EXPECT_EQ(parameters[0].type, AI_TYPE_STRING);
  EXPECT_EQ(parameters[0].defaultValue, "");
  EXPECT_EQ(wzhost::entryNodeType(pluginEntry()), AI_NODE_DRIVER);
  EXPECT_EQ(wzhost::entryVersion(pluginEntry()), "6.2.0.1");
}

TEST(NodeType, MetadataIsOnTheNodeTypeInOrder) {
  const std::vector<wzhost::MetadataEntry> metadata = wzhost::entryMetadata(pluginEntry());
  ASSERT_EQ(metadata.size(), 2u);
  // An entry without a parameter belongs to the node type itself.
  EXPECT_FALSE(metadata[0].param.has_value());
  EXPECT_EQ(metadata[0].key, "maya.attr_prefix");
  EXPECT_EQ(metadata[0].value, "");
  EXPECT_FALSE(metadata[1].param.has_value());
  EXPECT_EQ(metadata[1].key, "maya.translator");
  EXPECT_EQ(metadata[1].value, "wz");
}

TEST(NodeType, NewNodeStartsWithEmptyDriverType) {
  // Called only for its effect: the type must be registered before a node of it can be created.
  pluginEntry();
  AtNode* node = wzhost::createNode("wzDisplay");
  EXPECT_STREQ(AiNodeGetStr(node, wzhost::makeString("driverType")).data, "");
  wzhost::destroyNode(node);
}

// The defined symbols of the library's dynamic symbol table, read from the
// ELF file itself.
struct DynamicSymbol {
  std::string name;
  // One of the STT_ values, such as STT_FUNC.
  unsigned type;
  // One of the STB_ values, such as STB_GLOBAL.
  unsigned binding;
};

// Reads the whole file into memory, walks the section headers to the dynamic symbol table and
// resolves each name through the string table linked to it. Throws when the file can't be read,
// isn't 64-bit ELF or has sections that reach past its end.
std::vector<DynamicSymbol> definedDynamicSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that couldn't be opened gives an empty image and ends here as well.
  if (image.size() < sizeof(Elf64_Ehdr)) {
    throw std::runtime_error("cannot read " + path);
  }
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(path + " is not a 64-bit ELF file");
  }
  // Fetches one section header by index, checking the index and the file size before copying. It
  // is copied because nothing guarantees the alignment of an offset into a char buffer.
  auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    if (index >= header.e_shnum || at + sizeof s > image.size()) {
      throw std::runtime_error("bad section index in " + path);
    }
    std::memcpy(&s, image.data() + at, sizeof s);
    return s;
  };
  std::vector<DynamicSymbol> symbols;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    if (table.sh_type != SHT_DYNSYM) {
      continue;
    }
    // For a symbol table, sh_link is the index of the section that holds its names.
    const Elf64_Shdr strings = section(table.sh_link);
    if (table.sh_offset + table.sh_size > image.size() ||
        strings.sh_offset + strings.sh_size > image.size()) {
      throw std::runtime_error("truncated .dynsym in " + path);
    }
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + table.sh_offset + at, sizeof symbol);
      // Skips imports, which are undefined here, and entries with no name or with a name offset
      // beyond the string table.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= strings.sh_size) {
        continue;
      }
      symbols.push_back({std::string(image.data() + strings.sh_offset + symbol.st_name),
                         static_cast<unsigned>(ELF64_ST_TYPE(symbol.st_info)),
                         static_cast<unsigned>(ELF64_ST_BIND(symbol.st_info))});
    }
  }
  return symbols;
}

TEST(Exports, NodeLoaderIsTheOnlyExportedFunction) {
  std::set<std::string> functions;
  std::string everything;
  for (const DynamicSymbol& symbol : definedDynamicSymbols(WZ_DISPLAY_PLUGIN)) {
    // Collects all defined symbols, data included, so that a failure message shows the full list.
    everything += " " + symbol.name;
    const bool visible =
        symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK || symbol.binding == STB_GNU_UNIQUE;
    // Only functions count. Exported data objects and symbols with local binding don't fail the
    // test.
    if (visible && (symbol.type == STT_FUNC || symbol.type == STT_GNU_IFUNC)) {
      functions.insert(symbol.name);
    }
  }
  EXPECT_EQ(functions, std::set<std::string>{"NodeLoader"}) << "defined dynamic symbols:" << everything;
}

TEST(FixedAnswers, SupportsExactlyFloatColourAndVectorTypes) {
  const AtDriverNodeMethods& driver = driverMethods();
  // Walks every value a uint8_t can hold, so types outside the supported range are covered on both
  // sides. The range check relies on the AI_TYPE constants from FLOAT to VECTOR being consecutive.
  for (int type = 0; type <= 255; ++type) {
    const bool expected = type >= AI_TYPE_FLOAT && type <= AI_TYPE_VECTOR;
    EXPECT_EQ(driver.supportsPixelType(nullptr, static_cast<uint8_t>(type)), expected) << "type " << type;
  }
}

// The expected answer is a null pointer, not an empty string.
TEST(FixedAnswers, NamesNoExtension) { EXPECT_EQ(driverMethods().extension(), nullptr); }

TEST(FixedAnswers, NeedsEveryBucket) {
  struct Bucket {
    int32_t x, y, width, height;
    uint16_t thread;
  };
  // Ordinary buckets beside ones with no width, no height or negative sizes, positions at both
  // ends of int32 and the largest thread number. None of them may be turned down.
  const Bucket buckets[] = {
      {0, 0, 16, 16, 0},     {32, 48, 8, 8, 3},         {0, 0, 0, 0, 0},   {5, 5, 0, 16, 1},
      {5, 5, 16, 0, 1},      {-64, -64, 16, 16, 65535}, {0, 0, -1, -1, 0}, {INT_MAX, INT_MAX, 1, 1, 2},
      {INT_MIN, 0, 1, 1, 0},
  };
  for (const Bucket& b : buckets) {
    EXPECT_TRUE(driverMethods().needsBucket(nullptr, b.x, b.y, b.width, b.height, b.thread))
        << b.x << "," << b.y << " " << b.width << "x" << b.height;
  }
}

}  // namespace
}  // namespace plugintest
