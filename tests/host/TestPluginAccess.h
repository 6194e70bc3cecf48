// Reaching the counters a test plug-in keeps, through the loaded library.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

struct HostTestCounters {
  int pluginInitialize = 0;
  int failedPluginInitialize = 0;
  int pluginCleanup = 0;
  int parameters = 0;
  int nodeInitialize = 0;
  int nodeUpdate = 0;
  int nodeFinish = 0;
  int liveNodes = 0;
};

// The counters of an already loaded test plug-in (by value, a snapshot).
inline HostTestCounters testPluginCounters(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("test plug-in not loaded: " + path);
  auto get = reinterpret_cast<const HostTestCounters* (*)()>(dlsym(handle, "hostTestCounters"));
  if (!get) throw std::runtime_error("test plug-in without counters: " + path);
  HostTestCounters counters = *get();
  dlclose(handle);
  return counters;
}
