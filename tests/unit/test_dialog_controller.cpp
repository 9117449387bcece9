// The dialog's decisions, as every shell takes them: a view and a settings
// store that record what the controller asks, and a real logger against the
// scripted server.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialog/dialog_controller.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/recording_view.h"

namespace {

// Entries in `unreadable` stand for values of the wrong kind: the default,
// and a note.
class MemoryProfile final : public SettingsProfile {
 public:
  int32_t GetProfileInt(const char* section, const char* entry,
                        int32_t defaultValue) const override {
    const std::string key = std::string(section) + "/" + entry;
    if (unreadable.count(key) > 0) {
      Note(key + " is unreadable; " + std::to_string(defaultValue) + " is used");
      return defaultValue;
    }
    const auto found = values.find(key);
    return found == values.end() ? defaultValue : found->second;
  }
  bool WriteProfileInt(const char* section, const char* entry, int32_t value) override {
    writes.push_back(std::string(section) + "/" + entry + "=" + std::to_string(value));
    values[std::string(section) + "/" + entry] = value;
    return true;
  }

  std::map<std::string, int32_t> values;
  std::set<std::string> unreadable;
  std::vector<std::string> writes;
};

class DialogControllerTest : public LoggerTest {
 protected:
  // Runs the initialisation with the store holding `stored`.
  void Init(std::map<std::string, int32_t> stored) {
    profile.values = std::move(stored);
    view.notes.clear();
    logger = std::make_unique<LoggerState>(window, clock);
    controller = std::make_unique<DialogController>(view, profile, *logger);
    controller->InitDialog();
  }
  std::vector<int32_t> Thresholds() const {
    std::vector<int32_t> thresholds;
    for (const Device& device : logger->Devices())
      thresholds.push_back(device.capture.ThresholdMs());
    return thresholds;
  }

  MemoryProfile profile;
  RecordingView view;
  std::unique_ptr<DialogController> controller;
};

// A stored value that is no entry of its list selects the largest entry
// not above it, and is said once with the entry used; nothing is stored.
TEST_F(DialogControllerTest, StoredValuesSelectTheLargestEntryNotAboveThemAndSaySo) {
  struct SelectCase {
    std::map<std::string, int32_t> stored;
    int period;         // index shown
    uint32_t periodMs;  // the logger's period
    int threshold;      // index shown
    std::vector<std::string> notes;
  };
  const std::string periods = " is not 1, 3, 5, 10, 30 or 60 seconds; ";
  const std::string thresholds = " is not 1, 2, 3, 5, 10, 20 or 40 ms; ";
  // clang-format off
  const SelectCase cases[] = {
      {{}, 5, 60000, 4, {}},
      {{{"Main/PeriodSec", 10}, {"Main/StepMS", 1}}, 3, 10000, 0, {}},
      {{{"Main/PeriodSec", 0}, {"Main/StepMS", 0}},
       0, 1000, 0,
       {"Setting Main/PeriodSec=0" + periods + "1 is used",
        "Setting Main/StepMS=0" + thresholds + "1 is used"}},
      {{{"Main/PeriodSec", -1}, {"Main/StepMS", -1}},
       0, 1000, 0,
       {"Setting Main/PeriodSec=-1" + periods + "1 is used",
        "Setting Main/StepMS=-1" + thresholds + "1 is used"}},
      {{{"Main/PeriodSec", 2}, {"Main/StepMS", 4}},
       0, 1000, 2,
       {"Setting Main/PeriodSec=2" + periods + "1 is used",
        "Setting Main/StepMS=4" + thresholds + "3 is used"}},
      {{{"Main/PeriodSec", 7}, {"Main/StepMS", 15}},
       2, 5000, 4,
       {"Setting Main/PeriodSec=7" + periods + "5 is used",
        "Setting Main/StepMS=15" + thresholds + "10 is used"}},
      {{{"Main/PeriodSec", 45}, {"Main/StepMS", 41}},
       4, 30000, 6,
       {"Setting Main/PeriodSec=45" + periods + "30 is used",
        "Setting Main/StepMS=41" + thresholds + "40 is used"}},
      {{{"Main/PeriodSec", 600}, {"Main/StepMS", 40}, {"Main/CheckStep", 0}},
       5, 60000, 6,
       {"Setting Main/PeriodSec=600" + periods + "60 is used"}},
  };
  // clang-format on
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.period);
    Init(c.stored);
    EXPECT_EQ(view.periodShown, c.period);
    EXPECT_EQ(logger->PeriodMs(), c.periodMs);
    EXPECT_EQ(view.thresholdShown, c.threshold);
    EXPECT_FALSE(view.checked);
    EXPECT_EQ(view.notes, c.notes);
    // Nothing is stored at a start with the box clear.
    EXPECT_TRUE(profile.writes.empty());
    controller->Stop();
    std::remove("times.csv");
  }
}

