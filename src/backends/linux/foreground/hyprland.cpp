// The program in front on Hyprland. Its event socket (.socket2.sock) is followed on the
// reactor's thread: "activewindowv2>>ADDRESS" names the window now in front,
// "activewindow>>CLASS,TITLE" its class. The process id is asked of the request socket
// (.socket.sock, "j/activewindow") once per change, on a connection opened for that one
// request and closed at once: a client that keeps it open stalls the compositor.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/ipc_socket.h"
#include "backends/linux/foreground/json.h"
#include "backends/linux/reactor.h"

namespace q63::linux_backend {

namespace {

// The write and the read in Ask() each get a deadline of this length, so one request can use it
// twice.
constexpr int kTimeoutMs = 1000;
constexpr size_t kLongestLine = 64 * 1024;
// 16 MiB, the same bound that json::Parse puts on its text.
constexpr size_t kLargestReply = 16 << 20;

// Shared by the reactor's callback and the source's methods. Once the callback is registered,
// everything below except `folder`, which no longer changes, is used under `mutex`.
struct HyprlandState {
  std::mutex mutex;
  std::string folder;
  // True while the event socket is registered and open. When false, nothing announces a change, so
  // Current() asks the compositor at each look.
  bool following = false;
  // Set when `front` may be out of date and cleared by an answer or by an event saying that no
  // window is in front. It starts true because nothing has been asked yet.
  bool changed = true;
  ForegroundProgram front;
  std::string frontAddress;
  std::string pending;                        // an event line not yet ended
  bool skipping = false;                      // inside a line too long to keep
  std::map<std::string, uint32_t> windowIds;  // the compositor's addresses as our ids

  // emplace leaves an address that is already listed alone, so a known window gets the id it had.
  // Numbering starts at 1, as id 0 stands for no window.
  uint32_t WindowId(const std::string& address) {
    auto [it, added] = windowIds.emplace(address, static_cast<uint32_t>(windowIds.size() + 1));
    if (windowIds.size() > 100000) {  // a long session: start over
      windowIds.clear();
      // clear() has invalidated `it`, so the address is entered again before the return reads it.
      it = windowIds.emplace(address, 1).first;
    }
    return it->second;
  }

  // One request on a connection of its own.
  bool Ask(const std::string& request, json::Value* answer) {
    std::string reason;
    const int fd = ipc::Connect(folder + "/.socket.sock", &reason);
    if (fd < 0) return false;
    std::string reply;
    const bool ok = ipc::WriteAll(fd, request, kTimeoutMs) &&
                    ipc::ReadToEnd(fd, kLargestReply, &reply, kTimeoutMs);
    // Closed before the reply is looked at, so neither a failed transfer nor bad JSON can leave
    // the connection open.
    close(fd);
    if (!ok) return false;
    std::optional<json::Value> parsed = json::Parse(reply);
    if (!parsed) return false;
    *answer = std::move(*parsed);
    return true;
  }

  ForegroundProgram ProgramOf(const json::Value& client) {
    ForegroundProgram p;
    const std::string address = client.String("address");
    // Without an address there is nothing to number; the program keeps window 0, which callers
    // take as none.
    if (address.empty()) return p;
    p.window = WindowId(address);
    // A pid that is missing, negative, fractional or above 0x7FFFFFFF becomes 0, so -1 from the
    // compositor is read as unknown.
    p.processId = static_cast<uint32_t>(client.Unsigned("pid", 0x7FFFFFFF).value_or(0));
    p.appId = client.String("class");
    p.title = client.String("title");
    return p;
  }

  // Asks for the window in front and stores it. On failure `changed` is left as it was, so the
  // next look tries again. An answer that is valid JSON but no object clears `front` and the
  // address.
  bool AskFront() {
    json::Value answer;
    if (!Ask("j/activewindow", &answer)) return false;
    front = answer.kind == json::Value::Kind::Object ? ProgramOf(answer) : ForegroundProgram{};
    frontAddress = answer.String("address");
    changed = false;
    return true;
  }

  // Handles one event line without its newline. Events only mark `front` as outdated or clear it;
  // the request itself is left to Current(), so a burst of focus changes between two looks costs
  // one request.
  void Line(std::string_view line) {
    const size_t cut = line.find(">>");
    if (cut == std::string_view::npos) return;
    const std::string_view event = line.substr(0, cut);
    const std::string_view data = line.substr(cut + 2);
    if (event == "activewindowv2") {
      // "0x…" or the bare hex digits, as releases differ; "" or "," for none.
      std::string address(data);
      if (address == ",") address.clear();
      // Brought to the form with "0x", so "55d0" and "0x55d0" compare equal to each other and to
      // an address stored from an answer in that form.
      if (!address.empty() && address.substr(0, 2) != "0x") address = "0x" + address;
      if (address.empty()) {
        front = {};
        frontAddress.clear();
        changed = false;
      } else if (address != frontAddress) {
        frontAddress = address;
        changed = true;  // its process is asked for at the next look
      }
    } else if (event == "activewindow" && (data.empty() || data == ",")) {
      front = {};
      frontAddress.clear();
      changed = false;
    } else if (event == "closewindow") {
      std::string address(data);
      if (address.substr(0, 2) != "0x") address = "0x" + address;
      // The window in front is gone, but its successor is not known from this event, so the next
      // look has to ask.
      if (address == frontAddress) changed = true;
      windowIds.erase(address);
    }
  }

