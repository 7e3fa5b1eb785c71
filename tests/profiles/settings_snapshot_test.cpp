// The settings snapshot: everything under the settings key read and written back
// byte for byte, checks before any write, one batch of only the changed values.
#include "profiles/settings_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/sim/journal.h"
#include "platform/bytes.h"
#include "backends/sim/sim_registry.h"
#include "settings/registry_values.h"

namespace q63::profiles {
namespace {

using namespace q63::platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace s = q63::settings;

// The fixture's puts, the direct checks of the store and the faults all name this key, so they act
// on the values a snapshot loads and stores.
const std::u16string kKey(s::kSettingsKey);

// Googletest builds a new fixture for each test, so each starts with no settings key. The tests
// play the other programs by calling registry_ directly, and they judge a store by the values left
// in registry_ and by the lines its writes add to journal_.
class SnapshotTest : public ::testing::Test {
 protected:
  // A store with one profile "1" and the small values, as the service leaves it.
  void PutSettings(uint32_t profiles = 1) {
    // Profile i, counted from 0, gets the value name '1' + i and DPI level 0 set to i + 1. With
    // two profiles, record "1" holds 1 and record "2" holds 2, so a test can tell which record it
    // got back.
    s::ConfigurationRecord config;
    config.setProfileCount(profiles);
    for (uint32_t i = 0; i < profiles; ++i) {
      // The name is a single character, so this holds for up to 9 profiles; a tenth would be named
      // ":".
      const std::u16string n = std::u16string(1, static_cast<char16_t>(u'1' + i));
      config.setEntry(i, s::ProfileEntry{u"Profile " + n, n, u"", 0});
      s::ProfileRecord record;
      record.setDpiLevel(0, static_cast<uint8_t>(i + 1));
      std::vector<uint8_t> bytes(s::ProfileRecord::kSize);
      record.WriteTo(bytes);
      registry_.Put(kKey, n, REG_BINARY, bytes);
    }
    registry_.Put(kKey, u"config", REG_BINARY,
                  std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
    registry_.PutDword(kKey, u"currentprofile", 0);
    registry_.PutDword(kKey, u"DPIStage", 2);
    registry_.PutDword(kKey, u"DevicePlug", 1);
  }

  // A failed load marks the test as failed but does not end it. The empty snapshot returned then
  // keeps the caller from reading an empty optional.
  SettingsSnapshot Load() {
    std::string error;
    auto snapshot = SettingsSnapshot::Load(registry_, &error);
    EXPECT_TRUE(snapshot) << error;
    return snapshot ? *snapshot : SettingsSnapshot{};
  }

  // Must stay above registry_: members are built in the order they are declared, and registry_
  // takes this journal when it is built.
  sim::Journal journal_;
  sim::SimRegistry registry_{journal_};
};

// Here a missing key loads as a snapshot without values and is no error. A key that cannot be
// opened is one, as AFailingStoreReportsItAndWritesNothing shows.
TEST_F(SnapshotTest, LoadsEveryValueByteForByteAndAMissingKeyAsEmpty) {
  SettingsSnapshot empty = Load();
  EXPECT_TRUE(empty.values().empty());
  EXPECT_FALSE(empty.Configuration());

  PutSettings(2);
  // Neither value has a meaning for the settings. Both must still come through with their type and
  // bytes, and "config-short" must not be taken for "config".
  registry_.Put(kKey, u"Extra", 7, {1, 2, 3});
  registry_.Put(kKey, u"config-short", REG_BINARY, {9});
  SettingsSnapshot snapshot = Load();
  std::vector<std::u16string> names;
  for (const auto& v : snapshot.values()) {
    names.push_back(v.name);
    EXPECT_EQ(registry_.Get(kKey, v.name)->data, v.data);
    EXPECT_EQ(registry_.Get(kKey, v.name)->type, v.type);
  }
  // The order must match too: the snapshot lists the values as the registry enumerates them.
  EXPECT_EQ(names, registry_.ValueNames(kKey));
  EXPECT_EQ(snapshot.Configuration()->profileCount(), 2u);
  EXPECT_EQ(snapshot.Profile(u"2")->dpiLevel(0), 2);
  // Stored as "DPIStage": a snapshot finds a value whatever the case of the letters.
  EXPECT_EQ(snapshot.Dword(u"dpistage"), 2u);
  // "Extra" exists, but its type and its three bytes do not make a number, so the answer is empty
  // and not a partly read value.
  EXPECT_FALSE(snapshot.Dword(u"Extra"));
  // Loading and reading leave the snapshot unchanged; otherwise a store after a mere look would
  // have something to write.
  EXPECT_FALSE(snapshot.Changed());
}

TEST_F(SnapshotTest, StoreWritesOnlyWhatChangedInOneBatch) {
  PutSettings(2);
  SettingsSnapshot snapshot = Load();
  // The service notes the mouse's removal after the tool loaded its copy.
  registry_.PutDword(kKey, u"DevicePlug", 0);
  snapshot.SetDword(u"DPIStage", 3);
  s::ProfileRecord second = *snapshot.Profile(u"2");
  second.setDpiLevel(3, 4);
  snapshot.SetProfile(u"2", second);
  std::string error;
  ASSERT_TRUE(snapshot.Store(registry_, &error)) << error;
  // The match is for the whole list, so it also shows that the puts and the load above leave no
  // "reg" line. Record "2" comes first although the stage was set before it: the batch does not
  // follow the order of the edits.
  EXPECT_THAT(journal_.Lines({"reg"}),
              ElementsAre(HasSubstr("set SOFTWARE\\Velmora\\GamingDevice\\Q63 2 REG_BINARY"),
                          HasSubstr("DPIStage REG_DWORD 3")));
  // The snapshot still holds the 1 it loaded. Writing back every value, and not just the changed
  // ones, would undo the service's 0.
  EXPECT_EQ(registry_.GetDword(kKey, u"DevicePlug"), 0u);
  EXPECT_EQ(Load().Profile(u"2")->dpiLevel(3), 4);

  // Nothing changed: nothing written.
  SettingsSnapshot again = Load();
  // Taken after the load, so that the comparison covers the store alone.
  const size_t lines = journal_.size();
  ASSERT_TRUE(again.Store(registry_, &error));
  EXPECT_EQ(journal_.size(), lines);
}

TEST_F(SnapshotTest, RemovedValuesAreDeletedAndAMissingKeyIsCreated) {
  SettingsSnapshot fresh = Load();
  s::ConfigurationRecord config;
  config.setProfileCount(1);
  // The entry's name and its value name are separate: the profile is called "Only" and its record
  // is kept in the value "7".
  config.setEntry(0, s::ProfileEntry{u"Only", u"7", u"", 0});
  fresh.SetConfiguration(config);
  fresh.SetProfile(u"7", s::ProfileRecord{});
  fresh.SetDword(u"currentprofile", 0);
  std::string error;
  ASSERT_TRUE(fresh.Store(registry_, &error)) << error;
  EXPECT_TRUE(registry_.Get(kKey, u"7"));

  // This replaces "config" with one that lists "1" and "2". Record "7" stays behind with no entry
  // naming it, and the removal below must delete it as well.
  PutSettings(2);
  SettingsSnapshot snapshot = Load();
  config = *snapshot.Configuration();
  // The count has to drop together with the record. With the count still 2, removing "2" would be
  // refused as a missing record, as the fault table below shows.
  config.setProfileCount(1);
  snapshot.SetConfiguration(config);
  snapshot.Remove(u"2");
  snapshot.Remove(u"7");
  ASSERT_TRUE(snapshot.Store(registry_, &error)) << error;
  EXPECT_FALSE(registry_.Get(kKey, u"2"));
  EXPECT_FALSE(registry_.Get(kKey, u"7"));
  EXPECT_TRUE(registry_.Get(kKey, u"1"));
}

TEST_F(SnapshotTest, FaultsStopTheStoreBeforeAnyWrite) {
  // One faulty edit: `what` labels a failure in the trace, `change` makes the edit on a freshly
  // loaded snapshot, and `message` is the whole error text expected.
  struct Case {
    const char* what;
    std::function<void(SettingsSnapshot&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"stage", [](SettingsSnapshot& s) { s.SetDword(u"DPIStage", 4); },
       "the DPI stage is 4; it must be 0..3"},
      {"current", [](SettingsSnapshot& s) { s.SetDword(u"currentprofile", 2); },
       "\"currentprofile\" is 2 (0x00000002); it counts from 0, so with 2 profiles it must be 0..1"},
      {"light type",
       [](SettingsSnapshot& s) {
         // Four bytes is the right size, so it is the binary type that must be refused.
         s.Set(u"Light", REG_BINARY, {1, 0, 0, 0});
       },
       "\"Light\" must be a 4-byte number"},
      {"config size", [](SettingsSnapshot& s) { s.Set(u"config", REG_BINARY, {0}); },
       "the configuration record must be 156412 binary bytes"},
      {"count",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         // One more than fit. The entries past the second were never filled in, yet the error is
         // about the count, so the count is judged before the entries.
         c.setProfileCount(101);
         s.SetConfiguration(c);
       },
       "there are 101 profiles; at most 100 fit"},
      {"missing record", [](SettingsSnapshot& s) { s.Remove(u"2"); },
       "profile 2 (\"Profile 2\") has no record \"2\""},
      {"short record",
       [](SettingsSnapshot& s) {
         s.Set(u"2", REG_BINARY, {1, 2});
       },
       "profile 2 (\"Profile 2\"): the record \"2\" must be 58472 binary bytes"},
      {"shared record",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         // Entry 1 is the second profile: indexes count from 0, the messages from 1. Both entries
         // now point to record "1".
         c.setEntryValueName(1, u"1");
         s.SetConfiguration(c);
       },
       "profile 2 (\"Profile 2\") shares its record value \"1\" with another profile"},
      {"fixed name",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         // Differs from "DPIStage" only in case, and value names ignore case, so the record would
         // land on the stage's own value.
         c.setEntryValueName(1, u"DPISTAGE");
         s.SetConfiguration(c);
       },
       "profile 2 (\"Profile 2\") cannot keep its record in \"DPISTAGE\""},
      {"no value name",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         c.setEntryValueName(0, u"");
         s.SetConfiguration(c);
       },
       "profile 1 (\"Profile 1\") names no record value"},
      {"no profiles",
       [](SettingsSnapshot& s) {
         // `s::` still means the settings namespace although the parameter is also called s,
         // because a name before `::` is looked up only among namespaces and types. The records go
         // too and the current profile is 0, which leaves the empty list as the fault to report.
         s::ConfigurationRecord c;
         s.SetConfiguration(c);
         s.Remove(u"1");
         s.Remove(u"2");
         s.SetDword(u"currentprofile", 0);
       },
       "there are no profiles; there must be at least one"},
      {"same name",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         // Equal to "Profile 1" but for case. The message quotes the first profile's spelling.
         c.setEntryName(1, u"PROFILE 1");
         s.SetConfiguration(c);
       },
       "the name \"Profile 1\" is given to 2 profiles; names must differ (ignoring letter case)"},
      {"empty name",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         c.setEntryName(1, u"");
         s.SetConfiguration(c);
       },
       "profile 2 has no name"},
      {"name without end",
       [](SettingsSnapshot& s) {
         auto c = *s.Configuration();
         // Fills the name of the first entry through the raw bytes, leaving no zero unit to end
         // it. Each unit takes two bytes, so unit 3 goes to kProfiles + 6.
         for (size_t i = 0; i < s::kStringUnits; ++i) {
           bytes::PutU16LE(c.bytes(), s::ConfigurationRecord::kProfiles + 2 * i, u'n');
         }
         s.SetConfiguration(c);
       },
       "profile 1 (\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "\"): a profile's name has at most 259 characters"},
  };
  PutSettings(2);
  // Each case loads the same two-profile store again. That works because a refused store writes
  // nothing; a case that did write would spoil the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsSnapshot snapshot = Load();
    snapshot.SetDword(u"Light", 5);  // a sound change beside the faulty one
    c.change(snapshot);
    const size_t lines = journal_.size();
    std::string error;
    EXPECT_FALSE(snapshot.Store(registry_, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(journal_.size(), lines);
    // The sound change must be held back as well: a store goes through whole or not at all.
    EXPECT_FALSE(registry_.Get(kKey, u"Light"));
  }
}

