// Synthesised input on Linux without a session: which key the layout gives a virtual
// key, the uinput devices and every byte written to them (the kernel's side through a
// seam), what is held and repeated, and which path is picked.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <linux/uinput.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "backends/linux/desktop.h"
#include "backends/linux/input/choose.h"
#include "backends/linux/input/input_keeper.h"
#include "backends/linux/input/key_places.h"
#include "backends/linux/input/linux_input.h"
#include "backends/linux/input/uinput.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/mouse_server.h"
#include "platform/driver_protocol.h"
#include "platform/keyboard_layouts.h"

namespace q63::linux_backend {
namespace {

using namespace q63::platform;

KeyPlaces Places(const std::string& layout) {
  std::string error;
  auto places = PlacesFromKeymap(CompileKeymap(layout), &error);
  EXPECT_TRUE(places) << layout << ": " << error;
  return places ? *places : KeyPlaces{};
}

TEST(KeyPlaces, AVirtualKeyIsTheKeyTheLayoutGivesIt) {
  const KeyPlaces us = Places("us");
  const KeyPlaces de = Places("de");
  struct Case {
    uint8_t vk;
    uint8_t scan;
    bool extended;
    uint16_t us, de;
  };
  const Case cases[] = {
      // Letters by what they type: German swaps Y and Z.
      {'A', 0x1E, false, KEY_A, KEY_A},
      {'Y', 0x2C, false, KEY_Y, KEY_Z},
      {'Z', 0x15, false, KEY_Z, KEY_Y},
      // Digits keep their row.
      {'2', 0x03, false, KEY_2, KEY_2},
      {'0', 0x0B, false, KEY_0, KEY_0},
      // Fixed keys, extended or not.
      {0x25, 0x4B, false, KEY_LEFT, KEY_LEFT},
      {0x2E, 0x53, false, KEY_DELETE, KEY_DELETE},
      {0xA3, 0x1D, true, KEY_RIGHTCTRL, KEY_RIGHTCTRL},
      {0xA5, 0x38, true, KEY_RIGHTALT, KEY_RIGHTALT},
      {0x11, 0x1D, true, KEY_LEFTCTRL, KEY_LEFTCTRL},
      {0x0D, 0x1C, false, KEY_ENTER, KEY_ENTER},
      {0x0D, 0x1C, true, KEY_KPENTER, KEY_KPENTER},
      {0x67, 0x47, false, KEY_KP7, KEY_KP7},
      {0x6F, 0x35, true, KEY_KPSLASH, KEY_KPSLASH},
      {0x87, 0x76, false, KEY_F24, KEY_F24},
      {0xAD, 0, false, KEY_MUTE, KEY_MUTE},
      {0xA6, 0, false, KEY_BACK, KEY_BACK},
      // OEM keys by the place their scan code names.
      {0xBA, 0x27, false, KEY_SEMICOLON, KEY_SEMICOLON},
      {0xE2, 0x56, false, KEY_102ND, KEY_102ND},
      // Nothing for keys without a place.
      {0xBA, 0, false, 0, 0},
      {0x07, 0, false, 0, 0},
      {0xFF, 0x7F, false, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KernelKeyFor(c.vk, c.scan, c.extended, us), c.us) << "us, vk " << int(c.vk);
    EXPECT_EQ(KernelKeyFor(c.vk, c.scan, c.extended, de), c.de) << "de, vk " << int(c.vk);
  }
  EXPECT_EQ(KeyPlaces::UnitedStates().letters, us.letters);
  EXPECT_EQ(us.DesktopLayout(), layouts::kUnitedStates);
  EXPECT_EQ(de.DesktopLayout(), layouts::kGerman);
}

TEST(KeyPlaces, AKeymapThatCannotBeReadSaysSo) {
  std::string error;
  EXPECT_FALSE(PlacesFromKeymap("xkb_keymap { nonsense", &error));
  EXPECT_FALSE(error.empty());
}

// The kernel's side of uinput: every call, one line each, event writes in hex.
class FakeKernel final : public UinputKernel {
 public:
  std::vector<std::string> calls;
  std::string openError;              // non-empty: open fails with it
  std::set<int> refusedRelativeAxes;  // UI_SET_RELBIT fails for these
  int refusedWrites = 0;              // so many writes fail (-1: all) with writeError
  std::string writeError = "No such device";
  int nextFd = 10;
  mutable std::mutex mutex;

