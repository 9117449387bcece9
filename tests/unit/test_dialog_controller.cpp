// The dialog's decisions, as every shell takes them: a view and a settings
// store that record what the controller asks, and a real logger against the
// scripted server.
#include <map>
#include <string>
#include <vector>

#include "dialog/dialog_controller.h"
#include "tests/support/logger_fixture.h"

namespace {

class MemoryProfile final : public SettingsProfile {
 public:
  int32_t GetProfileInt(const char* section, const char* entry,
                        int32_t defaultValue) const override {
    const auto found = values.find(std::string(section) + "/" + entry);
    return found == values.end() ? defaultValue : found->second;
  }
  bool WriteProfileInt(const char* section, const char* entry, int32_t value) override {
    writes.push_back(std::string(section) + "/" + entry + "=" + std::to_string(value));
    values[std::string(section) + "/" + entry] = value;
    return true;
  }

  std::map<std::string, int32_t> values;
  std::vector<std::string> writes;
};

class RecordingView final : public DialogView {
 public:
  void ShowPeriods(int selected) override { periodShown = selected; }
  void ShowThresholds(int selected) override {
    thresholdShown = selected;
    threshold = selected;
  }
  void SetStepCheck(bool on) override { checked = on; }
  void EnableThresholds(bool on) override { thresholdsEnabled = on; }
  int SelectedThreshold() const override { return threshold; }
  bool StepChecked() const override { return checked; }
  void ShowInitError(const std::string& text) override { errors.push_back(text); }

  int periodShown = -1;
  int thresholdShown = -1;
  int threshold = -1;
  bool checked = false;
  bool thresholdsEnabled = true;
  std::vector<std::string> errors;
};

class DialogControllerTest : public LoggerTest {
 protected:
  // Runs the initialisation with the store holding `stored`.
  void Init(std::map<std::string, int32_t> stored) {
    profile.values = std::move(stored);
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

TEST_F(DialogControllerTest, StoredValuesSelectTheLargestEntryNotAboveThem) {
  struct SelectCase {
    std::map<std::string, int32_t> stored;
    int period;         // index shown
    uint32_t periodMs;  // the logger's period
    int threshold;      // index shown
  };
  const SelectCase cases[] = {
      {{}, 5, 60000, 4},
      {{{"Main/PeriodSec", 0}, {"Main/StepMS", 0}}, 0, 1000, 0},
      {{{"Main/PeriodSec", -5}, {"Main/StepMS", -1}}, 0, 1000, 0},
      {{{"Main/PeriodSec", 2}, {"Main/StepMS", 4}}, 0, 1000, 2},
      {{{"Main/PeriodSec", 7}, {"Main/StepMS", 15}}, 2, 5000, 4},
      {{{"Main/PeriodSec", 45}, {"Main/StepMS", 1000}}, 4, 30000, 6},
      {{{"Main/PeriodSec", 600}, {"Main/StepMS", 40}}, 5, 60000, 6},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.period);
    Init(c.stored);
    EXPECT_EQ(view.periodShown, c.period);
    EXPECT_EQ(logger->PeriodMs(), c.periodMs);
    EXPECT_EQ(view.thresholdShown, c.threshold);
    EXPECT_FALSE(view.checked);
    // Nothing is stored at a start with the box clear.
    EXPECT_TRUE(profile.writes.empty());
    controller->Stop();
    std::remove("times.csv");
  }
}

TEST_F(DialogControllerTest, AStoredCheckArmsEveryDeviceAndStoresBothValues) {
  server->AddFrameSource(u"Cam A");
  server->AddFrameSource(u"Cam B");
  Init({{"Main/CheckStep", 7}, {"Main/StepMS", 15}});
  EXPECT_TRUE(view.checked);
  EXPECT_FALSE(view.thresholdsEnabled);
  EXPECT_EQ(Thresholds(), (std::vector<int32_t>{10, 10}));
  EXPECT_EQ(profile.writes, (std::vector<std::string>{"Main/StepMS=10", "Main/CheckStep=1"}));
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
  EXPECT_EQ(profile.writes, (std::vector<std::string>{"Main/StepMS=20", "Main/CheckStep=1"}));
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
