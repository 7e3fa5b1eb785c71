// What the service says when it cannot start, or starts without what it needs.
#include <sys/stat.h>

#include <filesystem>

#include "integration/integration_support.h"

namespace q63::linux_backend::testing {
namespace {

// The service with Q63_HOME `home`; its standard error goes to `errors` (by default
// start.err in `home`).
std::unique_ptr<Program> StartHid(const std::string& home, std::vector<std::string> arguments,
                             const std::vector<std::string>& environment = {},
                             const std::string& program = Q63_HID_PROGRAM,
                             const std::string& errors = "") {
  arguments.insert(arguments.begin(), {program, "--backend", "linux"});
  return std::make_unique<Program>(home, arguments, errors.empty() ? home + "/start.err" : errors,
                                   false, environment);
}

TEST(Start, AHomeTooLongForSocketsIsRefusedWithTheReason) {
  TempHome home;
  const std::string deep = home.path() + "/" + std::string(100, 'h');
  // Errors go to a file in the (short) test folder: the long one is never made.
  auto service = StartHid(deep, {"--no-display"}, {}, Q63_HID_PROGRAM, home.path() + "/start.err");
  EXPECT_EQ(service->Wait(), 1);
  const std::string errors = service->Errors();
  EXPECT_TRUE(Contains(errors, "is too long for sockets")) << errors;
  EXPECT_TRUE(Contains(errors, "shorten Q63_HOME")) << errors;
}

TEST(Start, WithoutADisplayTheServiceSaysSoAndFails) {
  TempHome home;
  auto service = StartHid(home.path(), {});
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_TRUE(Contains(service->Errors(), "DISPLAY is not set")) << service->Errors();
}

TEST(Start, ADisplayThatDoesNotAnswerIsTriedForAWhileThenTheServiceFails) {
  TempHome home;
  const auto started = std::chrono::steady_clock::now();
  // No X server serves display 9731.
  auto service = StartHid(home.path(), {"--display-wait", "1"}, {"DISPLAY=:9731"});
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  const std::string errors = service->Errors();
  EXPECT_TRUE(Contains(errors, "trying again for 1 s")) << errors;
  EXPECT_TRUE(Contains(errors, "cannot open the display :9731 (tried for 1 s)")) << errors;
}

TEST(Start, AMissingStringFileIsReportedAndNoUnnamedDefaultsAreStored) {
  TempHome home;
  // The service alone in a folder, without String.xml beside it.
  const std::string lonely = home.path() + "/bin/q63hid";
  std::filesystem::create_directories(home.path() + "/bin");
  std::filesystem::copy_file(Q63_HID_PROGRAM, lonely);
  auto service = StartHid(home.path(), {"--no-display"}, {}, lonely);
  ASSERT_TRUE(Eventually([&] { return Contains(service->Errors(), "q63hid: started"); }))
      << service->Errors();
  EXPECT_TRUE(Contains(service->Errors(),
                       "warning: cannot read the string file " + home.path() + "/bin/String.xml"))
      << service->Errors();
  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  LinuxPlatform p(TestOptions(home.path()));
  RegKey key;
  EXPECT_EQ(p.platform().registry.OpenKey(std::u16string(settings::kSettingsKey), KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace q63::linux_backend::testing
