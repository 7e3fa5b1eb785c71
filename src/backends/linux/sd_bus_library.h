// libsystemd's D-Bus client (sd-bus), loaded when a bus is first opened rather than at
// the program's start: a service on a machine without the system bus (or a desktop
// that never asks the session bus) keeps the library and its own dependencies out of
// its memory. Code calls the functions through SdBus(), under their own names:
//   SdBus().sd_bus_open_user(&bus)
// When the library cannot be loaded every function fails as a bus that cannot be
// reached does (-ELIBACC, a null pointer, nothing done), so callers need no other path.
#pragma once

#include <string>

#include <systemd/sd-bus.h>

namespace q63::linux_backend {

#define Q63_SD_BUS_FUNCTIONS(X)     \
  X(sd_bus_add_match)               \
  X(sd_bus_add_object_vtable)       \
  X(sd_bus_call)                    \
  X(sd_bus_call_method)             \
  X(sd_bus_error_free)              \
  X(sd_bus_error_set)               \
  X(sd_bus_flush_close_unref)       \
  X(sd_bus_get_fd)                  \
  X(sd_bus_get_property_trivial)    \
  X(sd_bus_is_open)                 \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_exit_container)  \
  X(sd_bus_message_get_sender)      \
  X(sd_bus_message_is_signal)       \
  X(sd_bus_message_new_method_call) \
  X(sd_bus_message_read)            \
  X(sd_bus_message_skip)            \
  X(sd_bus_message_unref)           \
  X(sd_bus_open_system)             \
  X(sd_bus_open_user)               \
  X(sd_bus_process)                 \
  X(sd_bus_reply_method_return)     \
  X(sd_bus_request_name)            \
  X(sd_bus_set_method_call_timeout) \
  X(sd_bus_slot_unref)

struct SdBusLibrary {
#define Q63_SD_BUS_POINTER(name) decltype(&::name) name = nullptr;
  Q63_SD_BUS_FUNCTIONS(Q63_SD_BUS_POINTER)
#undef Q63_SD_BUS_POINTER
  bool loaded = false;
  std::string error;  // why it is not loaded
};

// The library's functions, loaded at the first call (thread-safe).
const SdBusLibrary& SdBus();

// Whether the system bus can be reached at all, without loading the library: its
// address is set, or its socket exists. False with the reason ("No such file or
// directory") when neither.
bool SystemBusPresent(std::string* reason);

}  // namespace q63::linux_backend
