// The program in front on sway (and i3-compatible compositors): the focused node of
// the IPC tree. A second connection subscribes to window and workspace events on the
// reactor's thread: a focus event names the new window at once, any other change makes
// the next look ask for the tree again, so an unchanged screen costs no request.
//
// Messages are "i3-ipc", the payload's length and the message type (32 bits each, in
// the byte order of the machine, little-endian on every platform we build for), then
// the JSON payload.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/ipc_socket.h"
#include "backends/linux/foreground/json.h"
#include "backends/linux/reactor.h"
#include "platform/bytes.h"

namespace q63::linux_backend {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr size_t kHeader = 14;
constexpr uint32_t kSubscribe = 2;
constexpr uint32_t kGetTree = 4;
constexpr uint32_t kEventWorkspace = 0x80000000;
constexpr uint32_t kEventWindow = 0x80000003;
constexpr uint32_t kLargestPayload = 16 << 20;
constexpr int kTimeoutMs = 1000;

std::string Message(uint32_t type, std::string_view payload) {
  std::string m(kHeader, '\0');
  m.replace(0, kMagic.size(), kMagic);
  auto bytes = std::span(reinterpret_cast<uint8_t*>(m.data()), m.size());
  bytes::PutU32LE(bytes, 6, static_cast<uint32_t>(payload.size()));
  bytes::PutU32LE(bytes, 10, type);
  m.append(payload);
  return m;
}

// The length and type of a header; false when it is not one.
bool ReadHeader(std::string_view header, uint32_t* length, uint32_t* type) {
  if (header.size() < kHeader || header.substr(0, kMagic.size()) != kMagic) return false;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(header.data()), kHeader);
  *length = bytes::GetU32LE(bytes, 6);
  *type = bytes::GetU32LE(bytes, 10);
  return *length <= kLargestPayload;
}

// One request and its reply; events that come first are skipped.
bool Request(int fd, uint32_t type, std::string_view payload, std::string* reply) {
  if (!ipc::WriteAll(fd, Message(type, payload), kTimeoutMs)) return false;
  for (int skipped = 0; skipped < 1000; ++skipped) {
    std::string header;
    uint32_t length = 0, replyType = 0;
    if (!ipc::ReadExactly(fd, kHeader, &header, kTimeoutMs) ||
        !ReadHeader(header, &length, &replyType) ||
        !ipc::ReadExactly(fd, length, reply, kTimeoutMs)) {
      return false;
    }
    if (replyType == type) return true;
  }
  return false;
}

// A view (a window with a surface) of the tree as a program.
bool IsView(const json::Value& node) {
  const std::string type = node.String("type");
  return (type == "con" || type == "floating_con") && (node.Find("pid") || node.Find("app_id"));
}

ForegroundProgram ProgramOf(const json::Value& node) {
  ForegroundProgram p;
  const uint64_t id = node.Unsigned("id").value_or(0);
  p.window = id <= 0x1FFFFFFF ? static_cast<uint32_t>(id) : 0;
  p.processId = static_cast<uint32_t>(node.Unsigned("pid", 0x7FFFFFFF).value_or(0));
  p.appId = node.String("app_id");
  if (p.appId.empty()) {
    // An X program under XWayland: its window class.
    if (const json::Value* x = node.Find("window_properties")) p.appId = x->String("class");
  }
  p.title = node.String("name");
  return p;
}

// Visits every node of the tree, depth first.
template <typename Visit>
void Walk(const json::Value& node, Visit&& visit) {
  visit(node);
  for (const char* children : {"nodes", "floating_nodes"}) {
    const json::Value* list = node.Find(children);
    if (!list || list->kind != json::Value::Kind::Array) continue;
    for (const json::Value& child : list->items) Walk(child, visit);
  }
}

struct SwayState {
  std::mutex mutex;
  std::string path;
  int requests = -1;        // the request connection, opened again when lost
  bool following = false;   // the event connection is alive
  bool changed = true;      // the tree must be asked again
  ForegroundProgram front;  // window 0: nothing in front
  std::string pending;      // event bytes read but not yet whole

  ~SwayState() {
    if (requests >= 0) close(requests);
  }