  static std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  static std::string Request(unsigned long request) {
    static const std::map<unsigned long, std::string> names = {
        {UI_SET_EVBIT, "evbit"},   {UI_SET_KEYBIT, "keybit"},   {UI_SET_RELBIT, "relbit"},
        {UI_DEV_CREATE, "create"}, {UI_DEV_DESTROY, "destroy"}, {UI_DEV_SETUP, "setup"}};
    auto it = names.find(request);
    return it == names.end() ? "?" : it->second;
  }

  // A copy of the calls, for a test that reads them while other threads make them.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex);
    return calls;
  }

  int Open(const std::string& path, std::string* error) override {
    std::lock_guard lock(mutex);
    calls.push_back("open " + path);
    if (!openError.empty()) {
      *error = path + ": " + openError;
      return -1;
    }
    return nextFd++;
  }
  bool Control(int fd, unsigned long request, int value) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(fd) + " " + Request(request) + " " + std::to_string(value));
    return !(request == UI_SET_RELBIT && refusedRelativeAxes.count(value));
  }
  bool ControlBlock(int fd, unsigned long request, std::span<const uint8_t> block) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(fd) + " " + Request(request) + " " + Hex(block));
    return true;
  }
  bool Write(int fd, std::span<const uint8_t> bytes, std::string* error) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(fd) + " write " + Hex(bytes));
    if (refusedWrites == 0) return true;
    if (refusedWrites > 0) --refusedWrites;
    *error = writeError;
    return false;
  }
  void Close(int fd) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(fd) + " close");
  }

  // The calls after the first `from`, without the key bits.
  std::vector<std::string> Since(size_t from) const {
    return std::vector<std::string>(calls.begin() + static_cast<long>(from), calls.end());
  }
};

// One event as the kernel reads it on this (little-endian, 64-bit) machine: 16 bytes
// of time left zero, type, code, value.
std::string Event(const char* typeCodeValue) {
  return std::string(32, '0') + typeCodeValue;
}
const std::string kReport = Event(
    "0000"
    "0000"
    "00000000");

TEST(Uinput, MakesAKeyboardAndAMouseAndRemovesThemAtTheEnd) {
  ASSERT_EQ(sizeof(input_event), 24u) << "the expected bytes are those of a 64-bit machine";
  FakeKernel kernel;
  std::string reason;
  {
    auto output = UinputOutput::Create(kernel, &reason);
    ASSERT_TRUE(output) << reason;
    EXPECT_EQ(output->Name(), "uinput");
  }
  // The keyboard's calls start with the first open, the mouse's with the second.
  std::vector<std::string> keyboard, mouse;
  size_t opens = 0;
  for (const std::string& call : kernel.calls) {
    if (call.rfind("open ", 0) == 0) ++opens;
    if (call.rfind("10 keybit ", 0) == 0) continue;  // counted below
    const bool ofKeyboard =
        call.rfind("10 ", 0) == 0 || (call.rfind("open ", 0) == 0 && opens == 1);
    (ofKeyboard ? keyboard : mouse).push_back(call);
  }
  // The keyboard: keys only (no EV_REP: the kernel repeats nothing), every key from
  // Escape to the microphone key; set up as a virtual bus device, then created.
  const std::string name = FakeKernel::Hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(UinputOutput::kKeyboardName), 20));
  EXPECT_EQ(keyboard, (std::vector<std::string>{"open /dev/uinput", "10 evbit 1",
                                                "10 setup 0600"
                                                "0000"
                                                "0000"
                                                "0100" +
                                                    name + std::string(120, '0') + "00000000",
                                                "10 create 0", "10 destroy 0", "10 close"}));
  size_t keyBits = 0;
  for (const std::string& call : kernel.calls) keyBits += call.rfind("10 keybit ", 0) == 0;
  EXPECT_EQ(keyBits, static_cast<size_t>(KEY_MICMUTE - KEY_ESC + 1));
  // The mouse: five buttons, motion, both wheels in plain and high resolution.
  ASSERT_GE(mouse.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(mouse.begin(), mouse.begin() + 14),
            (std::vector<std::string>{
                "open /dev/uinput", "11 evbit 1", "11 evbit 2", "11 keybit 272", "11 keybit 273",
                "11 keybit 274", "11 keybit 275", "11 keybit 276", "11 relbit 0", "11 relbit 1",
                "11 relbit 8", "11 relbit 6", "11 relbit 11", "11 relbit 12"}));
  EXPECT_EQ(std::vector<std::string>(mouse.end() - 3, mouse.end()),
            (std::vector<std::string>{"11 create 0", "11 destroy 0", "11 close"}));
}

