// Module loading and unloading: finding the module file, checking its
// metadata record before anything of it runs, calling its entry with the
// load and unload reasons; and the host's creation and teardown order.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dovral/host_internal.h"

#ifndef DOVRAL_MODULE_DIR
#error \
    "DOVRAL_MODULE_DIR must name the module directory (absolute, or relative to the host library's)"
#endif

namespace dovral {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory this library was loaded from ("" if the loader cannot
// say), found once.
const std::string& HostLibraryDir() {
  static const std::string dir = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&dv_host_create), &info) || !info.dli_fname)
      return std::string();
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }();
  return dir;
}

// The module directory: an absolute configured one as it stands, a
// relative one placed from where the host library lies, so an
// installation moved or given its prefix at install time finds its own
// modules.
std::string ModuleDir() {
  const std::string configured = DOVRAL_MODULE_DIR;
  if (configured.front() == '/' || HostLibraryDir().empty()) return configured;
  return HostLibraryDir() + "/" + configured;
}

// A bare name is looked up in the module directory only, never along the
// loader's search path: "tavo" means <dir>/libtavo.so, else <dir>/tavo. A
// build tree keeps the module beside the host library, which comes next.
std::string Locate(const char* path) {
  if (std::strchr(path, '/')) return path;
  std::vector<std::string> dirs{ModuleDir()};
  if (DOVRAL_MODULE_DIR[0] != '/' && !HostLibraryDir().empty()) dirs.push_back(HostLibraryDir());
  for (const std::string& dir : dirs)
    for (const std::string& candidate :
         {dir + "/lib" + path + ".so", dir + "/" + std::string(path)})
      if (IsRegularFile(candidate)) return candidate;
  return {};
}

// The metadata record and its size, provided the module itself defines it
// (not one of its dependencies).
const void* FindMetadata(void* dl, size_t* size) {
  void* sym = dlsym(dl, "PluginMetadata");
  if (!sym) return nullptr;
  link_map* own = nullptr;
  link_map* holder = nullptr;
  Dl_info info{};
  void* entryAddr = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &own) != 0 ||
      !dladdr1(sym, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) || holder != own ||
      !dladdr1(sym, &info, &entryAddr, RTLD_DL_SYMENT) || !entryAddr)
    return nullptr;
  *size = static_cast<const ElfW(Sym)*>(entryAddr)->st_size;
  return sym;
}

std::string EntryFailure(const std::string& label, uint32_t ok, tERROR result) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(result));
  const char* name = KnownErrorName(result);
  return label + ": PluginEntry failed (returned " + std::to_string(ok) + ", result " +
         (name ? std::string(name) + " (" + text + ")" : std::string(text)) + ")";
}

void DropInterfacesOf(DvHost* host, uint32_t moduleId) {
  std::lock_guard<std::mutex> g(host->mu);
  for (auto it = host->interfaces.begin(); it != host->interfaces.end();)
    it = it->second->ownerModule == moduleId ? host->interfaces.erase(it) : std::next(it);
}

void Unload(DvHost* host, const Module& m) {
  tERROR ignored = 0;
  m.entry(&host->root.handle, DV_REASON_UNLOAD, &ignored);
  DropInterfacesOf(host, m.id);
  if (m.dl) dlclose(m.dl);
}

// Checks the record, then runs the entry; dl (if any) is closed on failure.
tERROR Load(DvHost* host, void* dl, DvPluginEntryFn entry, const void* meta, size_t metaSize,
            const std::string& label) {
  std::lock_guard<std::mutex> load(host->loadMu);
  const std::string why = CheckMetadata(meta, metaSize);
  if (!why.empty()) {
    host->SetError(label + ": " + why);
    if (dl) dlclose(dl);
    return errDV_MODULE_BAD;
  }
  Module m{host->nextModuleId++, dl, entry, label};
  host->loadingModule = m.id;
  tERROR result = 0;
  const uint32_t ok = entry(&host->root.handle, DV_REASON_LOAD, &result);
  host->loadingModule = 0;
  if (ok != 1 || result < 0) {
    host->SetError(EntryFailure(label, ok, result));
    // The unload call lets the module forget the root it kept, which would
    // otherwise outlive this host.
    Unload(host, m);
    return result < 0 ? result : errDV_MODULE_BAD;
  }
  host->modules.push_back(m);
  return 0;
}

}  // namespace
}  // namespace dovral

extern "C" {

DV_EXPORT tERROR dv_host_load_module(DvHost* host, const char* path) {
  if (!host || !path || !*path) return errDV_BAD_PARAMETER;
  host->SetError({});
  const std::string file = dovral::Locate(path);
  if (file.empty() || !dovral::IsRegularFile(file)) {
    host->SetError(std::string(path) + ": no such module" +
                   (std::strchr(path, '/') ? "" : " in " + dovral::ModuleDir()));
    return errDV_NOT_FOUND;
  }
  void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = dlerror();
    host->SetError(file + ": " + (why ? why : "cannot be loaded"));
    return errDV_MODULE_BAD;
  }
  auto entry = reinterpret_cast<DvPluginEntryFn>(dlsym(dl, "PluginEntry"));
  if (!entry) {
    host->SetError(file + ": no PluginEntry");
    dlclose(dl);
    return errDV_MODULE_BAD;
  }
  size_t size = 0;
  const void* meta = dovral::FindMetadata(dl, &size);
  return dovral::Load(host, dl, entry, meta, size, file);
}

DV_EXPORT tERROR dv_host_load_entry(DvHost* host, DvPluginEntryFn entry, const void* metadata,
                                    size_t metaSize) {
  if (!host || !entry) return errDV_BAD_PARAMETER;
  host->SetError({});
  return dovral::Load(host, nullptr, entry, metadata, metaSize, "linked module");
}

DV_EXPORT void dv_host_destroy(DvHost* host) {
  if (!host) return;
  // Objects first (their ObjectClose runs while the module is loaded), then
  // the root's children, then the modules in reverse load order.
  for (;;) {
    dovral::ObjectRec* last = nullptr;
    {
      std::lock_guard<std::mutex> g(host->mu);
      if (!host->objects.empty()) last = host->objects.back();
    }
    if (!last) break;
    dovral::CloseObject(last, true);
  }
  dovral::CloseRootChildren(host);
  {
    std::lock_guard<std::mutex> load(host->loadMu);
    for (auto it = host->modules.rbegin(); it != host->modules.rend(); ++it)
      dovral::Unload(host, *it);
    host->modules.clear();
  }
  delete host;
}

}  // extern "C"