TEST_F(SnapshotTest, OddValuesTheToolDidNotTouchDoNotBlockOtherChanges) {
  PutSettings(1);
  // Both values are out of range: a stage goes up to 3, and with one profile the current profile
  // can only be 0. They were loaded so and not edited, so they must not stop the change to
  // "Light".
  registry_.PutDword(kKey, u"DPIStage", 9);
  registry_.PutDword(kKey, u"currentprofile", 40);
  SettingsSnapshot snapshot = Load();
  snapshot.SetDword(u"Light", 3);
  std::string error;
  EXPECT_TRUE(snapshot.Store(registry_, &error)) << error;
  EXPECT_EQ(registry_.GetDword(kKey, u"Light"), 3u);
  EXPECT_EQ(registry_.GetDword(kKey, u"DPIStage"), 9u);
}

TEST_F(SnapshotTest, AFailingStoreReportsItAndWritesNothing) {
  PutSettings(1);
  SettingsSnapshot snapshot = Load();
  snapshot.SetDword(u"Light", 3);
  // ERROR_ACCESS_DENIED is 5, the status both messages quote.
  registry_.FailKey(kKey, ERROR_ACCESS_DENIED);
  std::string error;
  EXPECT_FALSE(snapshot.Store(registry_, &error));
  EXPECT_EQ(error, "cannot store the settings (registry status 5); nothing was changed");
  EXPECT_FALSE(SettingsSnapshot::Load(registry_, &error));
  EXPECT_EQ(error, "cannot open the settings (registry status 5)");
  // Lifts the fault, so that the check below looks at what the key really holds.
  registry_.FailKey(kKey, 0);
  EXPECT_FALSE(registry_.Get(kKey, u"Light"));
}

