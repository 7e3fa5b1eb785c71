// The message bus of the Linux backend. Two backends on one folder stand for two
// processes of the same user: everything between them goes through the sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "backends/linux/desktop.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/sockets.h"
#include "backends/linux/tables.h"

namespace q63::linux_backend {
namespace {

using namespace q63::platform;
using testing::Eventually;
using testing::Recorder;
using testing::Recording;
using testing::TempHome;
using testing::TestOptions;
using testing::TestWindow;
using testing::WindowThread;

// Exercises the message bus end to end: windows made through one backend are found, posted to and
// sent to through the other. The usual shape is a window on its own thread in a_, whose handler
// writes into a Recorder, while the test thread acts through b_ and waits on that Recorder before
// it reads what arrived. The window table tests leave the backends out and put two tables on one
// file, where the order of reads and changes matters. The last tests cover the check of a socket's
// peer and the end of a backend.
class BusTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the folder must exist before both
  // backends take its path, and must outlast them.
  TempHome home_;
  LinuxPlatform a_{TestOptions(home_.path())};
  LinuxPlatform b_{TestOptions(home_.path())};
  Desktop& da_ = a_.platform().desktop;
  Desktop& db_ = b_.platform().desktop;
};

TEST_F(BusTest, WindowsAreFoundFromAnotherProcessByClassOrTitle) {
  ASSERT_TRUE(a_.ok()) << a_.error();
  // Declared before the window threads so that it is destroyed after them: their handlers write
  // into it as long as they run.
  Recorder seen;
  WindowThread first(da_, u"VelmoraMainframeClassName", u"Q63 Configuration", Recording(seen));
  WindowThread second(da_, u"Other", u"VelmoraOSDMain", Recording(seen));
  ASSERT_TRUE(first.id());

  // Class in lower case, title in upper case, while the windows were made in mixed case: look-ups
  // ignore case.
  const std::u16string cls = u"velmoramainframeclassname";
  const std::u16string title = u"VELMORAOSDMAIN";
  const std::u16string nothing = u"Nothing";
  EXPECT_EQ(db_.FindWindow(&cls, nullptr), first.id());
  EXPECT_EQ(db_.FindWindow(nullptr, &title), second.id());
  EXPECT_EQ(db_.FindWindow(nullptr, nullptr), first.id()) << "the oldest window first";
  // Given both, one window must match both: the class belongs to the first window and the title to
  // the second, so nothing is found.
  EXPECT_FALSE(db_.FindWindow(&cls, &title));
  EXPECT_FALSE(db_.FindWindow(&nothing, nullptr));
  EXPECT_TRUE(db_.IsWindow(second.id()));

  uint32_t pid = 0;
  ThreadId thread = db_.GetWindowThreadProcessId(first.id(), &pid);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(thread);
  EXPECT_NE(thread, db_.GetWindowThreadProcessId(second.id(), nullptr));
}

TEST_F(BusTest, PostedMessagesArriveInOrderWithTheirParameters) {
  Recorder seen;
  WindowThread target(da_, u"Target", u"", Recording(seen));
  for (uint32_t i = 0; i < 40; ++i) {
    // The message alternates with i, so each number gets 20 of the 40. A wParam cut to 32 bits or
    // a lost sign would show: i = 3 posts 0x501 with 0xFFFFFFFF00000003 and -3.
    ASSERT_TRUE(db_.PostMessage(target.id(), 0x500 + (i % 2), 0xFFFFFFFF00000000ull + i,
                                -static_cast<LPARAM>(i)));
  }
  // PostMessage does not wait for the handler, so all 20 of each must have arrived before the
  // recorded lists are indexed.
  ASSERT_TRUE(seen.WaitFor(0x500, 20));
  ASSERT_TRUE(seen.WaitFor(0x501, 20));
  auto even = seen.Of(0x500);
  auto odd = seen.Of(0x501);
  for (uint32_t i = 0; i < 20; ++i) {
    // Entry k of the even list came from 2k, entry k of the odd list from 2k + 1: at index 3 the
    // wParam ends in 6 and the lParam is -7.
    EXPECT_EQ(even[i].wParam, 0xFFFFFFFF00000000ull + 2 * i);
    EXPECT_EQ(odd[i].lParam, -static_cast<LPARAM>(2 * i + 1));
    EXPECT_EQ(even[i].window, target.id());
  }
  // WM_COPYDATA carries an address: it can only be sent.
  EXPECT_FALSE(db_.PostMessage(target.id(), WM_COPYDATA, 0, 0));
}

// A window's creation and destruction messages come only from the window system:
// another process can neither post nor send them, and its other messages still arrive.
TEST_F(BusTest, CreationAndDestroyMessagesFromAnotherProcessAreRefused) {
  Recorder seen;
  WindowThread target(da_, u"Target", u"", Recording(seen));
  for (uint32_t message : {WM_CREATE, WM_DESTROY, 0x0081u, 0x0082u}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(db_.PostMessage(target.id(), message, 0, 0));
    LRESULT result = 7;
    EXPECT_FALSE(db_.SendMessageTimeout(target.id(), message, 0, 0, 2000, &result));
  }
  // Posts keep their order, so once this one has arrived, a refused post that had slipped through
  // would already be recorded, and the empty lists below mean something.
  ASSERT_TRUE(db_.PostMessage(target.id(), 0x400, 0, 0));
  ASSERT_TRUE(seen.WaitFor(0x400));
  EXPECT_EQ(seen.Of(WM_CREATE).size(), 1u) << "its own creation only";
  for (uint32_t message : {WM_DESTROY, 0x0081u, 0x0082u}) {
    EXPECT_TRUE(seen.Of(message).empty()) << message;
  }
  EXPECT_TRUE(db_.IsWindow(target.id()));
}

TEST_F(BusTest, SentMessagesReturnTheWindowsAnswerAndCopyDataArrivesWhole) {
  Recorder seen;
  // WM_COPYDATA is answered with the size of the copy just recorded, so the recorder must store a
  // message before it asks this function, or back() would read an empty list. Other messages
  // return twice their wParam.
  WindowThread target(da_, u"Target", u"", Recording(seen, [&](uint32_t message, WPARAM w) {
                        if (message == WM_COPYDATA) {
                          auto copies = seen.Of(WM_COPYDATA);
                          return static_cast<LRESULT>(copies.back().copyData.size());
                        }
                        return static_cast<LRESULT>(w * 2);
                      }));
  EXPECT_EQ(db_.SendMessage(target.id(), 1801, 21, 0), 42);

  std::vector<uint8_t> request(600);
  // Byte i holds i modulo 256, so byte 300 is 44; a block that arrives cut or shifted by a few
  // bytes differs from the request.
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  CopyDataStruct data;
  data.dwData = 0x1234;
  data.cbData = static_cast<uint32_t>(request.size());
  data.lpData = request.data();
  LRESULT answer = 0;
  ASSERT_TRUE(db_.SendMessageTimeout(target.id(), WM_COPYDATA, 5, reinterpret_cast<LPARAM>(&data),
                                     5000, &answer));
  EXPECT_EQ(answer, 600);
  auto copies = seen.Of(WM_COPYDATA);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].copyData, request);
  EXPECT_EQ(copies[0].copyDataTag, 0x1234u);
  EXPECT_EQ(copies[0].wParam, 5u);
}

