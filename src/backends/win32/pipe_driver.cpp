/*
 * Serves a virtual mouse to the clients of a named pipe. Start creates the first pipe instance and
 * runs Listen, which waits for a client, gives the instance to a thread running Serve and creates
 * the next one. Serve turns each request message into a call on the mouse and writes one answer.
 * One mutex guards the mouse, the connections and the semaphores, so control codes of different
 * clients run one at a time. The DeviceHost methods are called with that mutex held and must not
 * take it again. Stop joins the threads before it closes their handles.
 */
#include "backends/win32/pipe_driver.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/bytes.h"
#include "platform/driver_protocol.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

namespace b = q63::bytes;

// Shared by connections_ and the serving thread. Serve only disconnects the pipe; Stop closes it
// after the join, so the handle value cannot be reused while the thread runs. `ended` is read and
// written under mutex_.
struct PipeMouseServer::Connection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::thread thread;
  bool ended = false;
};

// mouse_ is declared before trace_ and semaphores_, so these do not exist yet when it is built and
// must not be reached from its constructor.
PipeMouseServer::PipeMouseServer() : mouse_(*this) {}

PipeMouseServer::~PipeMouseServer() {
  Stop();
}

void* PipeMouseServer::CreateInstance() {
  HANDLE pipe = ::CreateNamedPipeW(
      Wide(pipeName_), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
      PIPE_UNLIMITED_INSTANCES, pipe_wire::kMaxMessage, pipe_wire::kMaxMessage, 0, nullptr);
  // Turned into null so that pending_ has a single empty value to test.
  return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

bool PipeMouseServer::Start(const std::u16string& pipeName, std::string* error) {
  pipeName_ = pipeName;
  // Created here and not on the listener's thread: a failure can be returned to the caller, and a
  // client may connect as soon as Start returns.
  pending_ = CreateInstance();
  if (pending_ == nullptr) {
    if (error != nullptr)
      *error = "cannot create the pipe (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  listener_ = std::thread([this] { Listen(); });
  return true;
}

void PipeMouseServer::Stop() {
  {
    // The lock ends with this block. Listen and Serve need the mutex to finish, so holding it
    // during the joins below would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
    // server that never started. stopping_ is never reset, so an object serves once.
    if (stopping_ || !listener_.joinable()) return;
    stopping_ = true;
    for (auto& connection : connections_) {
      if (!connection->ended) ::DisconnectNamedPipe(connection->pipe);
    }
  }
  // A client of our own ends the listener's wait for one.
  HANDLE wake = ::CreateFileW(Wide(pipeName_), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
  // After this join nothing adds to connections_, so the loop below can walk it without the mutex.
  listener_.join();
  for (auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
    ::CloseHandle(connection->pipe);
  }
  connections_.clear();
  // The duplicates are closed last, when no serving thread is left that could release them through
  // the mouse.
  for (auto& [value, semaphore] : semaphores_) ::CloseHandle(semaphore);
  semaphores_.clear();
}

void PipeMouseServer::Listen() {
  for (;;) {
    HANDLE pipe = pending_;
    // A client may connect between the instance's creation and this call. The system reports that
    // as ERROR_PIPE_CONNECTED, and it is a connection like any other.
    const bool connected =
        ::ConnectNamedPipe(pipe, nullptr) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked after each wait, since the client that just connected may be Stop's own.
    if (stopping_) {
      ::CloseHandle(pipe);
      pending_ = nullptr;
      return;
    }
    if (!connected) {
      ::CloseHandle(pipe);
    } else {
      auto connection = std::make_shared<Connection>();
      connection->pipe = pipe;
      // Listed before its thread starts and under the same lock, so Stop finds each connection
      // that has a thread.
      connections_.push_back(connection);
      connection->thread = std::thread([this, connection] { Serve(connection); });
    }
    pending_ = CreateInstance();
    // Without a new instance no further client can connect. Those already connected are still
    // served.
    if (pending_ == nullptr) return;
  }
}

// Runs on the connection's own thread until a read or write fails or a request is shorter than its
// header. Blocking pipe calls are made outside the mutex, so an idle client holds up no one.
void PipeMouseServer::Serve(std::shared_ptr<Connection> connection) {
  std::vector<uint8_t> request(pipe_wire::kMaxMessage);
  std::vector<uint8_t> answer(pipe_wire::kMaxMessage);
  bool opened = false;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(connection->pipe, request.data(), static_cast<DWORD>(request.size()), &read,
                    nullptr) ||
        read < pipe_wire::kRequestHeader) {
      break;
    }
    std::span<const uint8_t> got(request.data(), read);
    const uint32_t code = b::GetU32LE(got, 0);
    // The client's wish is cut to what fits behind the answer's header: 8220 - 5 = 8215 bytes.
    const uint32_t outSize =
        std::min<uint32_t>(b::GetU32LE(got, 4), pipe_wire::kMaxMessage - pipe_wire::kAnswerHeader);
    std::span<const uint8_t> in = got.subspan(pipe_wire::kRequestHeader);
    // The buffer is reused, so bytes of an earlier answer must not show through in this one.
    std::fill(answer.begin(), answer.end(), 0);
    bool success = false;
    uint32_t value = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Until the mouse is opened, any code other than the open request is answered with
      // ERROR_GEN_FAILURE. On an opened connection a further open request fails with value 0.
      if (!opened) {
        long error = ERROR_GEN_FAILURE;
        if (code == pipe_wire::kOpen) {
          success = mouse_.Open(&error);
          opened = success;
        }
        value = success ? 0 : static_cast<uint32_t>(error);
      } else if (code != pipe_wire::kOpen) {
        if (code == driver::IOCTL_REGISTER_EVENT && in.size() == 4) {
          // As the driver does: the caller's semaphore handle, taken from its process.
          const uint32_t semaphore = b::GetU32LE(in, 0);
          ULONG clientId = 0;
          HANDLE duplicate = nullptr;
          if (::GetNamedPipeClientProcessId(connection->pipe, &clientId)) {
            HANDLE client = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientId);
            if (client != nullptr) {
              ::DuplicateHandle(client, SystemHandle(semaphore), ::GetCurrentProcess(), &duplicate,
                                SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, 0);
              ::CloseHandle(client);
            }
          }
          // The old duplicate under this value goes even when the new one could not be made, so
          // SignalEvent does not release a semaphore that the client has since replaced.
          auto previous = semaphores_.find(semaphore);
          if (previous != semaphores_.end()) {
            ::CloseHandle(previous->second);
            semaphores_.erase(previous);
          }
          if (duplicate != nullptr) semaphores_[semaphore] = duplicate;
        }
        uint32_t returned = 0;
        std::span<uint8_t> out(answer.data() + pipe_wire::kAnswerHeader, outSize);
        // The register request also reaches the mouse, which later names the semaphore by the
        // client's value when it calls SignalEvent.
        success = mouse_.Control(code, in, out, &returned);
        value = success ? std::min(returned, outSize) : 0;
      }
    }
    b::PutU8(answer, 0, success ? 1 : 0);
    b::PutU32LE(answer, 1, value);
    // Bytes follow the header only after a successful control code: 16 returned bytes make an
    // answer of 21, while an open request or a failure gets just 5. Transact in the client checks
    // this same length.
    const DWORD length = static_cast<DWORD>(
        pipe_wire::kAnswerHeader + (opened && code != pipe_wire::kOpen && success ? value : 0));
    DWORD written = 0;
    if (!::WriteFile(connection->pipe, answer.data(), length, &written, nullptr)) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A client that never got the mouse open must not close it for another one.
  if (opened) mouse_.Close();
  connection->ended = true;
  ::DisconnectNamedPipe(connection->pipe);
}

// The mutex is not recursive, so the action must not call WithMouse, SetTrace or Stop.
void PipeMouseServer::WithMouse(const std::function<void(mouse::VirtualMouse&)>& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  action(mouse_);
}

void PipeMouseServer::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = std::move(trace);
}

uint64_t PipeMouseServer::NowMs() {
  return ::GetTickCount64();
}

// Expects mutex_ to be held, as it reads semaphores_ without locking. False when the value is not
// registered or the semaphore is already at its maximum.
bool PipeMouseServer::SignalEvent(uint32_t semaphoreValue) {
  auto found = semaphores_.find(semaphoreValue);
  if (found == semaphores_.end()) return false;
  return ::ReleaseSemaphore(found->second, 1, nullptr) != 0;
}

// The trace function runs with mutex_ held, so it must not call back into WithMouse or SetTrace.
void PipeMouseServer::Record(const std::string& line) {
  if (trace_) trace_(line);
}

}  // namespace q63::win32