TEST(Uinput, AKernelWithoutTheHighResolutionWheelGetsThePlainOne) {
  FakeKernel kernel;
  kernel.refusedRelativeAxes = {REL_WHEEL_HI_RES};
  std::string reason;
  auto output = UinputOutput::Create(kernel, &reason);
  ASSERT_TRUE(output) << reason;
  const size_t from = kernel.calls.size();
  output->Wheel(false, 120);
  EXPECT_EQ(kernel.Since(from), (std::vector<std::string>{"12 write " +
                                                          Event("0200"
                                                                "0800"
                                                                "01000000") +
                                                          kReport}));
}

TEST(Uinput, ADeviceNodeThatDoesNotOpenIsTheReasonAndNothingIsMade) {
  FakeKernel kernel;
  kernel.openError = "Permission denied";
  std::string reason;
  EXPECT_FALSE(UinputOutput::Create(kernel, &reason));
  EXPECT_EQ(reason, "/dev/uinput: Permission denied");
  EXPECT_EQ(kernel.calls, (std::vector<std::string>{"open /dev/uinput"}));
}

// The service's calls through LinuxInput on uinput, byte for byte.
class UinputEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    auto output = UinputOutput::Create(kernel_, &reason);
    ASSERT_TRUE(output) << reason;
    input_.Use(std::move(output), KeyPlaces::UnitedStates());
    from_ = kernel_.calls.size();
  }
  std::vector<std::string> Written() {
    auto calls = kernel_.Since(from_);
    from_ = kernel_.calls.size();
    return calls;
  }
  static std::string Keyboard(const char* event) { return "10 write " + Event(event) + kReport; }
  static std::string Mouse(const std::string& events) { return "11 write " + events + kReport; }

  FakeKernel kernel_;
  LinuxInput input_{NoLog()};
  size_t from_ = 0;
};

