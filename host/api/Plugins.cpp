// Plug-in loading: dlopen, NodeLoader, and registering the node types it describes.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "HostInternal.h"

namespace wzhost {
namespace {

// A NodeLoader that never answers false would hang the host; no real library
// describes this many types.
constexpr int32_t kMaxNodeTypes = 4096;

// Carries the path so that each fault names the plug-in. Being noreturn, a call to it ends the
// load, and the code after a failed check can rely on that check.
struct Refusal {
  std::string path;
  [[noreturn]] void operator()(const std::string& fault) const {
    throw HostError("cannot load plug-in '" + path + "': " + fault);
  }
};

// Names the first absent method in the order tested, or gives null when the table is complete.
const char* missingDriverMethod(const AtDriverNodeMethods& m) {
  if (!m.supportsPixelType) return "supportsPixelType";
  if (!m.extension) return "extension";
  if (!m.open) return "open";
  if (!m.needsBucket) return "needsBucket";
  if (!m.prepareBucket) return "prepareBucket";
  if (!m.processBucket) return "processBucket";
  if (!m.writeBucket) return "writeBucket";
  if (!m.close) return "close";
  return nullptr;
}

// Checks a record and copies its name and version. The method tables are only pointed at, so the
// entry depends on the library staying loaded.
std::unique_ptr<AtNodeEntry> entryFromRecord(const AtNodeLib& record, int32_t index, const Refusal& refuse) {
  std::string where = "node type record " + std::to_string(index);
  // Must come before the std::string is built, which may not be made from a null pointer.
  if (!record.name) refuse(where + " has a null name");
  std::string name = record.name;
  where += " ('" + name + "')";
  if (name.empty()) refuse(where + " has an empty name");
  if (!record.methods) refuse(where + " has null methods");
  if (!record.methods->commonMethods) refuse(where + " has a null commonMethods table");
  if (!record.methods->derivedMethods) refuse(where + " has a null derivedMethods table");

  auto entry = std::make_unique<AtNodeEntry>();
  entry->name = name;
  entry->nodeType = record.nodeType;
  entry->outputType = record.outputType;
  // The length is bounded by the array, so a version that fills it without a terminating null is
  // still read correctly.
  entry->version.assign(record.version, strnlen(record.version, sizeof record.version));
  entry->common = record.methods->commonMethods;
  // The back pointer stays valid when the unique_ptr is moved, since the entry itself does not
  // move.
  entry->list.entry = entry.get();
  // derivedMethods is cast only for drivers; for other node types driver stays null.
  if (record.nodeType == AI_NODE_DRIVER) {
    entry->driver = static_cast<const AtDriverNodeMethods*>(record.methods->derivedMethods);
    if (const char* missing = missingDriverMethod(*entry->driver)) {
      refuse(where + " is a driver without a " + missing + " method");
    }
  }
  return entry;
}

// Runs a plug-in's hook, turning anything it throws into a refusal.
template <typename F>
void guarded(const Refusal& refuse, const std::string& what, F&& f) {
  try {
    // Runs the hook; a HostError passes through unchanged, so a message already complete is not
    // wrapped a second time.
    f();
  } catch (const HostError&) {
    throw;
  } catch (const std::exception& e) {
    refuse(what + " threw: " + e.what());
  } catch (...) {
    refuse(what + " threw an exception of unknown type");
  }
}

}  // namespace

// Works in stages: open the library, collect its records, check names, run the hooks, then
// register. The registry is touched only in the last stage, so a refused plug-in leaves none of
// its types behind. Hooks run without the registry mutex, which they would deadlock on if they
// called a function that locks it.
std::vector<std::string> loadPlugin(const std::string& path) {
  const Refusal refuse{path};
  auto& reg = detail::registry();

  // Clears any older error, so that the text read after a failed dlopen belongs to this call.
  dlerror();
  // Never closed: nodes, tables and texts of the library may be in use anywhere.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    refuse(error ? error : "dlopen failed");
  }
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    // dlopen gives the same handle for a library that is already open, so a second load answers
    // the recorded names without running the hooks again. A refused load is not recorded.
    auto known = reg.libraries.find(handle);
    if (known != reg.libraries.end()) return known->second;
  }

  auto loader = reinterpret_cast<AtNodeLoaderFunction>(dlsym(handle, "NodeLoader"));
  if (!loader) refuse("it exports no NodeLoader");

  std::vector<std::unique_ptr<AtNodeEntry>> staged;
  for (int32_t index = 0;; ++index) {
    if (index == kMaxNodeTypes)
      refuse("NodeLoader answers true for more than " + std::to_string(kMaxNodeTypes) + " node types");
    AtNodeLib record;
    // Zeroed afresh for each index, so a field the loader leaves unset reads as null or empty and
    // entryFromRecord can refuse it.
    std::memset(&record, 0, sizeof record);
    bool more = false;
    guarded(refuse, "NodeLoader(" + std::to_string(index) + ")", [&] { more = loader(index, &record); });
    if (!more) break;
    auto entry = entryFromRecord(record, index, refuse);
    for (const auto& other : staged) {
      if (other->name == entry->name) refuse("node type '" + entry->name + "' is described twice");
    }
    staged.push_back(std::move(entry));
  }
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (const auto& entry : staged) {
      // Checked before any hook runs, so a name clash needs no cleanup. The built-in "options"
      // type counts as registered too.
      if (reg.findEntryLocked(entry->name)) refuse("node type '" + entry->name + "' is already registered");
    }
  }

  // Hooks of types already initialised get their cleanup when a later one fails.
  std::vector<AtNodeEntry*> initialised;
  auto cleanup = [&] {
    for (AtNodeEntry* entry : initialised) {
      if (entry->common->pluginCleanup) entry->common->pluginCleanup(entry->pluginData);
    }
  };
  try {
    for (const auto& entry : staged) {
      const AtCommonMethods& common = *entry->common;
      if (common.pluginInitialize) {
        bool ok = false;
        guarded(refuse, "pluginInitialize of '" + entry->name + "'",
                [&] { ok = common.pluginInitialize(&entry->pluginData); });
        if (!ok) refuse("pluginInitialize of '" + entry->name + "' failed");
      }
      // Placed between the two hooks on purpose: a type whose pluginInitialize failed is owed no
      // cleanup, but one whose parameters hook fails is. A type without pluginInitialize counts as
      // initialised.
      initialised.push_back(entry.get());
      if (common.parameters) {
        // AiNodeParamStr accepts declarations only while this is set.
        entry->list.open = true;
        guarded(refuse, "parameters of '" + entry->name + "'",
                [&] { common.parameters(&entry->list, entry.get()); });
        entry->list.open = false;
        if (!entry->list.faults.empty())
          refuse("parameters of '" + entry->name + "': " + entry->list.faults.front());
      }
    }
  } catch (...) {
    // A throwing parameters hook skips the line that closes its list, so the lists are closed
    // here.
    for (const auto& entry : staged) entry->list.open = false;
    cleanup();
    throw;
  }

  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto& entry : staged) {
    names.push_back(entry->name);
    reg.entries.push_back(std::move(entry));
  }
  // Recorded under the same lock as the entries, so another load of this handle finds both or
  // neither.
  reg.libraries.emplace(handle, names);
  return names;
}

}  // namespace wzhost