TEST_F(BusTest, AThreadWaitingForAnAnswerAnswersWhatIsSentToIt) {
  // The main thread owns a window in B and sends to A; A's window sends back to B's
  // window before it answers. Neither side may deadlock.
  Recorder seenB;
  // This window belongs to the test's thread, which runs no message loop: 0x601 can reach the
  // handler only while that thread waits inside its own send.
  TestWindow mine(db_, Recording(seenB, [](uint32_t, WPARAM w) { return LRESULT(w + 100); }));
  ASSERT_TRUE(mine.CreateEx(u"Mine", u"B's window"));
  const WindowId mineId = mine.GetSafeHwnd();
  Desktop& da = da_;
  Recorder seenA;
  WindowThread theirs(da_, u"Theirs", u"",
                      [&](WindowId, uint32_t message, WPARAM w, LPARAM) -> std::optional<LRESULT> {
                        if (message != 0x600) return std::nullopt;
                        return da.SendMessage(mineId, 0x601, w, 0) + 1;
                      });
  LRESULT answer = 0;
  // With w = 5, B's window answers 105 from within this call and A's window adds 1, giving 106.
  // The limit of 10 seconds turns a deadlock into a failed assertion.
  ASSERT_TRUE(db_.SendMessageTimeout(theirs.id(), 0x600, 5, 0, 10000, &answer));
  EXPECT_EQ(answer, 106);
  EXPECT_EQ(seenB.Of(0x601).size(), 1u);
  mine.DestroyWindow();
}

