// The device channel: opening, closing and re-opening the driver, the event reader,
// the button filter and its mask, the plug state, and stopping the channel.
#include "device/usb_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "channel_harness.h"
#include "platform/bytes.h"
#include "settings/registry_values.h"

namespace q63::device {
namespace {

using namespace q63::platform;
using test::ChannelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::Closed;
using test::kOpenFailed;
using test::kPresent;
using test::Opened;

// ---------------------------------------------------------------- opening

TEST(OpenDevice, ThePresentMouseIsPostedBeforeTheSemaphoreIsRegistered) {
  ChannelHarness h;
  // Start(false) leaves the device unopened, so the open under test gets the first handle, 0x90.
  // After a plain Start() that handle is already taken and the next open gets 0x91.
  h.Start(false);
  size_t mark = h.Mark();
  bool opened = false;
  h.Run([&] { opened = h.channel().OpenDevice(driver::kDevicePath); });
  EXPECT_TRUE(opened);
  // ElementsAre fixes the whole sequence as well as its members: the plug query and the post of
  // its result both come before the registration, and an additional call anywhere would fail the
  // test.
  EXPECT_THAT(h.Traffic(mark), ElementsAre(Opened(0x90), "ioctl IOCTL_QUERY_PLUG -> 1", kPresent,
                                           "ioctl IOCTL_REGISTER_EVENT"));
  EXPECT_THAT(h.events, ElementsAre(driver::EVENT_DEVICE_PRESENT));
  EXPECT_TRUE(h.channel().HasDevice());
  EXPECT_TRUE(h.world.mouse().registered());
}

TEST(OpenDevice, AnAbsentMouseBehindAPresentDriverOpensQuietly) {
  ChannelHarness h;
  h.world.mouse().Unplug();
  h.Start(false);
  size_t mark = h.Mark();
  bool opened = false;
  h.Run([&] { opened = h.channel().OpenDevice(driver::kDevicePath); });
  EXPECT_TRUE(opened);
  // An answer of 0 skips only the post. The semaphore is registered all the same, so the handle
  // stays open and the open counts as successful with no mouse plugged in.
  EXPECT_THAT(h.Traffic(mark), ElementsAre(Opened(0x90), "ioctl IOCTL_QUERY_PLUG -> 0",
                                           "ioctl IOCTL_REGISTER_EVENT"));
  EXPECT_THAT(h.events, IsEmpty());
}

TEST(OpenDevice, AMissingDriverLeavesNoHandleButRemembersThePath) {
  ChannelHarness h;
  h.world.mouse().SetDriverInstalled(false);
  h.Start(false);
  size_t mark = h.Mark();
  // Starts as the opposite of the expected result, so the check below fails if the posted call
  // never ran.
  bool opened = true;
  h.Run([&] { opened = h.channel().OpenDevice(driver::kDevicePath); });
  EXPECT_FALSE(opened);
  EXPECT_THAT(h.Traffic(mark), ElementsAre(kOpenFailed));
  EXPECT_FALSE(h.channel().HasDevice());
  // ReopenDevice takes no path argument, so the path has to be kept even when the open fails;
  // otherwise a driver that turns up later could not be opened by it.
  EXPECT_EQ(h.channel().devicePath(), driver::kDevicePath);
}

TEST(OpenDevice, ARefusedRegistrationClosesTheHandleAndKeepsThePostedPresence) {
  ChannelHarness h;
  h.world.mouse().SetRegisterFails(true);
  h.Start(false);
  size_t mark = h.Mark();
  bool opened = true;
  h.Run([&] { opened = h.channel().OpenDevice(driver::kDevicePath); });
  EXPECT_FALSE(opened);
  // Closed without a release: the handle never carried events.
  EXPECT_THAT(h.Traffic(mark), ElementsAre(Opened(0x90), "ioctl IOCTL_QUERY_PLUG -> 1", kPresent,
                                           "ioctl IOCTL_REGISTER_EVENT failed", Closed(0x90)));
  // The presence went out before the registration was tried and is not taken back, so a receiver
  // can see EVENT_DEVICE_PRESENT although OpenDevice returned false.
  EXPECT_THAT(h.events, ElementsAre(driver::EVENT_DEVICE_PRESENT));
  EXPECT_FALSE(h.channel().HasDevice());
  EXPECT_FALSE(h.world.mouse().open());
  EXPECT_EQ(h.world.mouse().releaseCount(), 0u);
}

TEST(OpenDevice, AHandleStillOpenIsReleasedAndClosedBeforeTheNewOpen) {
  ChannelHarness h;
  h.Start();
  size_t mark = h.Mark();
  h.Run([&] { h.channel().OpenDevice(driver::kDevicePath); });
  // The old handle 0x90 is released and closed before 0x91 is opened, so the channel never holds
  // two handles. The rest is the same sequence as for a first open, including a second presence
  // post.
  EXPECT_THAT(h.Traffic(mark),
              ElementsAre("ioctl IOCTL_RELEASE", Closed(0x90), Opened(0x91),
                          "ioctl IOCTL_QUERY_PLUG -> 1", kPresent, "ioctl IOCTL_REGISTER_EVENT"));
  EXPECT_EQ(h.world.mouse().releaseCount(), 1u);
  EXPECT_TRUE(h.world.mouse().registered());
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST(CloseDevice, ReleasesThenClosesTheHandle) {
  ChannelHarness h;
  h.Start();
  size_t mark = h.Mark();
  int result = 0;
  h.Run([&] { result = h.channel().CloseDevice(); });
  EXPECT_EQ(result, 1);
  EXPECT_THAT(h.Traffic(mark), ElementsAre("ioctl IOCTL_RELEASE", Closed(0x90)));
  EXPECT_FALSE(h.channel().HasDevice());
  EXPECT_FALSE(h.world.mouse().open());
}

// ---------------------------------------------------------------- the event reader

TEST(EventReader, EachWakeUpReadsOneCodeAndPostsIt) {
  ChannelHarness h;
  h.Start();
  // Drops the presence event that the open inside Start() posted, so that only codes from the
  // actions below are compared.
  h.events.clear();
  size_t mark = h.Mark();
  // A button code is the set of pressed slots as bits: slot 3 gives 1 << 3 = 0x08, and its release
  // gives 0x00. The single wheel notch queues two codes, 0x201 and then 0x200, so these three
  // calls make four wake-ups.
  h.world.mouse().PressSlot(3);
  h.world.mouse().ReleaseSlot(3);
  h.world.mouse().WheelNotch(true);
  h.world.RunUntilIdle();
  EXPECT_THAT(h.events, ElementsAre(0x08u, 0x00u, 0x201u, 0x200u));
  // Reads and posts alternate: each code is posted before the next one is read, so the target
  // window gets them in the order in which the mouse made them.
  EXPECT_THAT(h.Traffic(mark),
              ElementsAre("ioctl IOCTL_READ_EVENT -> 0x8", ChannelHarness::Posted(0x08),
                          "ioctl IOCTL_READ_EVENT -> 0x0", ChannelHarness::Posted(0x00),
                          "ioctl IOCTL_READ_EVENT -> 0x201", ChannelHarness::Posted(0x201),
                          "ioctl IOCTL_READ_EVENT -> 0x200", ChannelHarness::Posted(0x200)));
}

TEST(EventReader, AFailedReadPostsNothingAndTheReaderGoesOn) {
  ChannelHarness h;
  h.Start();
  h.events.clear();
  size_t mark = h.Mark();
  // A wake-up with no code queued behind it.
  ASSERT_TRUE(h.world.platform().threads.ReleaseSemaphore(h.channel().eventSemaphore(), 1));
  h.world.RunUntilIdle();
  EXPECT_THAT(h.Traffic(mark), ElementsAre("ioctl IOCTL_READ_EVENT -> none"));
  EXPECT_THAT(h.events, IsEmpty());
  // A real press after the empty read shows that the failed call did not end the reader's loop.
  h.world.mouse().PressSlot(0);
  h.world.RunUntilIdle();
  EXPECT_THAT(h.events, ElementsAre(0x01u));
}

TEST(EventReader, AWakeUpWithoutADriverIsUsedUpWithoutAnyCall) {
  ChannelHarness h;
  h.world.mouse().SetDriverInstalled(false);
  h.Start();
  size_t mark = h.Mark();
  Threads& threads = h.world.platform().threads;
  // The semaphore exists even though the driver could not be opened, so it can be signalled by
  // hand. The reader must then notice that there is no handle before it makes any call.
  ASSERT_TRUE(threads.ReleaseSemaphore(h.channel().eventSemaphore(), 1));
  h.world.RunUntilIdle();
  EXPECT_THAT(h.Traffic(mark), IsEmpty());
  EXPECT_THAT(h.events, IsEmpty());
  // The reader took the count and is waiting again.
  EXPECT_EQ(threads.WaitForSingleObject(h.channel().eventSemaphore(), 0), WAIT_TIMEOUT);
  EXPECT_FALSE(h.world.ThreadFinished(h.channel().readerThreadId().value));
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST(EventReader, CodesQueuedJustBeforeAClosePostNothing) {
  ChannelHarness h;
  h.Start();
  h.events.clear();
  size_t mark = h.Mark();
  // The close reaches the main thread before the reader gets to its wake-ups.
  h.Post([&] { h.channel().CloseDevice(); });
  // Press and release each queue a code and a wake-up, but the close posted first runs before the
  // reader does. The reader then finds no handle: it uses up both counts without reading, as the
  // zero-timeout wait below confirms, so no stale count is left for a later open.
  h.world.mouse().PressSlot(0);
  h.world.mouse().ReleaseSlot(0);
  h.world.RunUntilIdle();
  EXPECT_THAT(h.Traffic(mark), ElementsAre("ioctl IOCTL_RELEASE", Closed(0x90)));
  EXPECT_THAT(h.events, IsEmpty());
  EXPECT_EQ(h.world.platform().threads.WaitForSingleObject(h.channel().eventSemaphore(), 0),
            WAIT_TIMEOUT);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// The world's threads, except that no semaphore can be created.
class NoSemaphores final : public Threads {
 public:
  // Holds only a reference, so the wrapped Threads must outlive this object.
  explicit NoSemaphores(Threads& inner) : inner_(inner) {}
  ThreadHandle CreateThread(std::function<uint32_t()> body, ThreadId* id) override {
    return inner_.CreateThread(std::move(body), id);
  }
  bool CloseThread(ThreadHandle thread) override { return inner_.CloseThread(thread); }
  uint32_t WaitForThread(ThreadHandle thread, uint32_t timeoutMs) override {
    return inner_.WaitForThread(thread, timeoutMs);
  }
  ThreadId CurrentThreadId() override { return inner_.CurrentThreadId(); }
  // Ignores both counts and returns an empty handle, the result a failed creation would give. The
  // other methods pass straight through, so the reader thread itself still starts.
  SemaphoreHandle CreateSemaphore(int32_t, int32_t) override { return {}; }
  bool ReleaseSemaphore(SemaphoreHandle s, int32_t count) override {
    return inner_.ReleaseSemaphore(s, count);
  }
  uint32_t WaitForSingleObject(SemaphoreHandle s, uint32_t timeoutMs) override {
    return inner_.WaitForSingleObject(s, timeoutMs);
  }
  bool CloseSemaphore(SemaphoreHandle s) override { return inner_.CloseSemaphore(s); }
  std::unique_ptr<CriticalSection> CreateCriticalSection() override {
    return inner_.CreateCriticalSection();
  }
  MutexHandle CreateNamedMutex(const std::u16string& name, bool* existed) override {
    return inner_.CreateNamedMutex(name, existed);
  }
  bool CloseMutex(MutexHandle mutex) override { return inner_.CloseMutex(mutex); }

 private:
  Threads& inner_;
};

TEST(EventReader, WithoutASemaphoreTheReaderLeavesInsteadOfSpinning) {
  sim::SimWorld world;
  Platform& w = world.platform();
  NoSemaphores threads(w.threads);
  // Platform is filled by position. Only the second member differs from the world's own platform;
  // clock, desktop, driver and the rest are shared with it.
  Platform platform{w.clock, threads,     w.desktop, w.registry,  w.driver,
                    w.input, w.processes, w.shell,   w.libraries, w.codePages};
  CUSBDriver channel(platform);
  world.Spawn("main", [&] {
    channel.StartChannel(WindowId{});
    // Keeps the main thread alive well past the 10 ms the world is run for, so the reader is seen
    // to finish by itself and not because the main thread ended.
    w.clock.Sleep(60000);
    return 0u;
  });
  world.RunFor(10);
  EXPECT_TRUE(world.ThreadFinished(channel.readerThreadId().value));
  // The main thread is still in its long sleep here and its body refers to channel, which is
  // destroyed before world because it is declared later. The world is therefore shut down before
  // the scope ends.
  world.Shutdown();
}

// Walks the traffic and fails on any control code given while no handle is open.
void ExpectNoCodeWithoutAHandle(const std::vector<std::string>& traffic, bool open) {
  // The open argument gives the state before the first line, since the mark may be taken with a
  // handle already open. An open line containing " failed" counts as no handle, a close line
  // clears the state, and lines of other kinds, such as posts, are passed over.
  for (const std::string& line : traffic) {
    if (line.starts_with("driver open ")) {
      open = line.find(" failed") == std::string::npos;
    } else if (line.starts_with("driver close ")) {
      open = false;
    } else if (line.starts_with("ioctl ") || line.starts_with("report ")) {
      EXPECT_TRUE(open) << "'" << line << "' while no handle is open";
    }
  }
}

TEST(EventReader, NeverUsesAClosedHandleWhileTheSessionComesAndGoes) {
  ChannelHarness h;
  h.Start();
  size_t mark = h.Mark();
  mouse::VirtualMouse& mouse = h.world.mouse();
  for (int i = 0; i < 60; ++i) {
    // Vary which side moves first: the reader with codes waiting, or the main thread
    // with a lock or unlock arriving in the same instant.
    const bool sessionFirst = i % 2 == 0;
    // Together with sessionFirst this gives a cycle of four: round 0 locks before the press, round
    // 1 locks after it, round 2 unlocks before it and round 3 unlocks after it. Each event also
    // arrives twice in a row, so a repeated lock or unlock is covered too.
    const uint32_t event = i % 4 < 2 ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK;
    if (sessionFirst) h.world.SessionChange(event);
    mouse.PressSlot(i % 7);
    mouse.ReleaseSlot(i % 7);
    if (!sessionFirst) h.world.SessionChange(event);
    // Every third round lets the world settle. The others run it for only 0 to 4 ms, so codes and
    // session changes can still be under way when the next round adds more.
    if (i % 3 == 0) {
      h.world.Settle();
    } else {
      h.world.RunFor(static_cast<uint64_t>(i % 5));
    }
  }
  // The press at the end of the test needs an open handle, so the session must finish unlocked and
  // handled. Round 59 does unlock, but runs for only 4 ms afterwards.
  h.SessionChange(WTS_SESSION_UNLOCK);
  const std::vector<std::string> traffic = h.Traffic(mark);
  // Start() opened the handle before the mark was taken, so the walk begins with one open.
  ExpectNoCodeWithoutAHandle(traffic, /*open=*/true);
  // The walk covered many closes and many reads.
  auto count = [&](std::string_view prefix) {
    return std::count_if(traffic.begin(), traffic.end(),
                         [&](const std::string& t) { return t.starts_with(prefix); });
  };
  // The walk would also pass on empty traffic, so these lower bounds make sure that the loop
  // really caused closes and reads.
  EXPECT_GE(count("driver close"), 10);
  EXPECT_GE(count("ioctl IOCTL_READ_EVENT"), 10);
  EXPECT_THAT(h.world.violations(), IsEmpty());
  // The reader is still in service.
  h.events.clear();
  mouse.PressSlot(1);
  h.world.RunUntilIdle();
  EXPECT_THAT(h.events, ElementsAre(0x02u));
}

// ---------------------------------------------------------------- filter and mask

settings::ProfileRecord NativeProfile() {
  // Gives each button its own number and its entry in nativeFunction, the state in which no button
  // has been reassigned. Tests change single buttons from here.
  settings::ProfileRecord profile;
  for (size_t b = 0; b < settings::kButtonCount; ++b) {
    profile.button(b).setButton(static_cast<uint8_t>(b));
    profile.button(b).setFunction(settings::nativeFunction[b]);
  }
  return profile;
}

TEST(ButtonMask, ClearsTheBitOfEachFilteredButtonThatKeepsItsOwnFunction) {
  sim::SimWorld world;
  CUSBDriver channel(world.platform());
  settings::ProfileRecord profile = NativeProfile();
  // The lambda hands out the local profile by reference, so later changes to it are seen by the
  // next BuildButtonMask without setting it again. Without the explicit return type it would
  // return a copy.
  channel.SetLiveProfile([&]() -> const settings::ProfileRecord& { return profile; });
  // With nothing reassigned the five low bits are clear. The upper eleven are set here and in
  // every case below.
  EXPECT_EQ(channel.BuildButtonMask(), 0xFFE0);

  struct Case {
    size_t button;
    uint8_t function;
    uint16_t mask;
  };
  // The bits do not follow the button numbers: buttons 0, 1, 2, 6 and 5 own bits 0 to 4.
  // Reassigning button 6 sets bit 3, 0xFFE0 | 0x08 = 0xFFE8, and button 5 sets bit 4, giving
  // 0xFFF0. Buttons 3, 4, 7 and 8 have no bit, so the mask stays 0xFFE0 whatever they do. A mouse
  // function counts as a change too if it is not the button's own, as Left on button 2 shows.
  for (Case c : {Case{0, settings::Key, 0xFFE1}, Case{1, settings::Macro, 0xFFE2},
                 Case{2, settings::Left, 0xFFE4}, Case{6, settings::Forward, 0xFFE8},
                 Case{5, settings::Back, 0xFFF0}, Case{3, settings::Key, 0xFFE0},
                 Case{4, settings::No_Function, 0xFFE0}, Case{7, settings::Macro, 0xFFE0},
                 Case{8, settings::Launch, 0xFFE0}}) {
    SCOPED_TRACE(::testing::Message() << "button " << c.button);
    // Starts over from the native profile, so that each case shows the effect of one button and
    // changes do not add up.
    profile = NativeProfile();
    profile.button(c.button).setFunction(c.function);
    EXPECT_EQ(channel.BuildButtonMask(), c.mask);
  }

  for (size_t b = 0; b < settings::kButtonCount; ++b) {
    profile.button(b).setFunction(settings::Macro);
  }
  EXPECT_EQ(channel.BuildButtonMask(), 0xFFFF);
}

TEST(ButtonFilter, TheActiveBlockCarriesTheMaskAtItsOffsets) {
  ChannelHarness h;
  // The service is made here, ahead of Start(), so that its store already holds the native profile
  // when the filter is first built and sent.
  h.service = std::make_unique<app::Service>(h.world.platform());
  h.service->store.ReplaceLiveProfile(NativeProfile());
  h.Start();
  // All bytes start at zero and the whole block is compared, so a stray value at any offset not
  // set below fails the test.
  std::array<uint8_t, driver::kFilterBlockSize> expected{};
  expected[0] = 1;
  expected[1] = 1;
  expected[4] = 7;
  // The mask is stored low byte first: 0xFFE0 becomes 0xE0 at offset 12 and 0xFF at offset 13.
  expected[12] = 0xE0;
  expected[13] = 0xFF;
  expected[32] = 1;
  expected[36] = 1;
  EXPECT_EQ(h.channel().savedFilter(), expected);
  EXPECT_EQ(h.world.mouse().filter(), expected);

  size_t mark = h.Mark();
  h.Run([&] { h.channel().SendButtonFilter(false); });
  EXPECT_THAT(h.Traffic(mark), ElementsAre("ioctl IOCTL_SET_FILTER inactive"));
  // Switching the filter off sends a block of zeros, with no mask left in it.
  EXPECT_EQ(h.world.mouse().filter(), (std::array<uint8_t, driver::kFilterBlockSize>{}));
}

TEST(ButtonFilter, AFilterSetWithoutADeviceIsSentByTheNextReopen) {
  ChannelHarness h;
  h.world.mouse().SetDriverInstalled(false);
  h.Start();
  size_t mark = h.Mark();
  h.Run([&] { h.channel().SendButtonFilter(true); });
  EXPECT_THAT(h.Traffic(mark), IsEmpty());
  // The block is saved although there was no handle to send it to; the reopen below relies on this
  // copy.
  EXPECT_EQ(h.channel().savedFilter()[0], 1);
  // This test does not install the native profile, and the mask comes out with all five button
  // bits set. Reading 32 bits also checks that the two bytes above the mask are zero.
  EXPECT_EQ(bytes::GetU32LE(h.channel().savedFilter(), driver::filter::kButtonMask), 0xFFFFu);

  h.world.mouse().SetDriverInstalled(true);
  mark = h.Mark();
  h.Run([&] { h.channel().ReopenDevice(); });
  // A reopen runs the full open sequence, then restores the filter, the auxiliary block and the
  // device mode in that order, and ends with another plug query. That query posts presence a
  // second time, which is why two events are expected below.
  EXPECT_THAT(h.Traffic(mark),
              ElementsAre(Opened(0x90), "ioctl IOCTL_QUERY_PLUG -> 1", kPresent,
                          "ioctl IOCTL_REGISTER_EVENT", "ioctl IOCTL_SET_FILTER active mask=0xFFFF",
                          "ioctl IOCTL_SET_AUX_BLOCK", "report CMD_SET_MODE value=2 store=0",
                          "ioctl IOCTL_QUERY_PLUG -> 1", kPresent));
  EXPECT_EQ(h.world.mouse().filter(), h.channel().savedFilter());
  EXPECT_EQ(h.world.mouse().aux(), (std::array<uint8_t, driver::kAuxBlockSize>{}));
  EXPECT_THAT(h.events, ElementsAre(driver::EVENT_DEVICE_PRESENT, driver::EVENT_DEVICE_PRESENT));
}

TEST(ReopenDevice, SendsTheRememberedModeAndNothingWhenTheOpenFails) {
  ChannelHarness h;
  h.Start();
  // Puts the mode and the filter into states other than those the previous test saw restored
  // (value 2, active), then closes. The reopen can only send these if the channel kept them across
  // the close.
  h.Run([&] {
    h.service->reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
    h.channel().SendButtonFilter(false);
    h.channel().CloseDevice();
  });
  h.world.mouse().SetDriverInstalled(false);
  size_t mark = h.Mark();
  h.Run([&] { h.channel().ReopenDevice(); });
  // A failed open ends the reopen at once: no filter, mode or plug query is tried without a
  // handle.
  EXPECT_THAT(h.Traffic(mark), ElementsAre(kOpenFailed));

  h.world.mouse().SetDriverInstalled(true);
  h.world.mouse().Unplug();
  h.events.clear();
  mark = h.Mark();
  h.Run([&] { h.channel().ReopenDevice(); });
  // The settings are sent even though the plug query answers 0, so an absent mouse does not stop
  // the restore. Only the two presence posts are missing.
  EXPECT_THAT(h.Traffic(mark),
              ElementsAre(Opened(0x91), "ioctl IOCTL_QUERY_PLUG -> 0", "ioctl IOCTL_REGISTER_EVENT",
                          "ioctl IOCTL_SET_FILTER inactive", "ioctl IOCTL_SET_AUX_BLOCK",
                          "report CMD_SET_MODE value=1 store=0", "ioctl IOCTL_QUERY_PLUG -> 0"));
  EXPECT_THAT(h.events, IsEmpty());
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
}

// ---------------------------------------------------------------- plug state

TEST(PlugState, OnlyAnAnswerOfOneIsPresent) {
  ChannelHarness h;
  h.Start();
  bool plugged = false;
  h.Run([&] { plugged = h.channel().IsDevicePlugged(); });
  EXPECT_TRUE(plugged);
  h.world.mouse().Unplug();
  h.world.RunUntilIdle();
  h.Run([&] { plugged = h.channel().IsDevicePlugged(); });
  EXPECT_FALSE(plugged);
  h.Run([&] { h.channel().CloseDevice(); });
  size_t mark = h.Mark();
  // The previous query left this false, so it is set to true again; otherwise the check below
  // would pass even if the call had not run.
  plugged = true;
  h.Run([&] { plugged = h.channel().IsDevicePlugged(); });
  EXPECT_FALSE(plugged);
  // Without a handle the answer is false straight away, and the driver is not asked.
  EXPECT_THAT(h.Traffic(mark), IsEmpty());
}

TEST(PlugState, IsWrittenOnlyUnderAnExistingSettingsKey) {
  ChannelHarness h;
  h.Start();
  const std::u16string key(settings::kSettingsKey);
  // The value starts at 5, which is neither of the two plug states written here, so the change to
  // 1 can only come from the call.
  h.world.registry().PutDword(key, u"DevicePlug", 5);
  size_t mark = h.Mark();
  h.Run([&] { h.channel().WriteDevicePlug(1); });
  EXPECT_THAT(h.world.journal().Texts({"reg"}, mark),
              ElementsAre("reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DevicePlug REG_DWORD 1"));
  EXPECT_EQ(h.world.registry().Get(key, u"DevicePlug")->type, REG_DWORD);
  EXPECT_EQ(h.world.registry().GetDword(key, u"DevicePlug"), 1u);

  h.world.registry().DeleteKey(key);
  mark = h.Mark();
  h.Run([&] { h.channel().WriteDevicePlug(0); });
  // With the key gone the write is dropped. No registry entry is journalled, and the key is not
  // created as a side effect.
  EXPECT_THAT(h.world.journal().Texts({"reg"}, mark), IsEmpty());
  EXPECT_FALSE(h.world.registry().KeyExists(key));
}

// ---------------------------------------------------------------- stopping

// The virtual time of the first journal entry with this category and text.
uint64_t TimeOf(ChannelHarness& h, std::string_view category, std::string_view text) {
  // Searches the whole journal from its start, not from a mark, and needs the full text to match.
  // It suits only entries that occur once in a test. If none matches, the failure is recorded and
  // 0 is returned, so the test goes on.
  for (const sim::JournalEntry& e : h.world.journal().Entries()) {
    if (e.category == category && e.text == text) return e.time;
  }
  ADD_FAILURE() << "no entry '" << category << " " << text << "'";
  return 0;
}

TEST(StopChannel, TheWokenReaderReadsOnceAndLeavesWithoutTheFullGrace) {
  ChannelHarness h;
  h.Start();
  h.events.clear();
  // The reader's id and the semaphore are copied before the stop, because they are checked after
  // the channel has closed them.
  const uint32_t reader = h.channel().readerThreadId().value;
  const SemaphoreHandle semaphore = h.channel().eventSemaphore();
  const uint64_t stoppedAt = h.world.Now();
  size_t mark = h.Mark();
  // Two codes are waiting when the stop comes: the reader still reads just one.
  h.Post([&] { h.channel().StopChannel(); });
  h.world.mouse().PressSlot(0);
  h.world.mouse().ReleaseSlot(0);
  h.world.RunUntilIdle();
  // The order matters here: session notifications end first, then the woken reader finishes its
  // one read and post, and the window is destroyed only after that. The second code, 0x00, is
  // never read.
  EXPECT_THAT(
      h.world.journal().Texts({"session", "ioctl", "window", "post"}, mark),
      ElementsAre("post \"EventTarget\" 1101 w=0x0 l=0x0",
                  "session unregister \"UniversalMouseDriver\"", "ioctl IOCTL_READ_EVENT -> 0x1",
                  ChannelHarness::Posted(0x01), "window destroy \"UniversalMouseDriver\""));
  EXPECT_THAT(h.events, ElementsAre(0x01u));
  EXPECT_TRUE(h.world.ThreadFinished(reader));
  // The reader had left, so the channel did not sit out its 500 ms of grace.
  EXPECT_EQ(TimeOf(h, "window", "destroy \"UniversalMouseDriver\""), stoppedAt);
  // The semaphore is gone, the handle is left to the caller, and session changes no
  // longer reach the channel.
  EXPECT_FALSE(h.world.platform().threads.ReleaseSemaphore(semaphore, 1));
  EXPECT_TRUE(h.channel().HasDevice());
  mark = h.Mark();
  // A lock closes the device while the channel is running, so empty traffic shows that the
  // notification no longer arrives.
  h.SessionChange(WTS_SESSION_LOCK);
  EXPECT_THAT(h.Traffic(mark), IsEmpty());
}

TEST(StopChannel, WithoutADeviceTheReaderLeavesWithoutACall) {
  ChannelHarness h;
  h.world.mouse().SetDriverInstalled(false);
  h.Start();
  size_t mark = h.Mark();
  int result = 0;
  h.Run([&] { result = h.channel().StopChannel(); });
  EXPECT_EQ(result, 1);
  // The stop wakes the reader here as well, but with no handle it skips the last read that it
  // makes when a device is open.
  EXPECT_THAT(h.Traffic(mark), IsEmpty());
  EXPECT_TRUE(h.world.ThreadFinished(h.channel().readerThreadId().value));
}

// A driver whose event reads take a second, so that a woken reader is still inside
// its read when the channel stops.
class SlowEventReads final : public DriverLink {
 public:
  // Keeps references only, so the inner driver and the clock must outlive this object.
  SlowEventReads(DriverLink& inner, Clock& clock) : inner_(inner), clock_(clock) {}
  DriverHandle CreateFile(const std::u16string& path, uint32_t access, uint32_t shareMode,
                          uint32_t disposition, long* lastError) override {
    return inner_.CreateFile(path, access, shareMode, disposition, lastError);
  }
  bool DeviceIoControl(DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out, uint32_t* bytesReturned) override {
    // Sleeps on the calling thread before passing the read on, so only the reader is held up while
    // the main thread goes on with the stop.
    if (slow && code == driver::IOCTL_READ_EVENT) clock_.Sleep(1000);
    return inner_.DeviceIoControl(handle, code, in, out, bytesReturned);
  }
  bool CloseHandle(DriverHandle handle) override { return inner_.CloseHandle(handle); }
  bool slow = false;

 private:
  DriverLink& inner_;
  Clock& clock_;
};

TEST(StopChannel, AReaderThatDoesNotLeaveIsGivenFiveHundredMilliseconds) {
  ChannelHarness h;
  Platform& world = h.world.platform();
  SlowEventReads driver(world.driver, world.clock);
  // The fifth member is the slow driver; everything else is the world's own. The service has to be
  // built on this platform before Start() for its channel to use it.
  Platform slowPlatform{world.clock,     world.threads,  world.desktop,   world.registry,
                        driver,          world.input,    world.processes, world.shell,
                        world.libraries, world.codePages};
  h.service = std::make_unique<app::Service>(slowPlatform);
  h.Start();
  // Switched on only now, so that starting the channel is not slowed down.
  driver.slow = true;
  const uint32_t reader = h.channel().readerThreadId().value;
  const uint64_t stoppedAt = h.world.Now();
  int result = 0;
  h.Post([&] { result = h.channel().StopChannel(); });
  // 600 ms lies between the two deadlines: the grace ends 500 ms after the stop, while the
  // reader's read lasts 1000 ms. At this point the channel has given up and the reader is still
  // inside its call.
  h.world.RunFor(600);
  // The grace ran out: the channel closed its handles and destroyed its window
  // while the reader was still reading.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(TimeOf(h, "window", "destroy \"UniversalMouseDriver\""), stoppedAt + 500);
  EXPECT_FALSE(h.world.ThreadFinished(reader));
  // The reader comes back from its read, sees the stop and leaves without touching
  // what the channel closed.
  h.world.RunFor(1000);
  EXPECT_TRUE(h.world.ThreadFinished(reader));
  EXPECT_THAT(h.world.violations(), IsEmpty());
  // The service uses the driver above until it is gone.
  h.world.Shutdown();
  // h is declared before the slow driver and so is destroyed after it. Leaving the service to h's
  // destructor would let it outlive the driver and platform it refers to.
  h.service.reset();
}

}  // namespace
}  // namespace q63::device