TEST_F(UinputEvents, KeysChordsRepeatsAndMacros) {
  // A key: A (30) down and up.
  input_.KeybdEvent('A', 0x1E, 0, 0);
  input_.KeybdEvent('A', 0x1E, KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(Written(), (std::vector<std::string>{Keyboard("0100"
                                                          "1e00"
                                                          "01000000"),
                                                 Keyboard("0100"
                                                          "1e00"
                                                          "00000000")}));
  // A chord as the service plays it: Control down, C down, Control up, C up.
  input_.KeybdEvent(0x11, 0, KEYEVENTF_EXTENDEDKEY, 0);
  input_.KeybdEvent('C', 0, KEYEVENTF_EXTENDEDKEY, 0);
  input_.KeybdEvent(0x11, 0, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
  input_.KeybdEvent('C', 0, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(Written(), (std::vector<std::string>{Keyboard("0100"
                                                          "1d00"
                                                          "01000000"),
                                                 Keyboard("0100"
                                                          "2e00"
                                                          "01000000"),
                                                 Keyboard("0100"
                                                          "1d00"
                                                          "00000000"),
                                                 Keyboard("0100"
                                                          "2e00"
                                                          "00000000")}));
  // A held key pressed again by the service's repeat: a release and a press each time,
  // never a second press of a key that is down; one release at the end.
  input_.KeybdEvent('A', 0x1E, 0, 0);
  input_.KeybdEvent('A', 0x1E, 0, 0);
  input_.KeybdEvent('A', 0x1E, 0, 0);
  input_.KeybdEvent('A', 0x1E, KEYEVENTF_KEYUP, 0);
  const std::string down = Keyboard(
      "0100"
      "1e00"
      "01000000");
  const std::string up = Keyboard(
      "0100"
      "1e00"
      "00000000");
  EXPECT_EQ(Written(), (std::vector<std::string>{down, up, down, up, down, up}));
  // A macro's steps: Shift down, 1 down and up, Shift up.
  input_.KeybdEvent(0xA0, 0x2A, 0, 0);
  input_.KeybdEvent('1', 0x02, 0, 0);
  input_.KeybdEvent('1', 0x02, KEYEVENTF_KEYUP, 0);
  input_.KeybdEvent(0xA0, 0x2A, KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(Written(), (std::vector<std::string>{Keyboard("0100"
                                                          "2a00"
                                                          "01000000"),
                                                 Keyboard("0100"
                                                          "0200"
                                                          "01000000"),
                                                 Keyboard("0100"
                                                          "0200"
                                                          "00000000"),
                                                 Keyboard("0100"
                                                          "2a00"
                                                          "00000000")}));
  // A key without a place sends nothing.
  input_.KeybdEvent(0x07, 0, 0, 0);
  EXPECT_TRUE(Written().empty());
}

TEST_F(UinputEvents, ClicksAndWheelNotches) {
  input_.MouseEvent(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
  input_.MouseEvent(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
  input_.MouseEvent(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON2, 0);
  input_.MouseEvent(MOUSEEVENTF_XUP, 0, 0, XBUTTON2, 0);
  // A notch up (away from the user) and one down: high resolution first, then plain.
  input_.MouseEvent(MOUSEEVENTF_WHEEL, 0, 0, 120, 0);
  input_.MouseEvent(MOUSEEVENTF_WHEEL, 0, 0, -120, 0);
  // The horizontal wheel, a notch to the right.
  input_.MouseEvent(0x1000, 0, 0, 120, 0);
  EXPECT_EQ(Written(), (std::vector<std::string>{Mouse(Event("0100"
                                                             "1001"
                                                             "01000000")),
                                                 Mouse(Event("0100"
                                                             "1001"
                                                             "00000000")),
                                                 Mouse(Event("0100"
                                                             "1401"
                                                             "01000000")),
                                                 Mouse(Event("0100"
                                                             "1401"
                                                             "00000000")),
                                                 Mouse(Event("0200"
                                                             "0b00"
                                                             "78000000") +
                                                       Event("0200"
                                                             "0800"
                                                             "01000000")),
                                                 Mouse(Event("0200"
                                                             "0b00"
                                                             "88ffffff") +
                                                       Event("0200"
                                                             "0800"
                                                             "ffffffff")),
                                                 Mouse(Event("0200"
                                                             "0c00"
                                                             "78000000") +
                                                       Event("0200"
                                                             "0600"
                                                             "01000000"))}));
}

TEST_F(UinputEvents, WhatIsHeldIsReleasedWhenLetGoAndAtTheEnd) {
  input_.KeybdEvent('A', 0x1E, 0, 0);
  input_.MouseEvent(MOUSEEVENTF_RIGHTDOWN, 0, 0, 0, 0);
  Written();
  input_.ReleaseAll();
  EXPECT_EQ(Written(), (std::vector<std::string>{Keyboard("0100"
                                                          "1e00"
                                                          "00000000"),
                                                 Mouse(Event("0100"
                                                             "1101"
                                                             "00000000"))}));
  // Released once only.
  input_.ReleaseAll();
  EXPECT_TRUE(Written().empty());
  // At stop: the held key's release, then the devices go.
  input_.KeybdEvent('B', 0x30, 0, 0);
  Written();
  input_.Stop();
  EXPECT_EQ(Written(),
            (std::vector<std::string>{Keyboard("0100"
                                               "3000"
                                               "00000000"),
                                      "10 destroy 0", "10 close", "11 destroy 0", "11 close"}));
}

TEST(InputChoice, UinputFirstThenWhyNothingElseWasUsable) {
  FakeKernel kernel;
  InputSession session;
  session.kernel = &kernel;
  InputChoice choice = ChooseInputOutput(session);
  ASSERT_TRUE(choice.output);
  EXPECT_EQ(choice.status, "uinput");

  FakeKernel denied;
  denied.openError = "Permission denied";
  session.kernel = &denied;
  choice = ChooseInputOutput(session);
  EXPECT_FALSE(choice.output);
  EXPECT_EQ(choice.status, "none (/dev/uinput: Permission denied; no Wayland compositor)");

  session.uinputPath = "";
  session.waylandDisplay = "/nonexistent/wayland-9";
  choice = ChooseInputOutput(session);
  EXPECT_FALSE(choice.output);
  EXPECT_EQ(choice.status,
            "none (uinput turned off; no Wayland compositor at /nonexistent/wayland-9)");
}

// The log's lines as "warning: ...", "notice: ...", "info: ...".
class LinesLog final : public Log {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel level, std::string_view line) override {
    const char* name = level == LogLevel::Warning  ? "warning: "
                       : level == LogLevel::Notice ? "notice: "
                       : level == LogLevel::Info   ? "info: "
                                                   : "other: ";
    lines.push_back(name + std::string(line));
  }
  std::vector<std::string> Take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// The keeper of the input path on uinput through the kernel's seam, on a clock of the
// test's own.
class KeptUinput : public ::testing::Test {
 protected:
  KeptUinput() {
    session_.kernel = &kernel_;
    keeper_.Begin(ChooseInputOutput(session_));
  }
  size_t Count(const std::string& call) const {
    return static_cast<size_t>(std::count(kernel_.calls.begin(), kernel_.calls.end(), call));
  }

  FakeKernel kernel_;
  InputSession session_;
  LinesLog log_;
  LinuxInput input_{log_};
  std::vector<std::string> said_;
  uint64_t now_ = 1'000'000;
  InputKeeper keeper_{input_,
                      [this](bool) { return ChooseInputOutput(session_); },
                      [this](const std::string& text) { said_.push_back(text); },
                      log_,
                      nullptr,
                      [this] { return now_; }};
};

TEST_F(KeptUinput, AWriteTheKernelRefusesIsLoggedOnceAndTheDevicesAreMadeAnew) {
  EXPECT_EQ(said_, (std::vector<std::string>{"uinput"}));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"info: input: uinput"}));
  input_.KeybdEvent('A', 0x1E, 0, 0);
  EXPECT_EQ(keeper_.Step(), 0u) << "nothing lost, nothing to do";

  // The device is removed under the service: the next write fails.
  kernel_.refusedWrites = 1;
  input_.KeybdEvent('B', 0x30, 0, 0);
  // The devices are ended at once: the kernel lets go of what they held.
  EXPECT_EQ(Count("10 destroy 0"), 1u);
  EXPECT_EQ(Count("11 destroy 0"), 1u);
  EXPECT_EQ(input_.OutputName(), "none");
  const size_t opens = Count("open /dev/uinput");
  EXPECT_EQ(keeper_.Step(), 0u);
  EXPECT_EQ(Count("open /dev/uinput"), opens + 2) << "a new keyboard and mouse";
  EXPECT_EQ(input_.OutputName(), "uinput");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "warning: input: uinput lost: the kernel refuses the events of "
                             "the Q63 virtual keyboard (No such device); what it held "
                             "went with it",
                             "info: input: uinput"}));
  EXPECT_EQ(said_.back(), "uinput");
  // Nothing held on the old devices is pressed on the new ones; the press that failed
  // is not sent again either.
  const size_t from = kernel_.calls.size();
  input_.ReleaseAll();
  EXPECT_TRUE(kernel_.Since(from).empty());

  // Lost again soon after: no line of its own, and sought again only after a pause.
  kernel_.refusedWrites = 1;
  input_.KeybdEvent('C', 0x2E, 0, 0);
  EXPECT_EQ(keeper_.Step(), InputKeeper::kFirstRetryMs);
  EXPECT_EQ(input_.OutputName(), "none");
  EXPECT_EQ(log_.Take().size(), 1u) << "one notice that it keeps failing";
  now_ += InputKeeper::kFirstRetryMs;
  EXPECT_EQ(keeper_.Step(), 0u);
  EXPECT_EQ(input_.OutputName(), "uinput");
  kernel_.refusedWrites = 1;
  input_.KeybdEvent('C', 0x2E, 0, 0);
  EXPECT_EQ(keeper_.Step(), 2 * InputKeeper::kFirstRetryMs);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{})) << "no more lines for its losses";

  // A path that lasts is news again when it goes.
  now_ += 2 * InputKeeper::kFirstRetryMs;
  EXPECT_EQ(keeper_.Step(), 0u);
  log_.Take();
  now_ += InputKeeper::kSteadyMs;
  kernel_.refusedWrites = 1;
  input_.MouseEvent(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
  EXPECT_EQ(keeper_.Step(), 0u);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "warning: input: uinput lost: the kernel refuses the events of "
                             "the Q63 virtual mouse (No such device); what it held went "
                             "with it",
                             "info: input: uinput"}));
}