// Two programs load the settings, and both change the same profile: the second store
// says the first one's change came between, and keeps it; a change to another value
// goes through.
TEST_F(SnapshotTest, AValueAnotherProgramChangedSinceTheLoadIsNotOverwritten) {
  PutSettings(2);
  // Both copies are taken before either is stored, so both hold DPI level 0 as 1.
  SettingsSnapshot first = Load();
  SettingsSnapshot second = Load();
  s::ProfileRecord one = *first.Profile(u"1");
  one.setDpiLevel(0, 5);
  first.SetProfile(u"1", one);
  std::string error;
  ASSERT_TRUE(first.Store(registry_, &error)) << error;

  s::ProfileRecord other = *second.Profile(u"1");
  // Another level than the first program changed. It still conflicts, because the comparison is
  // for the whole record value and not for the fields in it.
  other.setDpiLevel(1, 6);
  second.SetProfile(u"1", other);
  second.SetDword(u"Light", 4);
  bool changedMeanwhile = false;
  EXPECT_FALSE(second.Store(registry_, &error, &changedMeanwhile));
  EXPECT_TRUE(changedMeanwhile);
  EXPECT_EQ(error,
            "another program changed the settings since they were read (profile \"Profile 1\"); "
            "nothing was stored");
  s::ProfileRecord stored;
  stored.ReadFrom(registry_.Get(kKey, u"1")->data);
  EXPECT_EQ(stored.dpiLevel(0), 5);
  // Nobody else touched "Light", but it was in the same store as the conflicting record and so is
  // held back too.
  EXPECT_FALSE(registry_.Get(kKey, u"Light"));

  // A value removed meanwhile is a change too; values the store did not touch are not.
  SettingsSnapshot third = Load();
  third.SetDword(u"Light", 4);
  registry_.PutDword(kKey, u"DPIStage", 3);
  EXPECT_TRUE(third.Store(registry_, &error, &changedMeanwhile)) << error;
  // The flag was left true by the refused store above, so a store that succeeds must set it to
  // false itself.
  EXPECT_FALSE(changedMeanwhile);
  SettingsSnapshot fourth = Load();
  // "pollingrate" did not exist at the load. A value that has appeared since then counts as
  // changed, just like one with new data.
  fourth.SetDword(u"pollingrate", 1);
  registry_.PutDword(kKey, u"pollingrate", 2);
  EXPECT_FALSE(fourth.Store(registry_, &error, &changedMeanwhile));
  EXPECT_THAT(error, HasSubstr("(the polling rate)"));
  // Removed by another program since the load, and changed here.
  SettingsSnapshot fifth = Load();
  fifth.SetDword(u"DPIStage", 1);
  RegKey key;
  ASSERT_EQ(registry_.OpenKey(kKey, KEY_WRITE, &key), ERROR_SUCCESS);
  // The `true` marks the value for deletion, so the type and the data are left empty.
  const Registry::ValueChange removal{u"DPIStage", true, REG_NONE, {}};
  ASSERT_EQ(registry_.SetValues(key, std::span(&removal, 1)), ERROR_SUCCESS);
  registry_.CloseKey(key);
  EXPECT_FALSE(fifth.Store(registry_, &error, &changedMeanwhile));
  EXPECT_THAT(error, HasSubstr("(the DPI stage)"));
  // The refused store must not bring the removed value back.
  EXPECT_FALSE(registry_.Get(kKey, u"DPIStage"));
}

