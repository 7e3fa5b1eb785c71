// Loading the settings from the registry and creating the first-run defaults.
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "settings/registry_values.h"
#include "settings_test_support.h"

namespace q63::settings {
namespace {

using namespace q63::settings::testing;
using platform::REG_BINARY;
using platform::REG_DWORD;

const std::u16string kVelmora = u"SOFTWARE\\Velmora";

// Texts for the functions the nine default buttons need, plus a few more. Entries are found by
// section and key together, which the last one checks by repeating the key "Left" elsewhere.
StringLookup GermanNames() {
  return TableLookup({{{u"ManageProfile", u"Profile"}, u"Profil"},
                      {{u"FUNCTIONS", u"No_Function"}, u"Keine"},
                      {{u"FUNCTIONS", u"Left"}, u"Links"},
                      {{u"FUNCTIONS", u"Right"}, u"Rechts"},
                      {{u"FUNCTIONS", u"Middle"}, u"Mitte"},
                      {{u"FUNCTIONS", u"Back"}, u"Zur\u00fcck"},
                      {{u"FUNCTIONS", u"Forward"}, u"Vor"},
                      {{u"FUNCTIONS", u"DPI_Up"}, u"DPI hoch"},
                      {{u"FUNCTIONS", u"DPI_Down"}, u"DPI runter"},
                      {{u"FUNCTIONS", u"Scroll_Up"}, u"Rad hoch"},
                      {{u"FUNCTIONS", u"Scroll_Down"}, u"Rad runter"},
                      {{u"FUNCTIONS", u"Sniper"}, u"Scharfsch\u00fctze"},
                      // Same key under another section: must not be taken.
                      {{u"OTHER", u"Left"}, u"falsch"}});
}

// The default profile record as stored, built from the literal layout.
std::vector<uint8_t> ExpectedDefaultProfile(const std::u16string (&names)[9]) {
  // Function codes by button index. Buttons 5 and 6 hold 5 (Forward) and 4 (Back), so the codes do
  // not simply rise with the index.
  const uint8_t native[9] = {1, 2, 3, 49, 50, 5, 4, 56, 57};
  // Nine button records of 6496 bytes make 58464, and 8 bytes for the whole profile follow, giving
  // 58472. The vector starts zeroed, so each byte not set below is expected to be zero.
  std::vector<uint8_t> b(58472);
  for (size_t i = 0; i < 9; ++i) {
    // Start of button i's record: button 1 begins at 6496, and button 8 at 51968, ending at 58464
    // where the tail starts.
    size_t o = 6496 * i;
    b[o] = static_cast<uint8_t>(i);
    b[o + 1] = native[i];
    PutText(b, o + 5442, names[i]);
    b[o + 6482] = 0;
    PutU16(b, o + 6484, 1);
    PutU16(b, o + 6486, 50);
    b[o + 6488] = 2;
    PutU16(b, o + 6490, 50);
    PutU16(b, o + 6492, 50);
    PutU16(b, o + 6494, 1000);
  }
  const uint8_t tail[8] = {1, 1, 2, 4, 0, 2, 0, 0};
  // These bytes belong to the profile as a whole and fill the record exactly to its end.
  std::copy(std::begin(tail), std::end(tail), b.begin() + 58464);
  return b;
}

std::vector<uint8_t> ExpectedDefaultConfig(std::u16string_view profileName) {
  // Three 32-bit numbers take 12 bytes, then come 100 entries of 1564 bytes: 12 + 156400 = 156412.
  // Onboard mode and the OSD flag, at 0 and 4, stay zero.
  std::vector<uint8_t> b(156412);
  PutU32(b, 8, 1);
  PutText(b, 12, profileName);
  // An entry's value name starts 520 bytes after its name, so the name field has room for 260
  // UTF-16 units. "1" is the registry value that holds the first profile's record.
  PutText(b, 12 + 520, u"1");
  return b;
}

// Returns an owned copy, so a result taken before another load still shows the old bytes
// afterwards.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Compares whole values byte for byte against layouts built by hand in this file, so a change to a
// record's layout or to a default shows up here even if reading and writing still agree with each
// other.
TEST(FirstRun, WritesExactlyTheFourDefaultValues) {
  struct Case {
    const char* what;
    StringLookup lookup;
    std::u16string profileName;
    std::u16string functionNames[9];
  };
  // The profile name is the looked-up word followed by " 1". With no lookup, or one that finds
  // nothing, the word is empty and " 1" remains; the button names are then empty too, but their
  // functions are unchanged.
  const Case cases[] = {
      {"with String.xml",
       GermanNames(),
       u"Profil 1",
       {u"Links", u"Rechts", u"Mitte", u"DPI hoch", u"DPI runter", u"Vor", u"Zur\u00fcck",
        u"Rad hoch", u"Rad runter"}},
      {"without String.xml", StringLookup{}, u" 1", {}},
      {"with an empty String.xml", TableLookup({}), u" 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f(c.lookup);
    f.settings->LoadSettings();

    EXPECT_EQ(f.registry.ValueNames(kKey),
              (std::vector<std::u16string>{u"config", u"currentprofile", u"DPIStage", u"1"}));
    auto config = f.registry.Get(kKey, u"config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->type, REG_BINARY);
    EXPECT_EQ(config->data, ExpectedDefaultConfig(c.profileName));
    auto current = f.registry.Get(kKey, u"currentprofile");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->type, REG_DWORD);
    EXPECT_EQ(current->data, Dword(0));
    auto stage = f.registry.Get(kKey, u"DPIStage");
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->type, REG_DWORD);
    EXPECT_EQ(stage->data, Dword(2));
    auto profile = f.registry.Get(kKey, u"1");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->type, REG_BINARY);
    EXPECT_EQ(profile->data, ExpectedDefaultProfile(c.functionNames));

    // The same defaults are in use at once.
    EXPECT_EQ(Bytes(f.store->configuration.bytes()), config->data);
    EXPECT_EQ(f.store->currentProfile, 0u);
    // The live profile must equal the stored record, so the first session behaves like later ones
    // that load it.
    EXPECT_EQ(StoredProfile(f.store->liveProfile()), profile->data);

    // Pins the order as well as the content: the key is created first, then the configuration, the
    // two numbers and the profile record, with no further writes.
    EXPECT_EQ(f.journal.Texts(),
              (std::vector<std::string>{
                  "reg create SOFTWARE\\Velmora\\GamingDevice\\Q63",
                  "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 config REG_BINARY 156412 bytes",
                  "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 currentprofile REG_DWORD 0",
                  "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DPIStage REG_DWORD 2",
                  "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 1 REG_BINARY 58472 bytes"}));
    EXPECT_EQ(f.registry.openHandles(), 0u);
    EXPECT_EQ(f.probed->callsUnderLock(), 0);
  }
}

TEST(FirstRun, AKeyLeftWithoutConfigIsARunCutShortAndIsFinished) {
  SettingsFixture f(GermanNames());
  platform::RegKey key;
  // Leaves the key present but without values. The loader therefore has to judge a first run by
  // the missing config value and not by whether the key exists.
  ASSERT_EQ(f.registry.CreateKey(std::u16string(kSettingsKey), kSettingsKeyAccess, &key, nullptr),
            platform::ERROR_SUCCESS);
  f.registry.CloseKey(key);
  f.settings->LoadSettings();
  EXPECT_EQ(f.registry.ValueNames(kKey),
            (std::vector<std::u16string>{u"config", u"currentprofile", u"DPIStage", u"1"}));
  auto config = f.registry.Get(kKey, u"config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->data, ExpectedDefaultConfig(u"Profil 1"));
  EXPECT_EQ(f.registry.openHandles(), 0u);
}

// A store whose `failAt`-th write (counting CreateKey, SetValue and SetValues from 1)
// fails as a full disk or a store held too long would, writing nothing; the others go
// through. `failAt` 0 fails none and counts.
class FailingWrites : public platform::Registry {
 public:
  // Keeps only a reference to the inner registry, which must outlive this object. The inner
  // registry is also where a test looks afterwards to see what was really stored.
  FailingWrites(platform::Registry& inner, int failAt) : inner_(inner), failAt_(failAt) {}
  long OpenKey(const std::u16string& k, uint32_t a, platform::RegKey* key) override {
    return inner_.OpenKey(k, a, key);
  }
  long CreateKey(const std::u16string& k, uint32_t a, platform::RegKey* key,
                 bool* created) override {
    // The failure returns before the inner registry is called, so the key is not created and the
    // output arguments are left as they were.
    if (Fails()) return platform::ERROR_GEN_FAILURE;
    return inner_.CreateKey(k, a, key, created);
  }
  long QueryValue(platform::RegKey key, const std::u16string& n, uint32_t* t,
                  std::span<uint8_t> d, uint32_t* size) override {
    return inner_.QueryValue(key, n, t, d, size);
  }
  long SetValue(platform::RegKey key, const std::u16string& n, uint32_t t,
                std::span<const uint8_t> d) override {
    if (Fails()) return platform::ERROR_GEN_FAILURE;
    return inner_.SetValue(key, n, t, d);
  }
  long CloseKey(platform::RegKey key) override { return inner_.CloseKey(key); }
  long EnumValue(platform::RegKey key, uint32_t i, std::u16string* n) override {
    return inner_.EnumValue(key, i, n);
  }
  long SetValues(platform::RegKey key, std::span<const ValueChange> c) override {
    // A whole batch counts as one write and is refused as a whole, so a caller that hands over
    // several values in one call cannot end up with some of them stored.
    if (Fails()) return platform::ERROR_GEN_FAILURE;
    return inner_.SetValues(key, c);
  }
  int writes() const { return writes_; }

 private:
  // Counts each attempt, the refused one included. With failAt_ 2 the first call passes, the
  // second fails and the third passes again. The count is already 1 at the first comparison, so 0
  // never matches.
  bool Fails() { return ++writes_ == failAt_; }
  platform::Registry& inner_;
  int failAt_;
  int writes_ = 0;
};

// The first start cut short at each of its writes in turn (a failure at the N-th write,
// for every N): the store holds no settings or all four values, never a part, and the
// next start finishes them. (A kill -9 at timed moments cannot land between two writes
// that follow each other within microseconds.)
TEST(FirstRun, AFailureAtAnyWriteLeavesNoSettingsOrAllOfThem) {
  int writes = 0;
  {
    SettingsFixture f;
    // A dry run with no failure finds out how many writes a first start makes, so the loop below
    // follows the code when that number changes.
    FailingWrites counting(f.registry, 0);
    Settings settings(counting, *f.store, {});
    settings.LoadSettings();
    writes = counting.writes();
  }
  // Keeps the loop from passing without testing much: a first start has to create the key and then
  // store something, which is at least two writes.
  ASSERT_GE(writes, 2);
  const std::vector<std::u16string> all{u"config", u"currentprofile", u"DPIStage", u"1"};
  for (int failAt = 1; failAt <= writes; ++failAt) {
    SCOPED_TRACE("the write that fails: " + std::to_string(failAt) + " of " +
                 std::to_string(writes));
    // Each round needs an empty registry of its own, or values left by the round before would turn
    // the start into an ordinary load.
    SettingsFixture f;
    {
      // The wrapper and the Settings object that refers to it end with this block, as a process
      // that stops would. Only the registry inside the fixture carries over to the next start.
      FailingWrites failing(f.registry, failAt);
      Settings settings(failing, *f.store, {});
      settings.LoadSettings();
    }
    const std::vector<std::u16string> stored = f.registry.ValueNames(kKey);
    // No values covers both a key that was never created and one created but still empty. One to
    // three values would be a partial first run.
    EXPECT_TRUE(stored.empty() || stored == all) << stored.size() << " of the 4 values";
    // The next start finishes the first.
    SettingsStore again(std::make_unique<CountingLock>());
    // Uses a fresh store and the registry without the wrapper, so whatever this start knows can
    // come only from what the failed one left stored.
    Settings next(f.registry, again, {});
    next.LoadSettings();
    EXPECT_EQ(f.registry.ValueNames(kKey), all);
  }
}

TEST(FirstRun, DefaultsNotToBeStoredAreUsedInMemoryOnly) {
  SettingsFixture f(StringLookup{});
  // Has to be set before LoadSettings, which creates and stores the defaults in a single call.
  f.settings->SetStoreDefaults(false);
  f.settings->LoadSettings();
  EXPECT_TRUE(f.registry.ValueNames(kKey).empty());
  EXPECT_EQ(Bytes(f.store->configuration.bytes()), ExpectedDefaultConfig(u" 1"));
  // Button 6 still works as Back (code 4), although nothing was stored and no names are available.
  EXPECT_EQ(f.store->liveProfile().button(6).function(), 4);
  // An empty journal rules out the creation of the key as well as the writing of values.
  EXPECT_TRUE(f.journal.Texts().empty());
}

TEST(DefaultFunctionName, NamedCodesFromTheFunctionsSectionOthersEmpty) {
  // This lookup answers every request with the section and key it was asked for. The result
  // therefore shows exactly which text was requested, and an empty result cannot come from a
  // lookup that found nothing.
  SettingsFixture f([](std::u16string_view section, std::u16string_view key) {
    return std::u16string(section) + u"/" + std::u16string(key);
  });
  const std::map<int, std::u16string> named = {
      {0, u"No_Function"}, {1, u"Left"},          {2, u"Right"},        {3, u"Middle"},
      {4, u"Back"},        {5, u"Forward"},       {48, u"DPI_Select"},  {49, u"DPI_Up"},
      {50, u"DPI_Down"},   {56, u"Scroll_Up"},    {57, u"Scroll_Down"}, {64, u"Profile_Select"},
      {65, u"Profile_Up"}, {66, u"Profile_Down"}, {80, u"Sniper"}};
  // Tries every value a function byte can hold. The counter is an int because a uint8_t would wrap
  // from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; ++code) {
    auto it = named.find(code);
    EXPECT_EQ(f.settings->DefaultFunctionName(static_cast<uint8_t>(code)),
              it == named.end() ? u"" : u"FUNCTIONS/" + it->second)
        << code;
  }

  SettingsFixture german(GermanNames());
  // Code 33 has no name, while 80 has one in the table; below, the same 80 without a lookup gives
  // an empty text and not an error.
  EXPECT_EQ(german.settings->DefaultFunctionName(33), u"");
  EXPECT_EQ(german.settings->DefaultFunctionName(80), u"Scharfsch\u00fctze");
  SettingsFixture none;
  EXPECT_EQ(none.settings->DefaultFunctionName(80), u"");
}

TEST(FillDefaultProfile, ButtonsKeepTheirNativeFunctionsWithTheirNames) {
  SettingsFixture f(GermanNames());
  ProfileRecord dirty;
  // Leaves a recorded step in each button and a program path in one, so the comparison with the
  // expected bytes fails if filling sets only some fields and keeps the rest of the old record.
  for (size_t i = 0; i < 9; ++i) dirty.button(i).setStep(5, {65, 1, 1});
  dirty.button(3).setProgramPath(u"x.exe");
  f.store->ReplaceLiveProfile(dirty);
  f.settings->FillDefaultProfile();
  const ProfileRecord& live = f.store->liveProfile();
  EXPECT_EQ(live.button(3).function(), DPI_Up);
  EXPECT_EQ(live.button(3).functionName(), u"DPI hoch");
  EXPECT_EQ(live.button(6).function(), Back);
  EXPECT_EQ(live.button(6).functionName(), u"Zur\u00fcck");
  const std::u16string names[9] = {u"Links",       u"Rechts",     u"Mitte",
                                   u"DPI hoch",    u"DPI runter", u"Vor",
                                   u"Zur\u00fcck", u"Rad hoch",   u"Rad runter"};
  EXPECT_EQ(StoredProfile(live), ExpectedDefaultProfile(names));  // every other byte zero
  EXPECT_TRUE(f.registry.ValueNames(kKey).empty());               // nothing stored
}

// Texts too long for their fields are cut inside the field; the profile keeps its
// number.
TEST(FirstRun, LongTextsAreCutToTheirFields) {
  std::u16string word(300, u'W');
  // The lambda refers to word, which is declared before the fixture and so outlives it.
  SettingsFixture f([&](std::u16string_view, std::u16string_view) { return word; });
  f.settings->LoadSettings();
  const ConfigurationRecord& c = f.store->configuration;
  // The name holds 259 units: 257 of the word and the two of " 1". The long word gives way and not
  // the number, because the number tells the profiles apart.
  EXPECT_EQ(c.entryName(0), std::u16string(257, u'W') + u" 1");
  EXPECT_EQ(c.entryValueName(0), u"1");
  for (size_t i = 0; i < 9; ++i) {
    // A function name has no suffix to keep, so 259 units of the word itself remain of the 300.
    EXPECT_EQ(f.store->liveProfile().button(i).functionName(), std::u16string(259, u'W'));
    // An empty program path shows that the long function name did not run over into that field.
    EXPECT_EQ(f.store->liveProfile().button(i).programPath(), u"");
  }
  auto stored = f.registry.Get(kKey, u"1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, StoredProfile(f.store->liveProfile()));
}

// A stored configuration with three profiles; entry i's record lives under "P<i>".
struct StoredSettings {
  ConfigurationRecord config;
  ProfileRecord profiles[3];
  StoredSettings() {
    config.setOnboardMode(1);
    config.setOsdEnabled(1);
    config.setProfileCount(1);  // says one, but entry 2 is used anyway
    // Entry 0 becomes NameA, P0 and app0.exe, entry 1 becomes NameB, P1 and app1.exe, and so on,
    // so a mixed-up entry is recognisable in every field.
    for (size_t i = 0; i < 3; ++i) {
      config.setEntry(i, ProfileEntry{u"Name" + std::u16string(1, char16_t(u'A' + i)),
                                      u"P" + std::u16string(1, char16_t(u'0' + i)),
                                      u"app" + std::u16string(1, char16_t(u'0' + i)) + u".exe",
                                      static_cast<uint32_t>(i)});
      for (size_t b = 0; b < 9; ++b) {
        ButtonRecord& r = profiles[i].button(b);
        r.setButton(static_cast<uint8_t>(b));
        // No default button is a macro, so these records cannot be mistaken for the default
        // profile.
        r.setFunction(Macro);
        r.setStep(0, {static_cast<uint8_t>(65 + i), 0, 1});
        // Differs for each profile and button: button 3 of profile 2 gets 23. Loading the wrong
        // profile or shifting the buttons cannot go unnoticed.
        r.setRepeatCount(static_cast<uint16_t>(10 * i + b));
      }
      profiles[i].setDpiLevel(0, static_cast<uint8_t>(i + 1));
    }
  }
  // Puts the values in place directly, without journal lines, so a test can expect an empty
  // journal when the load itself writes nothing. No DPIStage is stored.
  void PutInto(sim::SimRegistry& registry, uint32_t current) const {
    registry.Put(kKey, u"config", REG_BINARY, Bytes(config.bytes()));
    registry.PutDword(kKey, u"currentprofile", current);
    for (size_t i = 0; i < 3; ++i) {
      // The value name is taken from the configuration, so a test that edits an entry before
      // calling this also decides where that record is stored.
      registry.Put(kKey, config.entryValueName(i), REG_BINARY, StoredProfile(profiles[i]));
    }
  }
};

TEST(LoadSettings, TakesConfigCurrentProfileAndTheProfileItNames) {
  SettingsFixture f(GermanNames());
  StoredSettings s;
  s.PutInto(f.registry, 2);
  f.settings->LoadSettings();
  EXPECT_TRUE(std::ranges::equal(f.store->configuration.bytes(), s.config.bytes()));
  // Index 2 is used although the stored count is 1: the count does not limit which entry can be
  // current.
  EXPECT_EQ(f.store->currentProfile, 2u);
  EXPECT_EQ(f.store->liveProfile(), s.profiles[2]);
  EXPECT_TRUE(f.journal.Texts().empty());  // nothing written
  EXPECT_EQ(f.registry.openHandles(), 0u);
  EXPECT_EQ(f.probed->callsUnderLock(), 0);
}

TEST(LoadSettings, MissingProfileValueKeepsTheEarlierLiveProfile) {
  SettingsFixture f;
  StoredSettings s;
  s.PutInto(f.registry, 1);
  f.settings->LoadSettings();
  ASSERT_EQ(f.store->liveProfile(), s.profiles[1]);

  // The configuration program renames entry 1 without storing its record.
  ConfigurationRecord changed = s.config;
  // The record still exists under P1, but the configuration no longer points there. The load has
  // to look for "Renamed", find nothing and keep the buttons already in use.
  changed.setEntryValueName(1, u"Renamed");
  f.registry.Put(kKey, u"config", REG_BINARY, Bytes(changed.bytes()));
  f.settings->LoadSettings();
  EXPECT_EQ(f.store->configuration.entryValueName(1), u"Renamed");
  EXPECT_EQ(f.store->liveProfile(), s.profiles[1]);

  // A current profile whose value does not exist either.
  f.registry.PutDword(kKey, u"currentprofile", 7);
  f.settings->LoadSettings();
  // 7 lies inside the table of 100 entries, so it is kept even though that entry has no record.
  // Only an index past 99 is reset to 0.
  EXPECT_EQ(f.store->currentProfile, 7u);
  EXPECT_EQ(f.store->liveProfile(), s.profiles[1]);
  EXPECT_TRUE(f.journal.Texts().empty());
}

TEST(LoadSettings, DeletedKeyRecreatesDefaultsKeepingModeAndOtherEntries) {
  SettingsFixture f(GermanNames());
  StoredSettings s;
  s.config.setProfileCount(3);
  // Fills the last slot of the table, at bytes 154848 to 156411, so the comparison of the kept
  // entries has content at its far end too.
  s.config.setEntry(99, ProfileEntry{u"Last", u"P99", u"last.exe", 1});
  s.PutInto(f.registry, 1);
  f.settings->LoadSettings();
  // Has to be copied now, because the next load changes the configuration in place.
  const std::vector<uint8_t> before = Bytes(f.store->configuration.bytes());

  // Removes every value, the profile records included. What the store loaded earlier stays in
  // memory, and the new defaults are laid over it.
  f.registry.DeleteKey(kKey);
  f.settings->LoadSettings();

  auto stored = f.registry.Get(kKey, u"config");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->data.size(), 156412u);
  EXPECT_EQ(GetU32(stored->data, 0), 1u);  // onboardMode kept
  EXPECT_EQ(GetU32(stored->data, 4), 0u);  // osdEnabled cleared
  EXPECT_EQ(GetU32(stored->data, 8), 1u);  // one profile
  // Entries 1..99 are the ones loaded before, byte for byte.
  EXPECT_TRUE(
      std::equal(stored->data.begin() + 12 + 1564, stored->data.end(), before.begin() + 12 + 1564));
  EXPECT_EQ(f.store->configuration.entryName(0), u"Profil 1");
  EXPECT_EQ(f.store->configuration.entryValueName(0), u"1");
  // Entry 0 keeps its application and stay flag: only its name and value name are set.
  EXPECT_EQ(f.store->configuration.entryApplication(0), u"app0.exe");
  // The configuration in memory and the stored one must not drift apart, including the parts that
  // were kept.
  EXPECT_EQ(Bytes(f.store->configuration.bytes()), stored->data);
  EXPECT_EQ(f.store->currentProfile, 0u);
  EXPECT_EQ(f.registry.GetDword(kKey, u"currentprofile"), 0u);
  EXPECT_EQ(f.registry.GetDword(kKey, u"DPIStage"), 2u);
  auto profile = f.registry.Get(kKey, u"1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->data, StoredProfile(f.store->liveProfile()));
  EXPECT_EQ(f.store->liveProfile().button(6).functionName(), u"Zur\u00fcck");
  // Only the first profile's record is written again. The kept entries still name P1, P2 and P99,
  // but those records went with the key.
  EXPECT_EQ(f.registry.ValueNames(kKey),
            (std::vector<std::u16string>{u"config", u"currentprofile", u"DPIStage", u"1"}));
}

TEST(LoadSettings, KeyThatCannotBeCreatedLeavesTheDefaultsInMemoryOnly) {
  SettingsFixture f(GermanNames());
  // Makes the key refuse access, so it can be neither opened nor created. The load has to go on
  // with usable defaults and not stop at the error.
  f.registry.FailKey(kKey, platform::ERROR_ACCESS_DENIED);
  f.settings->LoadSettings();
  EXPECT_TRUE(f.journal.Texts().empty());
  EXPECT_FALSE(f.registry.KeyExists(kKey));
  EXPECT_EQ(f.registry.openHandles(), 0u);
  EXPECT_EQ(f.store->configuration.entryName(0), u"Profil 1");
  EXPECT_EQ(f.store->configuration.profileCount(), 1u);
  EXPECT_EQ(f.store->liveProfile().button(0).functionName(), u"Links");
  EXPECT_EQ(f.store->liveProfile().dpiLevel(3), 4);
}

// A current profile outside the table names no entry: no profile value is read,
// nothing outside the table is addressed, and the first profile is used and stored.
TEST(LoadSettings, CurrentProfileOutsideTheTableIsRepairedToTheFirst) {
  // 100 is the first index past the table. The two large values are the greatest signed number and
  // the one that reads as -1 when signed, which a signed comparison with the upper limit would let
  // through.
  for (uint32_t current : {100u, 101u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(current);
    SettingsFixture f;
    StoredSettings s;
    s.PutInto(f.registry, 1);
    f.registry.PutDword(kKey, u"currentprofile", current);
    // Values an unchecked reader might land on: the empty name.
    f.registry.Put(kKey, u"", REG_BINARY, StoredProfile(s.profiles[2]));
    f.settings->LoadSettings();
    EXPECT_EQ(f.store->currentProfile, 0u);
    EXPECT_EQ(f.store->liveProfile(), s.profiles[0]);
    EXPECT_EQ(f.registry.GetDword(kKey, u"currentprofile"), 0u);
    // The repair is reported once, although it changes both the number in memory and the stored
    // value.
    ASSERT_EQ(f.log.lines.size(), 1u);
    EXPECT_EQ(f.log.lines[0], "warning: the settings value \"currentprofile\" is " +
                                  std::to_string(current) +
                                  " (at most 99): the first profile is used and stored in its "
                                  "place");
  }
}

// Damaged values under the settings key: each is named in the log, its default is used
// (so that the buttons keep working) and stored back over it; nothing is read past a
// copy, whatever the value's length.
TEST(LoadSettings, DamagedValuesAreNamedReplacedByDefaultsAndStoredBack) {
  struct Case {
    const char* what;
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* logged;  // the start of the one warning
  };
  const std::vector<uint8_t> text5 = {'5', 0, 0, 0};  // "5" as REG_SZ
  // Covers wrong lengths, wrong types and bad content. The 0xFF record has the right type and
  // size, so only its button number, 255, gives it away. The number stored as config has 4 bytes,
  // which would pass as a short record if the type were not checked.
  const Case cases[] = {
      {"config empty", u"config", REG_BINARY, {}, "the settings value \"config\" is empty"},
      {"config long", u"config", REG_BINARY, std::vector<uint8_t>(156413, 0xEE),
       "the settings value \"config\" holds 156413 bytes instead of 156412"},
      {"config as a number",
       u"config",
       REG_DWORD,
       {1, 0, 0, 0},
       "the settings value \"config\" is of type 4 instead of REG_BINARY"},
      {"currentprofile as text", u"currentprofile", 1, text5,
       "the settings value \"currentprofile\" is of type 1 instead of REG_DWORD"},
      {"currentprofile long", u"currentprofile", REG_DWORD, std::vector<uint8_t>(8, 0),
       "the settings value \"currentprofile\" holds 8 bytes instead of 4"},
      {"profile as a number",
       u"P1",
       REG_DWORD,
       {1, 0, 0, 0},
       "the profile record \"P1\" of profile 2 is of type 4 instead of REG_BINARY"},
      {"profile all 0xFF", u"P1", REG_BINARY, std::vector<uint8_t>(58472, 0xFF),
       "the profile record \"P1\" of profile 2 has a button record numbered 255 (0 to 8)"},
      {"profile long", u"P1", REG_BINARY, std::vector<uint8_t>(70000, 0xEE),
       "the profile record \"P1\" of profile 2 holds 70000 bytes instead of 58472"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f(GermanNames());
    StoredSettings s;
    s.PutInto(f.registry, 1);
    // Replaces one value in an otherwise good set, so the checks below also show that the damage
    // does not spread to the others.
    f.registry.Put(kKey, c.name, c.type, c.data);
    f.settings->LoadSettings();

    // An assertion that stops the test, because the next line reads the first entry. Only that
    // entry is compared: a damaged config leads on to a profile record that is missing as well.
    ASSERT_FALSE(f.log.lines.empty());
    EXPECT_TRUE(f.log.lines[0].starts_with("warning: " + std::string(c.logged))) << f.log.lines[0];
    // Builds the expected record in a separate fixture with the same names, so the store under
    // test is not touched.
    const std::vector<uint8_t> defaultProfile = [] {
      SettingsFixture d(GermanNames());
      d.settings->FillDefaultProfile();
      return StoredProfile(d.store->liveProfile());
    }();
    if (c.name == u"config") {
      // The default configuration: one profile, "1", which does not exist yet: its
      // default buttons are used in memory, and the first profile is current.
      EXPECT_EQ(f.registry.Get(kKey, u"config")->data, ExpectedDefaultConfig(u"Profil 1"));
      // The stored number was 1, a valid index, but the configuration that replaced the damaged
      // one has just one profile.
      EXPECT_EQ(f.store->currentProfile, 0u);
      EXPECT_EQ(f.registry.GetDword(kKey, u"currentprofile"), 0u);
      EXPECT_EQ(StoredProfile(f.store->liveProfile()), defaultProfile);
      EXPECT_FALSE(f.registry.Get(kKey, u"1"));
    } else if (c.name == u"currentprofile") {
      EXPECT_EQ(f.store->currentProfile, 0u);
      EXPECT_EQ(f.registry.GetDword(kKey, u"currentprofile"), 0u);
      EXPECT_EQ(f.registry.Get(kKey, u"currentprofile")->type, REG_DWORD);
      // Only the number was damaged, so the first profile's own stored buttons are used and not
      // the defaults.
      EXPECT_EQ(f.store->liveProfile(), s.profiles[0]);
    } else {
      // The profile stays selected and its entry still names P1. Just the record is replaced, both
      // in memory and in the registry.
      EXPECT_EQ(f.store->currentProfile, 1u);
      EXPECT_EQ(StoredProfile(f.store->liveProfile()), defaultProfile);
      EXPECT_EQ(f.registry.Get(kKey, u"P1")->data, defaultProfile);
      EXPECT_EQ(f.registry.Get(kKey, u"P1")->type, REG_BINARY);
    }
    EXPECT_EQ(f.registry.openHandles(), 0u);

    // Repaired, the next load finds nothing to say.
    f.log.lines.clear();
    // A second load tells whether the repair really reached the registry: a damaged value left
    // there would be reported again.
    f.settings->LoadSettings();
    if (c.name == u"config") {
      EXPECT_EQ(f.log.lines.size(), 1u);  // profile "1" is still missing
    } else {
      EXPECT_TRUE(f.log.lines.empty());
    }
  }
}

// Records shorter than their size are taken as they always were: their bytes over
// the start of the copy, the rest kept. They are named in the log, not rewritten.
TEST(LoadSettings, ShortRecordsFillTheStartOfTheirCopiesAndAreNamed) {
  SettingsFixture f;
  StoredSettings s;
  s.PutInto(f.registry, 1);
  f.settings->LoadSettings();
  // These copies are the base for the expected result, since a short value leaves the rest of the
  // earlier load in place.
  const std::vector<uint8_t> config = Bytes(f.store->configuration.bytes());
  const std::vector<uint8_t> profile = StoredProfile(f.store->liveProfile());

  // Button numbers, so that the bytes make a usable record.
  f.registry.Put(kKey, u"config", REG_BINARY, std::vector<uint8_t>(5, 0x05));
  // 6500 bytes cover all of button 0 (6496) and the first four bytes of button 1. Both button
  // numbers read 5, which is within 0 to 8, so the record passes as usable.
  f.registry.Put(kKey, u"P1", REG_BINARY, std::vector<uint8_t>(6500, 0x05));
  f.settings->LoadSettings();
  std::vector<uint8_t> wantConfig = config;
  // The five bytes fill the onboard mode and the first byte of the OSD flag. The entries start at
  // byte 12, so entry 1 still names P1 and the short profile is found.
  std::fill_n(wantConfig.begin(), 5, 0x05);
  std::vector<uint8_t> wantProfile = profile;
  std::fill_n(wantProfile.begin(), 6500, 0x05);
  EXPECT_EQ(Bytes(f.store->configuration.bytes()), wantConfig);
  EXPECT_EQ(StoredProfile(f.store->liveProfile()), wantProfile);
  EXPECT_EQ(f.log.lines,
            (std::vector<std::string>{
                "warning: the settings value \"config\" holds 5 bytes instead of 156412: only "
                "its first bytes are taken",
                "warning: the profile record \"P1\" of profile 2 holds 6500 bytes instead of "
                "58472: only its first bytes are taken"}));
  // The short values stay short in the registry, so the same two warnings would appear again at
  // the next load.
  EXPECT_EQ(f.registry.Get(kKey, u"P1")->data, std::vector<uint8_t>(6500, 0x05));
  EXPECT_EQ(f.registry.Get(kKey, u"config")->data, std::vector<uint8_t>(5, 0x05));

  // A short record whose bytes name a button beyond 8 is damaged all the same.
  f.log.lines.clear();
  f.registry.Put(kKey, u"P1", REG_BINARY, std::vector<uint8_t>(6500, 0xEE));
  f.settings->LoadSettings();
  EXPECT_EQ(f.store->liveProfile().button(0).function(), nativeFunction[0]);
  // 0xEE is 238 and no valid button number, so here the default record is stored at its full size.
  // A short record with usable numbers is left as it is.
  EXPECT_EQ(f.registry.Get(kKey, u"P1")->data.size(), 58472u);
}

// Without the string file the repairs are used but not stored: nothing nameless is
// kept for good. A missing current profile record is never written.
TEST(LoadSettings, RepairsWithoutNamesAndMissingRecordsAreNotStored) {
  {
    SettingsFixture f;
    f.settings->SetStoreDefaults(false);
    StoredSettings s;
    s.PutInto(f.registry, 1);
    f.registry.Put(kKey, u"P1", REG_BINARY, std::vector<uint8_t>(58472, 0xFF));
    f.settings->LoadSettings();
    EXPECT_EQ(f.store->liveProfile().button(0).function(), nativeFunction[0]);
    // The damaged bytes stay in place, so a later load with storing switched on can still find and
    // repair them.
    EXPECT_EQ(f.registry.Get(kKey, u"P1")->data, std::vector<uint8_t>(58472, 0xFF));
    EXPECT_TRUE(f.journal.Texts().empty());
  }
  {
    // The first load finds the current profile's record missing: the default
    // buttons, in memory only.
    SettingsFixture f;
    StoredSettings s;
    s.PutInto(f.registry, 1);
    ConfigurationRecord renamed = s.config;
    // The record itself stays under P1. Only the name in the configuration changes, so the lookup
    // fails although the data exists.
    renamed.setEntryValueName(1, u"Gone");
    f.registry.Put(kKey, u"config", REG_BINARY, Bytes(renamed.bytes()));
    f.settings->LoadSettings();
    // There are no earlier buttons to keep on a first load, so the defaults are used. After a
    // successful load the same gap leaves the live profile alone.
    EXPECT_EQ(f.store->liveProfile().button(3).function(), nativeFunction[3]);
    // Storing defaults was not switched off in this block, so the empty journal shows that a
    // missing record is not written even when repairs may be stored.
    EXPECT_TRUE(f.journal.Texts().empty());
    // Entry index 1 is reported as profile 2: the log counts from one, while currentprofile counts
    // from zero.
    EXPECT_EQ(f.log.lines,
              std::vector<std::string>{"warning: the profile record \"Gone\" of profile 2 is "
                                       "missing: the default buttons are used"});
  }
}

// Function codes outside the table are loaded and kept as they are.
TEST(LoadSettings, UnknownFunctionCodesAreKept) {
  SettingsFixture f;
  StoredSettings s;
  // 6, 99 and 255 are codes for which DefaultFunctionName has no text. They must not be treated as
  // damage, unlike a button number out of range.
  s.profiles[0].button(0).setFunction(6);
  s.profiles[0].button(4).setFunction(99);
  s.profiles[0].button(8).setFunction(255);
  s.profiles[0].button(2).setRepeatMode(9);
  s.PutInto(f.registry, 0);
  f.settings->LoadSettings();
  EXPECT_EQ(f.store->liveProfile().button(0).function(), 6);
  EXPECT_EQ(f.store->liveProfile().button(4).function(), 99);
  EXPECT_EQ(f.store->liveProfile().button(8).function(), 255);
  EXPECT_EQ(f.store->liveProfile().button(2).repeatMode(), 9);
  // The unknown code also has to survive in the copy of a single button, not just in the whole
  // record.
  EXPECT_EQ(f.store->CopyLiveButton(4)->function(), 99);
  // Comparing the whole record also shows that no neighbouring field was adjusted because of the
  // unknown values.
  EXPECT_EQ(f.store->liveProfile(), s.profiles[0]);
}

}  // namespace
}  // namespace q63::settings
