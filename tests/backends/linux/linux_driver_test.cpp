// The driver reached over its socket: the virtual mouse served by MouseServer on one
// side, the backend's driver link on the other.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/driver_protocol.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/mouse_server.h"
#include "backends/linux/sockets.h"
#include "backends/linux/linux_test_support.h"
#include "platform/text.h"

namespace q63::linux_backend {
namespace {

using namespace q63::platform;
using testing::Eventually;
using testing::TempHome;
using testing::TestOptions;

// Plays a program that talks to the mouse's driver: it opens the device by path, sends control
// codes and waits on a semaphore for events. SetUp() needs a working backend first and then starts
// the server at the socket where the driver link looks for the device. Calls through driver_ cross
// that socket, while WithMouse() reaches the same mouse directly, to press buttons or to check
// what a call changed. One side can learn late that the other has gone, so those checks poll with
// Eventually().
class DriverLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.ok()) << backend_.error();
    std::string error;
    ASSERT_TRUE(server_.Start(backend_.paths().DeviceSocket("VELQ63"), &error)) << error;
  }

  DriverHandle Open(long* error = nullptr) {
    return driver_.CreateFile(driver::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              OPEN_EXISTING, error);
  }

  bool Control(DriverHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
    uint32_t returned = 0;
    return driver_.DeviceIoControl(h, code, in, out, &returned);
  }

  // IOCTL_REGISTER_EVENT: the driver releases `semaphore` for each event.
  bool Register(DriverHandle h, SemaphoreHandle semaphore) {
    std::array<uint8_t, 4> value{};
    bytes::PutU32LE(value, 0, semaphore.value);
    return Control(h, driver::IOCTL_REGISTER_EVENT, value, {});
  }

  // One buffer serves as input and output. It starts at zero, so a failed read can return 0, the
  // same value as a released button: the failed expectation is what tells them apart.
  uint32_t ReadEvent(DriverHandle h) {
    std::array<uint8_t, 4> buffer{};
    EXPECT_TRUE(Control(h, driver::IOCTL_READ_EVENT, buffer, buffer));
    return bytes::GetU32LE(buffer, 0);
  }

  bool MouseOpen() {
    bool open = false;
    server_.WithMouse([&](mouse::VirtualMouse& m) { open = m.open(); });
    return open;
  }

  TempHome home_;
  LinuxPlatform backend_{TestOptions(home_.path())};
  DriverLink& driver_ = backend_.platform().driver;
  Threads& threads_ = backend_.platform().threads;
  std::vector<std::string> served_;  // the server's trace, written with the mouse held
  // Declared last and so destroyed first: its trace may write to served_, and its socket's path
  // comes from the backend.
  MouseServer server_;
};

TEST_F(DriverLinkTest, ControlCodesReachTheMouseAndItsAnswersComeBack) {
  long error = -1;
  DriverHandle h = Open(&error);
  ASSERT_TRUE(h);
  EXPECT_EQ(error, ERROR_SUCCESS);

  std::array<uint8_t, 4> plug{};
  ASSERT_TRUE(Control(h, driver::IOCTL_QUERY_PLUG, {}, plug));
  EXPECT_EQ(bytes::GetU32LE(plug, 0), 1u);

  std::vector<uint8_t> report(driver::kReportSize);
  report[driver::report::kCommand] = driver::CMD_SET_MODE;
  bytes::PutU16LE(report, driver::report::kValue, driver::DEVICE_MODE_HOST);
  ASSERT_TRUE(Control(h, driver::IOCTL_SEND_REPORT, report, {}));
  uint16_t mode = 0;
  server_.WithMouse([&](mouse::VirtualMouse& m) { mode = m.mode(); });
  EXPECT_EQ(mode, driver::DEVICE_MODE_HOST);

  // The answer is filled with 0xEE beforehand, so that 0x63 and 0x00 must have been written by the
  // call.
  std::vector<uint8_t> query(driver::kReportSize), answer(driver::kReportSize, 0xEE);
  query[driver::report::kCommand] = driver::CMD_READ_DEVICE_INFO;
  ASSERT_TRUE(Control(h, driver::IOCTL_QUERY_REPORT, query, answer));
  EXPECT_EQ(answer[0], 0x63);
  EXPECT_EQ(answer[1], 0x00);

  // A buffer of the wrong size is the mouse's to refuse, and it does.
  std::array<uint8_t, 2> shortBuffer{};
  EXPECT_FALSE(Control(h, driver::IOCTL_QUERY_PLUG, {}, shortBuffer));
  EXPECT_TRUE(driver_.CloseHandle(h));
  // A closed handle is refused from then on, even for a second close. The server hears of the
  // close a little later, hence the polling.
  EXPECT_FALSE(Control(h, driver::IOCTL_QUERY_PLUG, {}, plug));
  EXPECT_FALSE(driver_.CloseHandle(h));
  EXPECT_TRUE(Eventually([&] { return !MouseOpen(); })) << "the driver saw the handle close";
}