// A store that counts its sections and the calls made outside them.
class SectionRegistry : public Registry {
 public:
  // Keeps a reference, so the inner registry must outlive this one.
  explicit SectionRegistry(Registry& inner) : inner_(inner) {}
  long OpenKey(const std::u16string& k, uint32_t a, RegKey* key) override {
    Note();
    return inner_.OpenKey(k, a, key);
  }
  long CreateKey(const std::u16string& k, uint32_t a, RegKey* key, bool* created) override {
    Note();
    return inner_.CreateKey(k, a, key, created);
  }
  long QueryValue(RegKey key, const std::u16string& n, uint32_t* t, std::span<uint8_t> d,
                  uint32_t* size) override {
    Note();
    // Comes after Note, so a read made to fail is still counted when it falls outside a section.
    if (failQueries_) return failQueries_;
    return inner_.QueryValue(key, n, t, d, size);
  }
  long SetValue(RegKey key, const std::u16string& n, uint32_t t,
                std::span<const uint8_t> d) override {
    Note();
    return inner_.SetValue(key, n, t, d);
  }
  // Not noted: closing a key outside a section does not add to outside_.
  long CloseKey(RegKey key) override { return inner_.CloseKey(key); }
  long EnumValue(RegKey key, uint32_t i, std::u16string* n) override {
    Note();
    return inner_.EnumValue(key, i, n);
  }
  long SetValues(RegKey key, std::span<const ValueChange> c) override {
    Note();
    return inner_.SetValues(key, c);
  }
  long Exclusive(const std::function<long()>& body) override {
    // Only the outermost call counts as a section. One Exclusive inside another raises depth_ to 2
    // but adds 1 to sections_, not 2.
    if (depth_ == 0) ++sections_;
    ++depth_;
    // Runs the body directly and does not enter a section of the inner registry; this class only
    // measures.
    const long status = body();
    --depth_;
    return status;
  }
  int sections_ = 0;
  int outside_ = 0;
  long failQueries_ = 0;  // what every read gives, when not 0