TEST_F(BusTest, ASendToAWindowWhoseThreadDoesNotPumpTimesOut) {
  std::promise<void> release;
  std::promise<WindowId> created;
  // The window is created and destroyed on this thread. The promises fix the order: the id goes
  // out once the window exists, and the window stays until the send has timed out.
  std::thread owner([&] {
    TestWindow window(da_, {});
    window.CreateEx(u"Busy", u"");
    created.set_value(window.GetSafeHwnd());
    release.get_future().wait();  // busy elsewhere: nothing is answered meanwhile
    window.DestroyWindow();
  });
  const WindowId busy = created.get_future().get();
  LRESULT answer = 77;
  // EXPECT and not ASSERT: leaving early would destroy a thread that has not been joined, which
  // ends the whole program. The preset 77 shows that a timed-out send writes 0 to the answer.
  EXPECT_FALSE(db_.SendMessageTimeout(busy, 0x700, 0, 0, 200, &answer));
  EXPECT_EQ(answer, 0);
  release.set_value();
  owner.join();
}

TEST_F(BusTest, AClosedWindowLeavesTheBus) {
  Recorder seen;
  WindowThread target(da_, u"Closing", u"Closing", Recording(seen));
  const WindowId id = target.id();
  const std::string socket = a_.desktop().SocketPath(id.value);
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ASSERT_TRUE(db_.PostMessage(id, WM_CLOSE, 0, 0));
  ASSERT_TRUE(seen.WaitFor(WM_DESTROY));
  // WM_DESTROY shows that the destruction has begun; the bus and the socket's file are checked
  // only after Close() has returned.
  target.Close();
  EXPECT_FALSE(db_.IsWindow(id));
  const std::u16string title = u"Closing";
  EXPECT_FALSE(db_.FindWindow(nullptr, &title));
  EXPECT_NE(stat(socket.c_str(), &st), 0);
  EXPECT_FALSE(db_.PostMessage(id, 0x400, 0, 0));
  LRESULT answer = 0;
  EXPECT_FALSE(db_.SendMessageTimeout(id, 0x400, 0, 0, 1000, &answer));
}

TEST_F(BusTest, RegisteredMessagesHaveOneNumberInEveryProcess) {
  const uint32_t number = da_.RegisterWindowMessage(u"VELMORA_UNINSTALL_MESSAGE");
  EXPECT_GE(number, 0xC000u);
  EXPECT_LE(number, 0xFFFFu);
  // The name is compared without regard to case, and the second registration gets the number the
  // first one was given.
  EXPECT_EQ(db_.RegisterWindowMessage(u"velmora_uninstall_message"), number);
  const uint32_t other = db_.RegisterWindowMessage(u"ANOTHER");
  EXPECT_NE(other, number);
  EXPECT_EQ(da_.RegisterWindowMessage(u"ANOTHER"), other);
  EXPECT_EQ(da_.RegisterWindowMessage(u""), 0u);
}

