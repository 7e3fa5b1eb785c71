// The live profile shared with the playback thread: every replacement happens while
// the live-profile lock is held, and a reader's copy is one whole state of a record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "settings/registry_values.h"
#include "settings/settings_store.h"
#include "settings_test_support.h"

namespace q63::settings {
namespace {

using namespace q63::settings::testing;
using platform::REG_BINARY;

// Notes the function of live record 0 when the lock is first entered and when it is
// finally left, so a test can see that a change happened inside the lock.
class SnapshotLock final : public platform::CriticalSection {
 public:
  void Enter() override {
    if (depth_++ == 0 && store) atEnter.push_back(store->liveProfile().button(0).function());
  }
  void Leave() override {
    if (--depth_ == 0 && store) atLeave.push_back(store->liveProfile().button(0).function());
  }
  const SettingsStore* store = nullptr;
  std::vector<int> atEnter, atLeave;

 private:
  int depth_ = 0;
};

struct SnapshotFixture {
  SnapshotFixture() {
    auto owned = std::make_unique<SnapshotLock>();
    lock = owned.get();
    store = std::make_unique<SettingsStore>(std::move(owned));
    lock->store = store.get();
  }
  sim::Journal journal;
  sim::SimRegistry registry{journal};
  SnapshotLock* lock;
  std::unique_ptr<SettingsStore> store;
};

ProfileRecord WithFunction(uint8_t function) {
  ProfileRecord p;
  p.button(0).setFunction(function);
  return p;
}

TEST(LiveProfile, EveryReplacementChangesItInsideTheLock) {
  SnapshotFixture f;
  f.store->ReplaceLiveProfile(WithFunction(Macro));
  f.store->ReadLiveProfileFrom(StoredProfile(WithFunction(Key)));

  ConfigurationRecord config;
  config.setEntryValueName(0, u"P0");
  f.registry.Put(kKey, u"config", REG_BINARY,
                 std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
  f.registry.Put(kKey, u"P0", REG_BINARY, StoredProfile(WithFunction(Launch)));
  Settings settings(f.registry, *f.store, {});
  settings.LoadSettings();  // the profile read from the registry
  f.registry.DeleteKey(kKey);
  settings.LoadSettings();        // the defaults
  settings.FillDefaultProfile();  // again, from the defaults

  EXPECT_EQ(f.lock->atEnter, (std::vector<int>{0, Macro, Key, Launch, Left}));
  EXPECT_EQ(f.lock->atLeave, (std::vector<int>{Macro, Key, Launch, Left, Left}));
}

TEST(LiveProfile, CopiesOnlyTheNineRecords) {
  SettingsFixture f;
  ProfileRecord p;
  for (size_t i = 0; i < 9; ++i) p.button(i).setRepeatCount(static_cast<uint16_t>(100 + i));
  f.store->ReplaceLiveProfile(p);
  for (size_t i = 0; i < 9; ++i) {
    auto copy = f.store->CopyLiveButton(i);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, p.button(i));
  }
  EXPECT_FALSE(f.store->CopyLiveButton(9));
  EXPECT_FALSE(f.store->CopyLiveButton(SIZE_MAX));
  EXPECT_EQ(f.lock->depth(), 0);
}

// Two profiles whose every byte is one value (a button number, so that the records
// load as they are): a copy that mixes them was torn.
TEST(LiveProfile, ReaderThreadNeverSeesAHalfReplacedRecord) {
  SettingsFixture f;
  ConfigurationRecord config;
  config.setEntryValueName(0, u"P0");
  config.setEntryValueName(1, u"P1");
  f.registry.Put(kKey, u"config", REG_BINARY,
                 std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
  f.registry.Put(kKey, u"P0", REG_BINARY, std::vector<uint8_t>(ProfileRecord::kSize, 0x05));
  f.registry.Put(kKey, u"P1", REG_BINARY, std::vector<uint8_t>(ProfileRecord::kSize, 0x06));
  ProfileRecord uniform;
  uniform.ReadFrom(std::vector<uint8_t>(ProfileRecord::kSize, 0x07));

  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    size_t i = 0;
    while (!done.load()) {
      auto copy = f.store->CopyLiveButton(i++ % 9);
      if (!copy) continue;
      auto bytes = copy->bytes();
      for (uint8_t b : bytes) {
        if (b != bytes[0]) {
          ++torn;
          break;
        }
      }
      ++copies;
    }
  });
  for (int round = 0; round < 300 || copies.load() < 1000; ++round) {
    f.registry.PutDword(kKey, u"currentprofile", round % 2);
    f.settings->LoadSettings();
    f.store->ReplaceLiveProfile(uniform);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace q63::settings