 private:
  void Note() { outside_ += depth_ == 0 ? 1 : 0; }
  Registry& inner_;
  int depth_ = 0;
};

TEST_F(SnapshotTest, AnEditOfTheStoredSettingsReadsAndWritesInOneSection) {
  PutSettings(2);
  SectionRegistry sections(registry_);
  std::string error;
  ASSERT_TRUE(EditStoredSettings(
      sections,
      [](SettingsSnapshot& snapshot, std::string*) {
        snapshot.SetDword(u"Light", 9);
        return true;
      },
      &error))
      << error;
  // One section has to span the load, the edit and the store. With separate sections for reading
  // and writing, another program could change the settings in between, and the count would be 2.
  EXPECT_EQ(sections.sections_, 1);
  EXPECT_EQ(sections.outside_, 0);
  EXPECT_EQ(registry_.GetDword(kKey, u"Light"), 9u);
  // A refused edit writes nothing and gives its reason.
  EXPECT_FALSE(EditStoredSettings(
      sections,
      [](SettingsSnapshot& snapshot, std::string* why) {
        // The edit changes the snapshot before it refuses, which shows that returning false throws
        // the changed copy away.
        snapshot.SetDword(u"Light", 1);
        *why = "no";
        return false;
      },
      &error));
  EXPECT_EQ(error, "no");
  EXPECT_EQ(registry_.GetDword(kKey, u"Light"), 9u);
}

// A store whose values cannot be read back to compare them stores nothing.
TEST_F(SnapshotTest, AStoreThatCannotReadTheValuesBackWritesNothing) {
  PutSettings(1);
  SectionRegistry failing(registry_);
  // Loaded through the working registry, so that the failing reads meet only the store.
  SettingsSnapshot snapshot = Load();
  snapshot.SetDword(u"Light", 4);
  // ERROR_GEN_FAILURE is 31, the status the message gives.
  failing.failQueries_ = ERROR_GEN_FAILURE;
  std::string error;
  EXPECT_FALSE(snapshot.Store(failing, &error));
  EXPECT_EQ(error, "cannot store the settings (registry status 31); nothing was changed");
  EXPECT_FALSE(registry_.Get(kKey, u"Light"));
  // Nor one whose key cannot be opened to compare them.
  failing.failQueries_ = 0;
  // The snapshot still carries the unstored "Light", so this second attempt has two changes to
  // write.
  snapshot.SetDword(u"DPIStage", 1);
  registry_.FailKey(kKey, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(snapshot.Store(failing, &error));
  EXPECT_EQ(error, "cannot store the settings (registry status 5); nothing was changed");
  registry_.FailKey(kKey, 0);
  // Still the 2 from PutSettings, not the 1 set in the snapshot.
  EXPECT_EQ(registry_.GetDword(kKey, u"DPIStage"), 2u);
}

}  // namespace
}  // namespace q63::profiles