TEST_F(BusTest, ThreadMessagesTimersAndQuit) {
  Threads& threads = a_.platform().threads;
  Desktop& desktop = da_;
  std::atomic<int> exitCode{-1};
  std::atomic<uint64_t> received{0};
  ThreadId tid;
  ThreadHandle thread = threads.CreateThread(
      [&]() -> uint32_t {
        Message m;
        int got;
        // GetMessage gives a positive value for a message, 0 for WM_QUIT and a negative one on
        // failure. PostQuitMessage(5) makes a later call return 0 with 5 in wParam; another kind
        // of end is recorded as -2.
        while ((got = desktop.GetMessage(&m)) > 0) {
          if (m.message == 0x800) received = m.wParam;
          if (m.message == 0x801) desktop.PostQuitMessage(5);
        }
        exitCode = got == 0 && m.message == WM_QUIT ? static_cast<int>(m.wParam) : -2;
        return 0;
      },
      &tid);
  ASSERT_TRUE(thread);
  // The queue exists as soon as the thread does.
  ASSERT_TRUE(desktop.PostThreadMessage(tid, 0x800, 99, 0));
  ASSERT_TRUE(desktop.PostThreadMessage(tid, 0x801, 0, 0));
  EXPECT_EQ(threads.WaitForThread(thread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(received.load(), 99u);
  EXPECT_EQ(exitCode.load(), 5);
  EXPECT_FALSE(desktop.PostThreadMessage(tid, 0x800, 1, 0)) << "its queue went with it";

  // WM_QUIT ends a message loop however it was posted.
  ThreadHandle second = threads.CreateThread(
      [&]() -> uint32_t {
        Message m;
        while (desktop.GetMessage(&m) > 0) {
        }
        exitCode = m.message == WM_QUIT ? static_cast<int>(m.wParam) : -3;
        return 0;
      },
      &tid);
  ASSERT_TRUE(desktop.PostThreadMessage(tid, WM_QUIT, 3, 0));
  EXPECT_EQ(threads.WaitForThread(second, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(exitCode.load(), 3);

  Recorder seen;
  WindowThread timed(desktop, u"Timed", u"", Recording(seen));
  // The timer gets the id asked for, 7, with a period of 5 ms; waiting for three ticks shows that
  // it repeats.
  EXPECT_EQ(desktop.SetTimer(timed.id(), 7, 5), 7u);
  ASSERT_TRUE(seen.WaitFor(WM_TIMER, 3));
  EXPECT_EQ(seen.Of(WM_TIMER)[0].wParam, 7u);
  EXPECT_TRUE(desktop.KillTimer(timed.id(), 7));
  EXPECT_FALSE(desktop.KillTimer(timed.id(), 7));
}

TEST_F(BusTest, SessionEventsReachOnlyWindowsRegisteredForThem) {
  Recorder registered, other;
  WindowThread listening(da_, u"Listening", u"", Recording(registered));
  WindowThread deaf(da_, u"Deaf", u"", Recording(other));
  ASSERT_TRUE(a_.desktop().RegisterSessionNotification(listening.id()));
  // The result counts the windows reached: 1 of the two, although the event comes from the other
  // backend.
  EXPECT_EQ(b_.desktop().BroadcastSessionEvent(WTS_SESSION_LOCK), 1);
  ASSERT_TRUE(registered.WaitFor(WM_WTSSESSION_CHANGE));
  EXPECT_EQ(registered.Of(WM_WTSSESSION_CHANGE)[0].wParam, WTS_SESSION_LOCK);
  EXPECT_TRUE(a_.desktop().UnregisterSessionNotification(listening.id()));
  EXPECT_EQ(b_.desktop().BroadcastSessionEvent(WTS_SESSION_UNLOCK), 0);
  EXPECT_TRUE(other.Of(WM_WTSSESSION_CHANGE).empty());
}

TEST_F(BusTest, ADeviceSocketAppearingIsADeviceChangeForEveryWindow) {
  Recorder seen;
  WindowThread window(da_, u"Watching", u"", Recording(seen));
  const std::string device = a_.paths().DeviceSocket("VELQ63");
  // A plain file is enough: what counts is a new name at a device socket's path, not that anything
  // listens there.
  int fd = open(device.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(seen.WaitFor(WM_DEVICECHANGE));
  EXPECT_EQ(seen.Of(WM_DEVICECHANGE)[0].wParam, LinuxDesktop::kDevicesChanged);
}

TEST_F(BusTest, SocketsLeftByAnEndedProcessAreSweptAway) {
  Recorder seen;
  WindowThread live(da_, u"Live", u"", Recording(seen));
  // A socket whose window's process ended without cleaning up.
  std::string error;
  // ListenAt makes the socket's file, and closing the descriptor leaves that file behind, as a
  // process that ended abruptly would.
  const std::string stale = a_.desktop().SocketPath(0x80007777);
  int fd = ListenAt(stale, &error);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  // Starting a backend is what sweeps. The live window's socket is the counterpart: it must stay
  // and still take messages from the new backend.
  LinuxPlatform third(TestOptions(home_.path()));
  ASSERT_TRUE(third.ok()) << third.error();
  struct stat st {};
  EXPECT_NE(stat(stale.c_str(), &st), 0);
  EXPECT_EQ(stat(a_.desktop().SocketPath(live.id().value).c_str(), &st), 0);
  EXPECT_TRUE(third.platform().desktop.PostMessage(live.id(), 0x400, 1, 2));
  EXPECT_TRUE(seen.WaitFor(0x400));
}

// Two tables on one file stand for two processes; the reader has read the file (and
// keeps what it read) each time before the writer changes it. Each change is seen at
// the reader's next look-up: by the change count both share, or by the stat alone
// when the count's file cannot be made.
TEST(WindowTableTest, AChangeByAnotherProcessIsSeenAtTheNextLookUp) {
  for (const bool withCount : {true, false}) {
    SCOPED_TRACE(withCount ? "with the change count" : "without it");
    TempHome home;
    const std::string path = home.path() + "/windows";
    // A directory in the place of the count's file keeps the tables from making it.
    if (!withCount) {
      ASSERT_EQ(mkdir((path + ".gen").c_str(), 0700), 0);
    }
    WindowTable writer(path);
    WindowTable reader(path);
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t first = writer.Add(self, 1, u"First", u"One");
    ASSERT_NE(first, 0u);
    // This look-up fills the reader's copy, which the next Add makes out of date; without it the
    // test would not show that a stale copy is noticed.
    ASSERT_TRUE(reader.Find(first));
    const uint32_t second = writer.Add(self, 2, u"Second", u"Two");
    ASSERT_NE(second, 0u);
    EXPECT_TRUE(reader.Find(second));
    EXPECT_TRUE(writer.Remove(first));
    EXPECT_FALSE(reader.Find(first));
    auto byClass = reader.FindFirst([](const WindowEntry& e) { return e.className == u"Second"; });
    ASSERT_TRUE(byClass);
    EXPECT_EQ(byClass->id, second);
    EXPECT_EQ(byClass->title, u"Two");
    EXPECT_EQ(reader.Read().size(), 1u);
  }
}

// A reader that looks while a writer is between its first count raise and its rename
// reads the old file; the writer's second raise makes it read the new one at once.
// A writer that ended between its rename and its raise is covered by the stat made at
// least once a second.
TEST(WindowTableTest, ALookUpDuringAChangeAndAChangeWithoutItsCountAreSeenInTime) {
  TempHome home;
  const std::string path = home.path() + "/windows";
  WindowTable writer(path);
  WindowTable reader(path);
  // The reader's clock is this variable, held by reference, so time passes for it only when the
  // test adds to it.
  auto now = std::chrono::steady_clock::now();
  reader.SetTestHooks({nullptr, [&] { return now; }});
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t first = writer.Add(self, 1, u"First", u"One");
  ASSERT_TRUE(reader.Find(first));

  bool looked = false;
  // The hook runs inside Add, before the rename, and looks through the reader there. It sets
  // `looked` to true only when the new entry is not yet visible.
  writer.SetTestHooks(
      {[&] {
         looked = !reader.FindFirst([](const WindowEntry& e) { return e.className == u"Second"; })
                       .has_value();
       },
       nullptr});
  const uint32_t second = writer.Add(self, 2, u"Second", u"Two");
  ASSERT_TRUE(looked) << "the look-up in between saw the old file";
  EXPECT_TRUE(reader.Find(second)) << "the count raised after the rename is seen";
  writer.SetTestHooks({});

  // Replaced without a count: trusted until a second has passed, then seen.
  ASSERT_TRUE(UpdateLocked(path, [](const std::string& contents) {
    // Keeps the text up to the first entry line: if the file starts with "next 10" and a newline,
    // that newline is at 7, so 8 characters stay and the entries are dropped.
    return contents.substr(0, contents.find("\nw ") + 1);
  }));
  EXPECT_TRUE(reader.Find(first));
  // Exactly one second is already enough for the reader to look at the file again.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(reader.Find(first));
}

// The change count's file shortened by another program: look-ups and changes go on,
// and are seen.
TEST(WindowTableTest, AShortenedChangeCountIsNoFault) {
  TempHome home;
  const std::string path = home.path() + "/windows";
  WindowTable writer(path);
  WindowTable reader(path);
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t first = writer.Add(self, 1, u"First", u"One");
  ASSERT_TRUE(reader.Find(first));
  ASSERT_EQ(truncate((path + ".gen").c_str(), 0), 0);
  EXPECT_TRUE(reader.Find(first));
  const uint32_t second = writer.Add(self, 2, u"Second", u"Two");
  EXPECT_TRUE(reader.Find(second));
  ASSERT_EQ(truncate((path + ".gen").c_str(), 3), 0);
  EXPECT_TRUE(writer.Remove(second));
  EXPECT_FALSE(reader.Find(second));
}

// An entry whose process id now belongs to another process (or to this one) is an
// ended process's: it is not found, and the next change drops it.
TEST(WindowTableTest, AnEntryOfAnEndedProcessWhoseIdWasReusedIsNotFound) {
  TempHome home;
  const std::string path = home.path() + "/windows";
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint64_t selfStart = ProcessStartTime(self);
  const uint64_t parentStart = ProcessStartTime(static_cast<uint32_t>(getppid()));
  ASSERT_NE(selfStart, 0u);
  ASSERT_NE(parentStart, 0u);
  // The table is written by hand. Entries 1 and 2 name living processes, this one and its parent,
  // but with a start time one off the real one, as if the id had been passed on. Entry 3 has the
  // parent's true start, entry 4 none.
  ASSERT_TRUE(UpdateLocked(path, [&](const std::string&) {
    return "next 10\n"
           "w 80000001 " +
           std::to_string(self) + " 1 - 4f6c64 " + std::to_string(selfStart + 1) +
           "\n"
           "w 80000002 " +
           std::to_string(getppid()) + " 1 - 4f6c64 " + std::to_string(parentStart + 1) +
           "\n"
           "w 80000003 " +
           std::to_string(getppid()) + " 1 - 4c697665 " + std::to_string(parentStart) +
           "\n"
           "w 80000004 " +
           std::to_string(getppid()) + " 1 - 4f6c646572 \n";
  }));
  WindowTable table(path);
  EXPECT_FALSE(table.Find(0x80000001u));
  EXPECT_FALSE(table.Find(0x80000002u));
  EXPECT_TRUE(table.Find(0x80000003u));
  EXPECT_TRUE(table.Find(0x80000004u)) << "an entry without a start time: by its id alone";
  EXPECT_NE(table.Add(self, 1, u"New", u"New"), 0u);
  // The file is read directly, because Find() hides dead entries whether or not they are still in
  // it.
  const std::string contents = ReadWholeFile(path);
  EXPECT_EQ(contents.find("w 80000001"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("w 80000002"), std::string::npos) << contents;
  EXPECT_NE(contents.find("w 80000003"), std::string::npos) << contents;
}

TEST(BusPeers, AnotherUsersPeerIsRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  // Both ends of the pair were made by this process, so the peer has its user. The next id up
  // stands for another user, which needs no second account.
  EXPECT_TRUE(PeerIsSameUser(pair[0]));
  EXPECT_FALSE(PeerHasUid(pair[0], getuid() + 1));
  close(pair[0]);
  close(pair[1]);
}

// Two threads wait without limit, one for a message and one for a semaphore that starts at 0 and
// is not released here. Only the end of the backend, at the close of the inner block, is there to
// wake them.
TEST(BusShutdown, EndingTheBackendWakesEveryWaitAndLeavesNoWindowBehind) {
  TempHome home;
  std::string windowTable;
  {
    LinuxPlatform backend(TestOptions(home.path()));
    ASSERT_TRUE(backend.ok()) << backend.error();
    windowTable = backend.paths().WindowTable();
    Platform& p = backend.platform();
    SemaphoreHandle semaphore = p.threads.CreateSemaphore(0, 1);
    ThreadId ignored;
    ASSERT_TRUE(p.threads.CreateThread(
        [&p]() -> uint32_t {
          Message m;
          while (p.desktop.GetMessage(&m) > 0) {
          }
          return 0;
        },
        &ignored));
    ASSERT_TRUE(p.threads.CreateThread(
        [&p, semaphore]() { return p.threads.WaitForSingleObject(semaphore, INFINITE); },
        &ignored));
    TestWindow window(p.desktop, {});
    ASSERT_TRUE(window.CreateEx(u"Left", u"Left open"));
  }
  EXPECT_EQ(ReadWholeFile(windowTable).find("w "), std::string::npos);
}

}  // namespace
}  // namespace q63::linux_backend