TEST_F(DriverLinkTest, TheRegisteredSemaphoreIsReleasedOncePerEvent) {
  server_.SetTrace([this](const std::string& line) { served_.push_back(line); });
  DriverHandle h = Open();
  ASSERT_TRUE(h);
  // At most one wake-up pending: the second event finds the semaphore full and its
  // wake-up is given once the first code has been read.
  SemaphoreHandle semaphore = threads_.CreateSemaphore(0, 1);
  ASSERT_TRUE(Register(h, semaphore));
  EXPECT_EQ(threads_.WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

  server_.WithMouse([](mouse::VirtualMouse& m) {
    m.PressButton(6);  // the back button: slot 3
    m.ReleaseButton(6);
  });
  ASSERT_EQ(threads_.WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0);
  // Slot 3 is bit 3 of the code, 1 << 3 = 0x08; the release clears it, so the next code is 0x00.
  EXPECT_EQ(ReadEvent(h), 0x08u);
  ASSERT_EQ(threads_.WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadEvent(h), 0x00u);
  std::array<uint8_t, 4> none{};
  EXPECT_FALSE(Control(h, driver::IOCTL_READ_EVENT, none, none)) << "the queue is empty";
  // The codes came with their wake-ups: the driver was never asked for one.
  server_.WithMouse([&](mouse::VirtualMouse&) {
    // The trace is written with the mouse held, so it is read the same way. Only a successful
    // IOCTL_READ_EVENT counts as a failure here; the refused one on the empty queue may appear.
    for (const std::string& line : served_) {
      EXPECT_FALSE(line.starts_with("IOCTL_READ_EVENT") && line.ends_with("-> ok")) << line;
    }
  });

  server_.WithMouse([](mouse::VirtualMouse& m) { m.Unplug(); });
  ASSERT_EQ(threads_.WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadEvent(h), driver::EVENT_DEVICE_REMOVED);
  driver_.CloseHandle(h);
}

// Events that pile up while nobody reads come out whole and in order, however many
// signals wait on the socket at once.
TEST_F(DriverLinkTest, EventsThatPileUpAreAllReadInOrder) {
  DriverHandle h = Open();
  ASSERT_TRUE(h);
  // Room for 64 releases, so each of the 26 events can have its own wake-up, unlike the limit of 1
  // above.
  SemaphoreHandle semaphore = threads_.CreateSemaphore(0, 64);
  ASSERT_TRUE(Register(h, semaphore));
  constexpr int kClicks = 13;  // 26 signals
  server_.WithMouse([](mouse::VirtualMouse& m) {
    for (int i = 0; i < kClicks; ++i) {
      m.PressButton(6);
      m.ReleaseButton(6);
    }
  });
  // Even turns are presses, odd ones releases: turn 0 reads 0x08, turn 25 reads 0x00. The check
  // after the loop finds no 27th wake-up.
  for (int i = 0; i < 2 * kClicks; ++i) {
    ASSERT_EQ(threads_.WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0) << i;
    EXPECT_EQ(ReadEvent(h), i % 2 == 0 ? 0x08u : 0x00u) << i;
  }
  EXPECT_EQ(threads_.WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  driver_.CloseHandle(h);
}

TEST_F(DriverLinkTest, NoDeviceMeansFileNotFound) {
  long error = 0;
  // An unknown name, one that climbs out of the folder, an empty one, one with a slash and a path
  // without the device prefix all give the same error.
  for (const char16_t* path :
       {u"\\\\.\\NOSUCH", u"\\\\.\\..\\run", u"\\\\.\\", u"\\\\.\\a/b", u"C:\\VELQ63"}) {
    EXPECT_FALSE(driver_.CreateFile(path, GENERIC_READ, 0, OPEN_EXISTING, &error))
        << text::ToUtf8(path);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << text::ToUtf8(path);
  }
  server_.Stop();
  struct stat st {};
  EXPECT_NE(stat(backend_.paths().DeviceSocket("VELQ63").c_str(), &st), 0);
  EXPECT_FALSE(Open(&error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverLinkTest, ADriverThatGoesAwayFailsTheCallsOfItsHandles) {
  DriverHandle h = Open();
  ASSERT_TRUE(h);
  server_.Stop();
  std::array<uint8_t, 4> plug{};
  // The link may learn of the end late, so the call is repeated until it fails; the handle can
  // still be closed.
  EXPECT_TRUE(Eventually([&] { return !Control(h, driver::IOCTL_QUERY_PLUG, {}, plug); }));
  EXPECT_TRUE(driver_.CloseHandle(h));
}

TEST_F(DriverLinkTest, ASecondServerIsRefusedAndALeftoverSocketReplaced) {
  MouseServer second;
  std::string error;
  // The fixture's server still listens at this path, so a second one must not take the socket
  // over.
  EXPECT_FALSE(second.Start(server_.socketPath(), &error));
  EXPECT_NE(error.find("another driver"), std::string::npos) << error;

  // A socket nobody serves any more: no device, and a new server takes its place.
  const std::string stale = backend_.paths().DeviceSocket("STALE");
  int fd = ListenAt(stale, &error);
  ASSERT_GE(fd, 0) << error;
  // Closing leaves the file with nobody listening, which a client must see as no device and a new
  // server as free to take.
  close(fd);
  long code = 0;
  EXPECT_FALSE(driver_.CreateFile(u"\\\\.\\STALE", GENERIC_READ, 0, OPEN_EXISTING, &code));
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
  MouseServer replacement;
  ASSERT_TRUE(replacement.Start(stale, &error)) << error;
  DriverHandle h = driver_.CreateFile(u"\\\\.\\STALE", GENERIC_READ, 0, OPEN_EXISTING, &code);
  EXPECT_TRUE(h);
  driver_.CloseHandle(h);
}

TEST_F(DriverLinkTest, AMouseWithoutItsDriverCannotBeOpened) {
  // The server still listens here, yet the caller sees the same error as for a missing device.
  server_.WithMouse([](mouse::VirtualMouse& m) { m.SetDriverInstalled(false); });
  long error = 0;
  EXPECT_FALSE(Open(&error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace q63::linux_backend