TEST_F(KeptUinput, WithNoPathLeftItSaysWhyAndTriesAgainAtGrowingPauses) {
  log_.Take();
  kernel_.refusedWrites = 1;
  kernel_.openError = "No such device";
  input_.MouseEvent(MOUSEEVENTF_WHEEL, 0, 0, 120, 0);
  std::vector<uint32_t> pauses;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(keeper_.Step());
    // Early, nothing is tried: the same pause is left.
    const size_t calls = kernel_.calls.size();
    EXPECT_EQ(keeper_.Step(), pauses.back());
    EXPECT_EQ(kernel_.calls.size(), calls);
    now_ += pauses.back();
  }
  EXPECT_EQ(pauses, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(said_.back(),
            "none (uinput lost: the kernel refuses the events of the Q63 virtual mouse (No such "
            "device); /dev/uinput: No such device; no Wayland compositor; trying again)");
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "warning: input: uinput lost: the kernel refuses the events of the Q63 virtual "
                "mouse (No such device); what it held went with it",
                "notice: input: none (uinput lost: the kernel refuses the events of the Q63 "
                "virtual mouse (No such device); /dev/uinput: No such device; no Wayland "
                "compositor; trying again) in 1 s, then at growing pauses up to 30 s"}));
  // Input meanwhile goes nowhere.
  const size_t calls = kernel_.calls.size();
  input_.KeybdEvent('A', 0x1E, 0, 0);
  EXPECT_EQ(kernel_.calls.size(), calls);
  // The device node is back.
  kernel_.openError.clear();
  EXPECT_EQ(keeper_.Step(), 0u);
  EXPECT_EQ(said_.back(), "uinput");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"info: input: uinput"}));
}