// What the store could not read is said as the store says it, once.
TEST_F(DialogControllerTest, WhatTheStoreCouldNotReadIsSaidOnce) {
  profile.unreadable = {"Main/PeriodSec", "Main/CheckStep"};
  Init({{"Main/StepMS", 20}});
  EXPECT_EQ(view.notes, (std::vector<std::string>{"Main/PeriodSec is unreadable; 60 is used",
                                                  "Main/CheckStep is unreadable; 0 is used"}));
  EXPECT_EQ(logger->PeriodMs(), 60000u);
  EXPECT_EQ(view.thresholdShown, 5);
  EXPECT_FALSE(view.checked);
  controller->Stop();
}

// The stored values stay as they are: only the user's choices are stored.
TEST_F(DialogControllerTest, AStoredCheckArmsEveryDeviceAndStoresNothing) {
  server->AddFrameSource(u"Cam A");
  server->AddFrameSource(u"Cam B");
  Init({{"Main/CheckStep", 7}, {"Main/StepMS", 15}});
  EXPECT_TRUE(view.checked);
  EXPECT_FALSE(view.thresholdsEnabled);
  EXPECT_EQ(Thresholds(), (std::vector<int32_t>{10, 10}));
  EXPECT_EQ(view.notes, (std::vector<std::string>{
                            "Setting Main/StepMS=15 is not 1, 2, 3, 5, 10, 20 or 40 ms; 10 is used",
                            "Setting Main/CheckStep=7 is not 0 or 1; step checking is on"}));
  EXPECT_TRUE(profile.writes.empty());
  controller->Stop();
}

TEST_F(DialogControllerTest, ClickingTheBoxStoresAndRearmsAndAThresholdAloneIsNotStored) {
  server->AddFrameSource(u"Cam A");
  Init({});
  view.threshold = 1;  // chosen while the box is clear: stored nowhere yet
  EXPECT_TRUE(profile.writes.empty());
  view.checked = true;
  controller->ApplyStepCheck();
  EXPECT_EQ(Thresholds(), (std::vector<int32_t>{2}));
  EXPECT_FALSE(view.thresholdsEnabled);
  view.checked = false;
  controller->ApplyStepCheck();
  EXPECT_EQ(Thresholds(), (std::vector<int32_t>{0}));
  EXPECT_TRUE(view.thresholdsEnabled);
  EXPECT_EQ(profile.writes, (std::vector<std::string>{"Main/StepMS=2", "Main/CheckStep=1",
                                                      "Main/StepMS=2", "Main/CheckStep=0"}));
  controller->Stop();
}

TEST_F(DialogControllerTest, ChoosingAPeriodAppliesAndStoresIt) {
  Init({});
  controller->PeriodChosen(1);
  EXPECT_EQ(logger->PeriodMs(), 3000u);
  controller->PeriodChosen(99);  // no such entry: nothing changes
  EXPECT_EQ(logger->PeriodMs(), 3000u);
  EXPECT_EQ(profile.writes, (std::vector<std::string>{"Main/PeriodSec=3"}));
  controller->Stop();
}

TEST_F(DialogControllerTest, AFailedStartShowsTheErrorAndTheRestStillRuns) {
  server->AddFrameSource(u"Cam A");
  OutputFile held;
  ASSERT_EQ(held.Open("times.csv"), 0);
  Init({{"Main/CheckStep", 1}, {"Main/StepMS", 20}});
  EXPECT_TRUE(controller->InitFailed());
  EXPECT_EQ(view.errors,
            (std::vector<std::string>{"Can't open output CSV-file : " +
                                      HeldByThisProgramText("test_dialog_controller")}));
  EXPECT_EQ(view.thresholdShown, 5);
  EXPECT_TRUE(view.checked);
  EXPECT_TRUE(profile.writes.empty());
  EXPECT_FALSE(FileExists("Time20ms_Cam_A.csv"));
  controller->Stop();
}

TEST_F(DialogControllerTest, StopStopsTheLoggerOnce) {
  server->AddFrameSource(u"Cam A");
  Init({});
  EXPECT_TRUE(window.timerRunning);
  controller->Stop();
  EXPECT_FALSE(window.timerRunning);
  window.timerRunning = true;  // a second stop must not reach the logger
  controller->Stop();
  EXPECT_TRUE(window.timerRunning);
  EXPECT_EQ(server->LiveReferences(), 0);
}

TEST(DialogTexts, ListEntriesAndCaptions) {
  EXPECT_EQ(PeriodEntryText(1), "Save every 1 seconds");
  EXPECT_EQ(PeriodEntryText(60), "Save every 60 seconds");
  EXPECT_EQ(ThresholdEntryText(5), "5 ms");
  EXPECT_STREQ(kInitErrorCaption, "Tiklor Init");
  EXPECT_STREQ(kAboutMenuText, "&About Tiklo...");
}

}  // namespace
