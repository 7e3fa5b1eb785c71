// Conversions between the platform's 32-bit handle values and the system's handles.
// Kernel object handles, window handles and keyboard layouts carry 32 significant
// bits on 64-bit Windows and are sign-extended when widened; the platform value is
// the low 32 bits. Include after windows_api.h.
#pragma once

#include <cstdint>
#include <string>

namespace q63::win32 {

inline uint32_t HandleValue(const void* handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

template <typename T = void*>
T SystemHandle(uint32_t value) {
  return reinterpret_cast<T>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string FromWide(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

}  // namespace q63::win32