// A path of the test's own: what it is given, as lines; lost when the test says.
class FakeOutput final : public InputOutput {
 public:
  FakeOutput(std::string name, std::vector<std::string>& sent)
      : name_(std::move(name)), sent_(sent) {}
  std::string Name() const override { return name_; }
  void Key(uint16_t code, bool down) override {
    if (!lost) sent_.push_back(name_ + " key " + std::to_string(code) + (down ? " down" : " up"));
  }
  void Button(uint16_t code, bool down) override {
    if (!lost)
      sent_.push_back(name_ + " button " + std::to_string(code) + (down ? " down" : " up"));
  }
  void Wheel(bool, int32_t) override {}
  void Motion(int32_t, int32_t) override {}
  bool Lost() const override { return lost; }
  std::string LostReason() const override {
    return "the Wayland compositor sway closed the connection";
  }
  void ReadNews() override { lost = lost || goneOnNews; }
  bool lost = false;
  bool goneOnNews = false;

 private:
  std::string name_;
  std::vector<std::string>& sent_;
};

TEST(InputKeeperTest, ALostCompositorFallsBackToXTestAndIsTakenAgainWhenBack) {
  LinesLog log;
  LinuxInput input(log);
  std::vector<std::string> sent, said;
  FakeOutput* wayland = nullptr;
  bool compositorUp = true;
  std::vector<bool> asked;  // withXTest of each choice
  auto choose = [&](bool withXTest) {
    asked.push_back(withXTest);
    InputChoice choice;
    if (compositorUp) {
      auto output = std::make_unique<FakeOutput>("Wayland virtual keyboard (sway)", sent);
      wayland = output.get();
      choice.output = std::move(output);
      choice.kind = InputKind::Wayland;
      choice.reasons = {"uinput turned off"};
      choice.status = "Wayland virtual keyboard (sway) (uinput turned off)";
    } else if (withXTest) {
      choice.output = std::make_unique<FakeOutput>("X11 XTest", sent);
      choice.kind = InputKind::XTest;
      choice.reasons = {"uinput turned off", "no Wayland compositor at wayland-1"};
      choice.status = "X11 XTest (uinput turned off; no Wayland compositor at wayland-1)";
    } else {
      choice.reasons = {"uinput turned off", "no Wayland compositor at wayland-1"};
      choice.status = "none (uinput turned off; no Wayland compositor at wayland-1)";
    }
    return choice;
  };
  uint64_t now = 0;
  InputKeeper keeper(
      input, choose, [&](const std::string& text) { said.push_back(text); }, log, nullptr,
      [&] { return now; });
  keeper.Begin(choose(true));
  log.Take();
  asked.clear();

  // A held key and button, then the compositor goes while nothing is sent: its news
  // say so.
  input.KeybdEvent('A', 0x1E, 0, 0);
  input.MouseEvent(MOUSEEVENTF_RIGHTDOWN, 0, 0, 0, 0);
  compositorUp = false;
  wayland->goneOnNews = true;
  EXPECT_FALSE(input.ReadNews());
  sent.clear();
  EXPECT_EQ(keeper.Step(), InputKeeper::kFirstRetryMs);
  EXPECT_EQ(asked, (std::vector<bool>{true}));
  EXPECT_EQ(input.OutputName(), "X11 XTest");
  EXPECT_EQ(said.back(),
            "X11 XTest (Wayland virtual keyboard (sway) lost: the Wayland compositor sway closed "
            "the connection; uinput turned off; no Wayland compositor at wayland-1; trying again)");
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{
                "warning: input: Wayland virtual keyboard (sway) lost: the Wayland compositor sway "
                "closed the connection; what it held went with it",
                "info: input: X11 XTest (uinput turned off; no Wayland compositor at wayland-1)",
                "notice: input: X11 XTest (Wayland virtual keyboard (sway) lost: the Wayland "
                "compositor sway closed the connection; uinput turned off; no Wayland compositor "
                "at wayland-1; trying again) in 1 s, then at growing pauses up to 30 s"}));
  // What the compositor held is not pressed again on the display.
  EXPECT_TRUE(sent.empty());
  // The key released and pressed anew on the fallback path.
  input.KeybdEvent('A', 0x1E, KEYEVENTF_KEYUP, 0);
  input.KeybdEvent('B', 0x30, 0, 0);
  EXPECT_EQ(sent, (std::vector<std::string>{"X11 XTest key 30 up", "X11 XTest key 48 down"}));
  sent.clear();

  // Meanwhile only a better path is looked for; the display stays.
  now += InputKeeper::kFirstRetryMs;
  asked.clear();
  EXPECT_EQ(keeper.Step(), 2 * InputKeeper::kFirstRetryMs);
  EXPECT_EQ(asked, (std::vector<bool>{false}));
  EXPECT_EQ(input.OutputName(), "X11 XTest");
  // The compositor is back: taken again, and what the display held is released there.
  compositorUp = true;
  now += 2 * InputKeeper::kFirstRetryMs;
  EXPECT_EQ(keeper.Step(), 0u);
  EXPECT_EQ(input.OutputName(), "Wayland virtual keyboard (sway)");
  EXPECT_EQ(sent, (std::vector<std::string>{"X11 XTest key 48 up"}));
  EXPECT_EQ(said.back(), "Wayland virtual keyboard (sway) (uinput turned off)");
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "info: input: Wayland virtual keyboard (sway) (uinput turned off)"}));
  now += InputKeeper::kLongestRetryMs * 4;
  EXPECT_EQ(keeper.Step(), 0u) << "nothing more is sought";
}