  bool Tree(json::Value* tree) {
    std::string reason;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (requests < 0) requests = ipc::Connect(path, &reason);
      if (requests < 0) return false;
      std::string reply;
      if (Request(requests, kGetTree, {}, &reply)) {
        std::optional<json::Value> parsed = json::Parse(reply);
        if (!parsed) return false;
        *tree = std::move(*parsed);
        return true;
      }
      close(requests);
      requests = -1;
    }
    return false;
  }

  bool AskFocused() {
    json::Value tree;
    if (!Tree(&tree)) return false;
    front = {};
    Walk(tree, [&](const json::Value& node) {
      if (node.Bool("focused") && IsView(node)) front = ProgramOf(node);
    });
    changed = false;
    return true;
  }

  // Events as they come; the whole ones are taken, a partial one waits for the rest.
  void Take(std::string_view bytes) {
    pending.append(bytes);
    while (pending.size() >= kHeader) {
      uint32_t length = 0, type = 0;
      if (!ReadHeader(pending, &length, &type)) {
        following = false;  // out of step: ask each time from now on
        pending.clear();
        return;
      }
      if (pending.size() < kHeader + length) return;
      const std::string_view payload = std::string_view(pending).substr(kHeader, length);
      if (type == kEventWindow) {
        std::optional<json::Value> event = json::Parse(payload);
        const json::Value* container = event ? event->Find("container") : nullptr;
        if (event && container && event->String("change") == "focus" && IsView(*container)) {
          front = ProgramOf(*container);
          changed = false;
        } else if (!event || event->String("change") != "title") {
          changed = true;
        }
      } else if (type == kEventWorkspace) {
        changed = true;
      }
      pending.erase(0, kHeader + length);
    }
  }
};

class SwayForeground final : public ForegroundSource {
 public:
  SwayForeground(std::shared_ptr<SwayState> state, Reactor* reactor)
      : state_(std::move(state)), reactor_(reactor) {}
  ~SwayForeground() override {
    if (token_ != 0) reactor_->Remove(token_);
  }

  bool Follow() {
    std::string reason;
    const int fd = ipc::Connect(state_->path, &reason);
    std::string reply;
    if (fd < 0) return false;
    if (!Request(fd, kSubscribe, R"(["window","workspace"])", &reply) ||
        reply.find("true") == std::string::npos) {
      close(fd);
      return false;
    }
    std::shared_ptr<SwayState> state = state_;
    Reactor* reactor = reactor_;
    std::lock_guard lock(state->mutex);
    token_ = reactor_->Add(fd, [state, reactor](int socket, short, uint64_t token) {
      char buffer[65536];
      const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      std::lock_guard lock(state->mutex);
      if (n <= 0) {
        state->following = false;
        state->changed = true;
        reactor->Remove(token);
        return;
      }
      state->Take(std::string_view(buffer, static_cast<size_t>(n)));
    });
    state->following = token_ != 0;
    state->changed = true;
    return state->following;
  }

  std::string Name() const override { return "sway IPC"; }

  bool Current(ForegroundProgram* program) override {
    std::lock_guard lock(state_->mutex);
    if ((state_->changed || !state_->following) && !state_->AskFocused()) return false;
    if (state_->front.window == 0) return false;
    *program = state_->front;
    return true;
  }

  uint32_t ProcessOf(uint32_t window) override {
    std::lock_guard lock(state_->mutex);
    if (window != 0 && window == state_->front.window) return state_->front.processId;
    json::Value tree;
    if (!state_->Tree(&tree)) return 0;
    uint32_t pid = 0;
    Walk(tree, [&](const json::Value& node) {
      if (IsView(node) && node.Unsigned("id").value_or(0) == window)
        pid = ProgramOf(node).processId;
    });
    return pid;
  }

  bool Windows(std::vector<ForegroundProgram>* windows) override {
    std::lock_guard lock(state_->mutex);
    json::Value tree;
    if (!state_->Tree(&tree)) return false;
    Walk(tree, [&](const json::Value& node) {
      if (IsView(node)) windows->push_back(ProgramOf(node));
    });
    return true;
  }

 private:
  std::shared_ptr<SwayState> state_;
  Reactor* reactor_ = nullptr;
  uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeSwayForeground(const std::string& socket, Reactor* reactor,
                                                     std::string* reason) {
  auto state = std::make_shared<SwayState>();
  state->path = socket;
  state->requests = ipc::Connect(socket, reason);
  if (state->requests < 0) return nullptr;
  if (!state->AskFocused()) {
    *reason = "the compositor at " + socket + " did not answer for its tree";
    return nullptr;
  }
  auto source = std::make_unique<SwayForeground>(std::move(state), reactor);
  if (reactor) source->Follow();
  return source;
}

}  // namespace q63::linux_backend