  // Cuts the byte stream into lines. A read may end anywhere: "activewin" followed by "dowv2>>0x1"
  // and a newline is joined in `pending` and handled once, when the newline comes.
  void Take(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      const std::string_view part = bytes.substr(0, end);
      if (!skipping) pending.append(part);
      // Checked before the newline is acted on, so an overlong line is dropped even if it ends in
      // this very chunk. `skipping` then discards the rest up to the next newline, where normal
      // reading resumes.
      if (pending.size() > kLongestLine) {
        pending.clear();
        skipping = true;
      }
      if (end == std::string_view::npos) return;
      if (!skipping) Line(pending);
      pending.clear();
      skipping = false;
      bytes.remove_prefix(end + 1);
    }
  }
};

class HyprlandForeground final : public ForegroundSource {
 public:
  HyprlandForeground(std::shared_ptr<HyprlandState> state, Reactor* reactor, int events)
      : state_(std::move(state)), reactor_(reactor) {
    // The constructor owns `events` from the start: with no reactor to watch it, the descriptor is
    // closed here and the source works by asking at each look.
    if (!reactor_ || events < 0) {
      if (events >= 0) close(events);
      return;
    }
    std::shared_ptr<HyprlandState> shared = state_;
    // Held across Add() so that a callback already running on the reactor's thread waits until
    // `following` is set. Otherwise a socket that closes at once could set it to false and have it
    // overwritten with true.
    std::lock_guard lock(shared->mutex);
    // The callback holds its own reference to the state and not to this object, so the state
    // outlives the source for as long as the callback exists. It removes itself by the token it is
    // given, as `token_` may not be assigned yet.
    token_ = reactor_->Add(events, [shared, reactor](int socket, short, uint64_t token) {
      char buffer[16384];
      const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      std::lock_guard lock(shared->mutex);
      // 0 means the compositor closed the socket, a negative count a real error. Either ends the
      // following, and Current() falls back to asking each time.
      if (n <= 0) {
        shared->following = false;
        shared->changed = true;
        reactor->Remove(token);
        return;
      }
      shared->Take(std::string_view(buffer, static_cast<size_t>(n)));
    });
    shared->following = token_ != 0;
  }
  ~HyprlandForeground() override {
    if (token_ != 0) reactor_->Remove(token_);
  }

  std::string Name() const override { return "Hyprland"; }

  bool Current(ForegroundProgram* program) override {
    // The lock is kept while the compositor answers. An event read meanwhile is applied after
    // AskFront() has cleared `changed`, so its mark is not lost.
    std::lock_guard lock(state_->mutex);
    if ((state_->changed || !state_->following) && !state_->AskFront()) return false;
    if (state_->front.window == 0) return false;
    *program = state_->front;
    return true;
  }

  // Answers from the stored program without asking, so it knows only the window last put in
  // `front`; any other id gives 0.
  uint32_t ProcessOf(uint32_t window) override {
    std::lock_guard lock(state_->mutex);
    return window != 0 && window == state_->front.window ? state_->front.processId : 0;
  }

  bool Windows(std::vector<ForegroundProgram>* windows) override {
    std::lock_guard lock(state_->mutex);
    json::Value clients;
    if (!state_->Ask("j/clients", &clients) || clients.kind != json::Value::Kind::Array) {
      return false;
    }
    for (const json::Value& client : clients.items) {
      // Only an explicit false hides a window; an entry without "mapped" is listed.
      if (const json::Value* mapped = client.Find("mapped");
          mapped && mapped->kind == json::Value::Kind::Bool && !mapped->boolean) {
        continue;
      }
      ForegroundProgram p = state_->ProgramOf(client);
      if (p.window != 0) windows->push_back(std::move(p));
    }
    return true;
  }

 private:
  std::shared_ptr<HyprlandState> state_;
  Reactor* reactor_ = nullptr;
  uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeHyprlandForeground(const std::string& folder,
                                                         Reactor* reactor, std::string* reason) {
  auto state = std::make_shared<HyprlandState>();
  state->folder = folder;
  int events = -1;
  if (reactor) {
    // The event socket is connected before the first question, so a focus change that falls
    // between the two is waiting in the socket and not missed.
    events = ipc::Connect(folder + "/.socket2.sock", reason);
    if (events < 0) return nullptr;
  }
  // Doubles as the test that the compositor answers at all. No lock is needed, since the state is
  // not shared yet.
  if (!state->AskFront()) {
    if (events >= 0) close(events);
    *reason = "the compositor's request socket in " + folder + " did not answer";
    return nullptr;
  }
  return std::make_unique<HyprlandForeground>(std::move(state), reactor, events);
}

}  // namespace q63::linux_backend