// The whole backend, its input on uinput through the seam: what the service holds is
// let go when the session locks, whoever tells of the lock, and when the mouse's driver
// goes.
class HeldInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.error(); }
  static LinuxOptions Options(const std::string& home, UinputKernel* kernel) {
    LinuxOptions options = testing::TestOptions(home);
    options.useDisplay = true;
    options.uinputKernel = kernel;
    options.warnings = nullptr;
    return options;
  }
  // A held key (A) and mouse button (right).
  void Hold() {
    service_.platform().input.KeybdEvent('A', 0x1E, 0, 0);
    service_.platform().input.MouseEvent(MOUSEEVENTF_RIGHTDOWN, 0, 0, 0, 0);
  }
  // How many releases of A and of the right button the kernel got.
  size_t Releases() const {
    const std::string key = "10 write " +
                            Event(
                                "0100"
                                "1e00"
                                "00000000") +
                            kReport;
    const std::string button = "11 write " +
                               Event(
                                   "0100"
                                   "1101"
                                   "00000000") +
                               kReport;
    const auto calls = kernel_.Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), key) +
                               std::count(calls.begin(), calls.end(), button));
  }

  FakeKernel kernel_;
  testing::TempHome home_;
  LinuxPlatform service_{Options(home_.path(), &kernel_)};
};

