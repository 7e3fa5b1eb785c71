/*
 * Polls a changing set of descriptors on one thread and calls a watch's handler when its
 * descriptor has events. Other threads edit the watch map under the mutex and then write to an
 * eventfd, which ends the current poll so that the loop rebuilds its list from the map. Remove
 * only marks a watch, and the loop closes the descriptor between two polls. Handlers run without
 * the mutex held, so they may add, remove or release watches, but they must not call Stop, which
 * joins their own thread.
 */
#include "backends/linux/reactor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace q63::linux_backend {

Reactor::Reactor() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Reactor::~Reactor() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Reactor::Start() {
  if (wakeFd_ < 0 || thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void Reactor::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Never cleared again: Add refuses watches from here on, and a thread started later ends at
    // once.
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // The loop has ended by now, so no poll still uses these descriptors; watches marked removed but
  // not yet closed go here too.
  for (auto& [token, watch] : watches_) close(watch.fd);
  watches_.clear();
}

uint64_t Reactor::Add(int fd, Handler handler, std::string what) {
  uint64_t token;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Ownership has passed even when the watch is refused, so the caller must not close `fd`
      // after a 0.
      close(fd);
      return 0;
    }
    // Tokens start at 1 and are not reused, so a stale one finds nothing even when its descriptor
    // number is in use again.
    token = nextToken_++;
    watches_[token] =
        Watch{fd, std::make_shared<Handler>(std::move(handler)), false, 0, std::move(what)};
  }
  Wake();
  return token;
}

void Reactor::Remove(uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    it->second.removed = true;
  }
  Wake();
}

int Reactor::Release(uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(token);
  if (it == watches_.end() || it->second.removed) return -1;
  int fd = it->second.fd;
  watches_.erase(it);
  return fd;
}

void Reactor::Wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) {
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
  }
}

void Reactor::Run() {
  // Signals go to the threads that ask for them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::vector<pollfd> fds;
  std::vector<uint64_t> tokens;
  for (;;) {
    fds.clear();
    tokens.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    tokens.push_back(0);
    {
      std::lock_guard lock(mutex_);
      // A Wake that comes between this check and the poll is not lost: the eventfd stays readable
      // until it is read.
      if (stopping_) return;
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.removed) {
          close(it->second.fd);
          it = watches_.erase(it);
          continue;
        }
        fds.push_back(pollfd{it->second.fd, POLLIN, 0});
        tokens.push_back(it->first);
        ++it;
      }
    }
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      // Reading resets the counter; otherwise the next poll would return at once.
      ssize_t r = read(wakeFd_, &count, sizeof count);
      (void)r;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(tokens[i]);
        // A handler called earlier in this round may have removed or released this watch after the
        // list was built.
        if (it == watches_.end() || it->second.removed) continue;
        // The shared pointer keeps the handler alive while it runs, even if it releases its own
        // watch and so erases the map entry.
        handler = it->second.handler;
      }
      (*handler)(fds[i].fd, fds[i].revents, tokens[i]);
      const bool hungUp = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      std::string dropped;
      {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(tokens[i]);
        if (it == watches_.end() || it->second.removed) continue;
        it->second.hangUps = hungUp ? it->second.hangUps + 1 : 0;
        // Fifteen hang-ups in a row are let through and the sixteenth drops the watch; an event
        // without a hang-up starts the count again.
        if (it->second.hangUps < kHangUpLimit) continue;
        // The handler does not take the hang-up: the descriptor goes, or the poll
        // would return at once for ever.
        it->second.removed = true;
        dropped = it->second.what.empty() ? "a peer" : it->second.what;
      }
      if (log_ != nullptr) {
        log_->Warning(dropped +
                      " hung up and its handler did not end the watch: no longer watched");
      }
    }
  }
}

}  // namespace q63::linux_backend
