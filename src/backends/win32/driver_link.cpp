// The driver: CreateFileW, DeviceIoControl and CloseHandle on the device, or, under
// test, the same control codes over the driver's named pipe (pipe_driver.h).
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "backends/win32/pipe_driver.h"
#include "backends/win32/win32_platform.h"
#include "platform/bytes.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

namespace p = q63::platform;
namespace b = q63::bytes;

// Owns the client end of one pipe. The map and a running DeviceIoControl share it, so the handle
// is closed when the last of them lets go.
struct Win32DriverLink::PipeConnection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::mutex mutex;  // one control code at a time on the connection
  ~PipeConnection() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  }
  // Sends one request and reads its answer; false when the pipe failed.
  bool Transact(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, bool* success,
                uint32_t* value) {
    // With 8220 bytes for a message and 8 for the header, `in` may hold up to 8212 bytes. A larger
    // one fails before anything is sent.
    if (in.size() + pipe_wire::kRequestHeader > pipe_wire::kMaxMessage) return false;
    std::vector<uint8_t> request(pipe_wire::kRequestHeader + in.size());
    b::PutU32LE(request, 0, code);
    b::PutU32LE(request, 4, static_cast<uint32_t>(out.size()));
    std::copy(in.begin(), in.end(), request.begin() + pipe_wire::kRequestHeader);
    std::vector<uint8_t> answer(pipe_wire::kMaxMessage);
    DWORD read = 0;
    // The request is built outside the lock. Writing it and reading its answer must stay together,
    // or two threads on one handle could take each other's answers.
    std::lock_guard<std::mutex> lock(mutex);
    // This call needs the message read mode that CreateFile sets. An answer longer than the buffer
    // is reported as an error too, so a cut-off answer is not used.
    if (!::TransactNamedPipe(pipe, request.data(), static_cast<DWORD>(request.size()),
                             answer.data(), static_cast<DWORD>(answer.size()), &read, nullptr)) {
      return false;
    }
    // Without the full 5 bytes there is no success flag and no value to read.
    if (read < pipe_wire::kAnswerHeader) return false;
    std::span<const uint8_t> got(answer.data(), read);
    *success = b::GetU8(got, 0) != 0;
    *value = b::GetU32LE(got, 1);
    const size_t bytes = read - pipe_wire::kAnswerHeader;
    // A successful control code must announce exactly the bytes that follow: an answer of 21 bytes
    // carries 16, so the value must be 16 and `out` must have room for them. The open request is
    // left out because its value is an error code.
    if (code != pipe_wire::kOpen && *success && (*value != bytes || bytes > out.size())) {
      return false;  // an answer that does not fit is no answer
    }
    if (code != pipe_wire::kOpen) {
      std::copy(got.begin() + pipe_wire::kAnswerHeader, got.end(), out.begin());
    }
    return true;
  }
};

// Maps a device path to its pipe: with prefix "t", "\\.\X" becomes "\\.\pipe\t-X". The result is
// empty for a path without the device prefix, with nothing behind it, or with a further slash in
// the name; CreateFile reports that as ERROR_FILE_NOT_FOUND.
std::u16string TestPipeName(const std::u16string& prefix, const std::u16string& devicePath) {
  const std::u16string device = u"\\\\.\\";
  if (devicePath.size() <= device.size() || devicePath.compare(0, device.size(), device) != 0) {
    return {};
  }
  const std::u16string name = devicePath.substr(device.size());
  if (name.find_first_of(u"\\/") != std::u16string::npos) return {};
  return u"\\\\.\\pipe\\" + prefix + u"-" + name;
}

// Returns a share of the connection, so mutex_ is held just for the lookup. Other handles stay
// usable during a transaction, and a CloseHandle meanwhile does not close the pipe under it.
std::shared_ptr<Win32DriverLink::PipeConnection> Win32DriverLink::FindPipe(p::DriverHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pipes_.find(handle.value);
  return found == pipes_.end() ? nullptr : found->second;
}