TEST_F(HeldInput, ALockOverTheMessageBusLetsGoOfWhatIsHeld) {
  // The service's window that follows the session, as the driver window does.
  Desktop& desktop = service_.platform().desktop;
  testing::Recorder got;
  testing::WindowThread window(desktop, u"Q63SessionTest", u"", testing::Recording(got));
  ASSERT_TRUE(desktop.RegisterSessionNotification(window.id()));
  Hold();
  ASSERT_EQ(Releases(), 0u);
  // Another process of the user tells of an unlock, then of a lock, over the bus.
  LinuxPlatform other(testing::TestOptions(home_.path()));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other.desktop().BroadcastSessionEvent(WTS_SESSION_UNLOCK), 1);
  ASSERT_TRUE(got.WaitFor(WM_WTSSESSION_CHANGE, 1));
  EXPECT_EQ(Releases(), 0u) << "an unlock lets go of nothing";
  EXPECT_EQ(other.desktop().BroadcastSessionEvent(WTS_SESSION_LOCK), 1);
  ASSERT_TRUE(got.WaitFor(WM_WTSSESSION_CHANGE, 2));
  // Let go before the window handled the lock.
  EXPECT_EQ(Releases(), 2u);
  // So does a console disconnect (another user's session in front).
  Hold();
  EXPECT_EQ(other.desktop().BroadcastSessionEvent(WTS_CONSOLE_DISCONNECT), 1);
  ASSERT_TRUE(got.WaitFor(WM_WTSSESSION_CHANGE, 3));
  EXPECT_EQ(Releases(), 4u);
}

TEST_F(HeldInput, TheMouseDriverGoingAwayLetsGoOfWhatIsHeld) {
  MouseServer server;
  std::string error;
  ASSERT_TRUE(server.Start(service_.paths().DeviceSocket("VELQ63"), &error)) << error;
  long lastError = 0;
  DriverHandle handle =
      service_.platform().driver.CreateFile(driver::kDevicePath, GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ, OPEN_EXISTING, &lastError);
  ASSERT_TRUE(handle) << lastError;
  Hold();
  ASSERT_EQ(Releases(), 0u);
  server.Stop();
  EXPECT_TRUE(testing::Eventually([&] { return Releases() == 2u; }));
  service_.platform().driver.CloseHandle(handle);
}

}  // namespace
}  // namespace q63::linux_backend
