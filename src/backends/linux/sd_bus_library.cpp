// Built only with libsystemd's headers (Q63_HAVE_SDBUS).
#if Q63_HAVE_SDBUS
#include "backends/linux/sd_bus_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The vtable macros take this variable's address; libsystemd reads from a vtable's
// start only that it is set (the format is the element size and the features beside
// it). Its own copy lives in the library, loaded later, so the program keeps one.
extern "C" const unsigned sd_bus_object_vtable_format = 242;

namespace q63::linux_backend {

namespace {

// What a function gives when the library is missing: -ELIBACC for a status, a null
// pointer for an object, nothing for a void function.
template <typename R>
R Missing() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-ELIBACC);
  }
}

template <typename F>
struct Stand;
template <typename R, typename... A>
struct Stand<R (*)(A...)> {
  static R Call(A...) { return Missing<R>(); }
};
template <typename R, typename... A>
struct Stand<R (*)(A..., ...)> {
  static R Call(A..., ...) { return Missing<R>(); }
};

SdBusLibrary Load() {
  SdBusLibrary library;
  void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    library.error = why ? why : "cannot load libsystemd.so.0";
  }
  bool complete = handle != nullptr;
#define Q63_SD_BUS_FIND(name)                                                 \
  if (complete) {                                                             \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (library.name == nullptr) {                                            \
      complete = false;                                                       \
      library.error = "libsystemd.so.0 has no " #name;                        \
    }                                                                         \
  }
  Q63_SD_BUS_FUNCTIONS(Q63_SD_BUS_FIND)
#undef Q63_SD_BUS_FIND
  if (complete) {
    library.loaded = true;
    return library;
  }
  // The library stays loaded (its handle is never closed), but none of it is used.
#define Q63_SD_BUS_STAND_IN(name) library.name = &Stand<decltype(&::name)>::Call;
  Q63_SD_BUS_FUNCTIONS(Q63_SD_BUS_STAND_IN)
#undef Q63_SD_BUS_STAND_IN
  return library;
}

}  // namespace

const SdBusLibrary& SdBus() {
  static const SdBusLibrary library = Load();
  return library;
}

bool SystemBusPresent(std::string* reason) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  struct stat st;
  if (stat("/run/dbus/system_bus_socket", &st) == 0) return true;
  *reason = std::strerror(errno);
  return false;
}

}  // namespace q63::linux_backend

#endif  // Q63_HAVE_SDBUS