// Opens the device itself, or its pipe when a test prefix is set. On failure the handle is empty
// and lastError holds the reason; on success lastError is left as it was.
p::DriverHandle Win32DriverLink::CreateFile(const std::u16string& path, uint32_t access,
                                            uint32_t shareMode, uint32_t disposition,
                                            long* lastError) {
  if (!testPipePrefix_) {
    // No overlapped flag is given, so the later DeviceIoControl calls on this handle block until
    // the driver has finished.
    HANDLE device = ::CreateFileW(Wide(path), access, shareMode, nullptr, disposition, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      if (lastError != nullptr) *lastError = static_cast<long>(::GetLastError());
      return {};
    }
    return p::DriverHandle{HandleValue(device)};
  }
  const std::u16string pipeName = TestPipeName(*testPipePrefix_, path);
  if (pipeName.empty()) {
    if (lastError != nullptr) *lastError = ERROR_FILE_NOT_FOUND;
    return {};
  }
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The server creates its next instance only after a client has connected, so for a moment none
  // may be free. A freed instance can also go to another client, hence up to five tries with a
  // wait of at most a second between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    pipe = ::CreateFileW(Wide(pipeName), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) break;
    ::WaitNamedPipeW(Wide(pipeName), 1000);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // No server is no driver.
    if (lastError != nullptr) {
      *lastError = error == ERROR_PIPE_BUSY ? ERROR_GEN_FAILURE : ERROR_FILE_NOT_FOUND;
    }
    return {};
  }
  auto connection = std::make_shared<PipeConnection>();
  // From here the connection owns the pipe, and the early returns below close it through the
  // destructor.
  connection->pipe = pipe;
  // The client end of a pipe starts in byte read mode, whatever the server chose.
  DWORD mode = PIPE_READMODE_MESSAGE;
  bool opened = false;
  // Kept when the pipe breaks before an answer arrives; otherwise the server's answer overwrites
  // it with its own error code.
  uint32_t error = ERROR_GEN_FAILURE;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
      !connection->Transact(pipe_wire::kOpen, {}, {}, &opened, &error) || !opened) {
    if (lastError != nullptr) *lastError = opened ? ERROR_GEN_FAILURE : static_cast<long>(error);
    return {};
  }
  // The low 32 bits of the pipe's handle serve as the key. The entry is made after the open
  // request has succeeded, so FindPipe cannot return a half-opened connection.
  const p::DriverHandle handle{HandleValue(pipe)};
  std::lock_guard<std::mutex> lock(mutex_);
  pipes_[handle.value] = std::move(connection);
  return handle;
}

bool Win32DriverLink::DeviceIoControl(p::DriverHandle handle, uint32_t code,
                                      std::span<const uint8_t> in, std::span<uint8_t> out,
                                      uint32_t* bytesReturned) {
  if (!handle) return false;
  if (testPipePrefix_) {
    std::shared_ptr<PipeConnection> connection = FindPipe(handle);
    // The open code belongs to CreateFile alone, and Transact treats its answer differently.
    if (!connection || code == pipe_wire::kOpen) return false;
    bool success = false;
    uint32_t returned = 0;
    if (!connection->Transact(code, in, out, &success, &returned)) return false;
    // A control code that the driver refused reports 0 bytes. If the exchange itself failed, the
    // function has already returned and left bytesReturned untouched.
    if (bytesReturned != nullptr) *bytesReturned = success ? returned : 0;
    return success;
  }
  DWORD returned = 0;
  // The system's signature takes a non-const input buffer, hence the cast. The null OVERLAPPED
  // makes the call wait for completion.
  const BOOL ok = ::DeviceIoControl(SystemHandle(handle.value), code,
                                    const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                                    out.data(), static_cast<DWORD>(out.size()), &returned, nullptr);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return ok != 0;
}

bool Win32DriverLink::CloseHandle(p::DriverHandle handle) {
  if (!handle) return false;
  if (testPipePrefix_) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A transaction still running keeps its own share, so the pipe closes when that one ends.
    return pipes_.erase(handle.value) != 0;  // the connection closes its pipe
  }
  return ::CloseHandle(SystemHandle(handle.value)) != 0;
}

}  // namespace q63::win32
