/*
 * Checks the logging dialog in two ways: inside this process, against a fake clock and a fake
 * device server, and as the real program, started as a child and stopped by signals. The
 * in-process tests write a settings file, create and initialise the dialog, hand it events
 * directly, and then read back its controls, the logger's state and the files in the working
 * folder. The program tests see only the child's output, files and exit status, so they poll those
 * until a condition holds before they send a signal. Order counts in both: settings and devices
 * must exist before the start, and the journal's stop event is read after the dialog or the child
 * has ended.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <nlohmann/json.hpp>

#include "app/wx/settings_store.h"
#include "app/wx/tiklo_dlg.h"
#include "platform/com_runtime.h"
#include "platform/output_file.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_server.h"
#include "tests/support/http_get.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"

namespace {

struct MessageBoxCall {
  std::string text;
  std::string caption;
  // The wx style flags, compared whole, so an extra button or icon would fail the test.
  long style;
};

// The dialog with its message box recorded instead of shown.
class TestDlg final : public CTikloDlg {
 public:
  using CTikloDlg::CTikloDlg;
  // In the order of the calls; tests of a quiet start expect it empty.
  std::vector<MessageBoxCall> boxes;

 protected:
  // Returns at once, so a set-up error does not wait for a user and ShowModal can run to its end
  // within a test.
  void ShowMessageBox(const wxString& text, const wxString& caption, long style) override {
    boxes.push_back({text.ToStdString(), caption.ToStdString(), style});
  }
};

// Each test runs in a fresh folder holding the working directory and the
// settings folder, with COM joined and a fake device server registered.
class DialogTest : public ::testing::Test {
 protected:
  // The environment is set before any settings store is opened, so no test reads or writes the
  // user's own settings. The config folder is not made here: tests that begin with no settings
  // file rely on that.
  DialogTest() {
    setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/config-dirs").c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    server = std::make_unique<FakeServer>();
  }
  // The members would be destroyed only after this body, that is after CoUninitialize. The resets
  // bring the dialog down first, then the server it uses, while COM is still joined.
  ~DialogTest() override {
    dialog.reset();
    server.reset();
    CoUninitialize();
  }

  // The store is named after the executable: this one is test_dialog.
  std::string SettingsPath() const { return dir.path() + "/config/test_dialog.conf"; }
  // Replaces the whole file. The ASSERT leaves only this function, so a test whose file could not
  // be opened goes on after recording the failure.
  void StoreSettings(const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/config");
    FILE* file = std::fopen(SettingsPath().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  // The spaces matter to the tests: "Cam A" becomes Cam_A in file names such as Stat_Cam_A.csv.
  // The order added is the order in which tests expect the devices.
  void AddTwoCameras() {
    server->AddFrameSource(u"Cam A");
    server->AddFrameSource(u"Cam B");
  }

  // Creates the dialog and runs its initialisation without showing it.
  void Create() { dialog = std::make_unique<TestDlg>(OpenSettingsStore(), clock); }
  // Initialises without a modal loop, so no timer tick comes unless a test sends one. A second
  // call would build the new dialog before the old one is destroyed, which is why loops reset the
  // dialog at the end of each pass.
  void Start() {
    Create();
    dialog->InitDialog();
  }

  wxChoice* PeriodList() const { return Control<wxChoice>(IDC_PERIOD); }
  wxCheckBox* StepCheck() const { return Control<wxCheckBox>(IDC_STEP_CHECK); }
  wxChoice* ThresholdList() const { return Control<wxChoice>(IDC_THRESHOLD); }
  wxStaticText* Status() const { return Control<wxStaticText>(IDC_STATUS); }
  // A missing control or one of another class is recorded as a failure and gives null. The tests
  // use the result unchecked, so the id must belong to a control of class T.
  template <typename T>
  T* Control(int id) const {
    T* control = dynamic_cast<T*>(dialog->FindWindow(id));
    EXPECT_NE(control, nullptr) << "control " << id;
    return control;
  }

  // The dialog's handler runs inside this call, so its effects on files and controls can be
  // checked as soon as it returns. Changing a selection from code sends no event in wx, so tests
  // first set the control and then call this.
  void Send(wxEventType type, int id) {
    wxCommandEvent event(type, id);
    event.SetEventObject(dialog->FindWindow(id));
    dialog->ProcessWindowEvent(event);
  }
  // SetValue sends no event, so the box is switched first and the event follows, the order a real
  // click has: the handler finds the new state.
  void ClickStepCheck() {
    StepCheck()->SetValue(!StepCheck()->GetValue());
    Send(wxEVT_CHECKBOX, IDC_STEP_CHECK);
  }
  // One entry per device, in the logger's order. The tests expect 0 for a device whose step check
  // is off, whatever the threshold list shows.
  std::vector<int32_t> CaptureThresholds() const {
    std::vector<int32_t> thresholds;
    for (const Device& device : dialog->Logger().Devices())
      thresholds.push_back(device.capture.ThresholdMs());
    return thresholds;
  }

  ScopedTempDir dir;
  // The dialog works on this very object: a test that advances its fields moves the dialog's time.
  // It must therefore outlive the dialog.
  FakeClock clock;
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<TestDlg> dialog;
};

// Only Create runs, so this sees the state before initialisation: both lists empty and the status
// still "...". Sizes and positions are given in dialog units and converted, which keeps the checks
// independent of the font. The height must match exactly, while the width may exceed 257 units.
TEST_F(DialogTest, IsLaidOutFromTheTemplate) {
  Create();
  EXPECT_EQ(dialog->GetTitle(), "Tiklo");
  EXPECT_EQ(dialog->GetId(), IDD_TIKLO_DIALOG);
  EXPECT_TRUE(dialog->HasFlag(wxRESIZE_BORDER));
  EXPECT_TRUE(dialog->HasFlag(wxMINIMIZE_BOX));
  EXPECT_FALSE(dialog->HasFlag(wxMAXIMIZE_BOX));
  EXPECT_EQ(dialog->GetClientSize().y, dialog->ConvertDialogToPixels(wxSize(257, 113)).y);
  EXPECT_GE(dialog->GetClientSize().x, dialog->ConvertDialogToPixels(wxSize(257, 113)).x);
  EXPECT_EQ(PeriodList()->GetPosition(), dialog->ConvertDialogToPixels(wxPoint(7, 7)));
  EXPECT_EQ(StepCheck()->GetPosition(), dialog->ConvertDialogToPixels(wxPoint(133, 8)));
  EXPECT_EQ(ThresholdList()->GetPosition(), dialog->ConvertDialogToPixels(wxPoint(217, 7)));
  EXPECT_EQ(StepCheck()->GetLabel(), "Write time step over");
  EXPECT_EQ(Status()->GetLabel(), "...");
  EXPECT_EQ(PeriodList()->GetCount(), 0u);
  EXPECT_EQ(ThresholdList()->GetCount(), 0u);
}

// The selection numbers in the other tests rest on this order. Period indexes 0 to 5 are 1, 3, 5,
// 10, 30 and 60 seconds; threshold indexes 0 to 6 are 1, 2, 3, 5, 10, 20 and 40 ms.
TEST_F(DialogTest, FillsTheListsInTableOrder) {
  Start();
  const std::vector<std::string> periods = {"Save every 1 seconds",  "Save every 3 seconds",
                                            "Save every 5 seconds",  "Save every 10 seconds",
                                            "Save every 30 seconds", "Save every 60 seconds"};
  // A fatal check, so that the loop asks for no entry beyond the end of a shorter list.
  ASSERT_EQ(PeriodList()->GetCount(), periods.size());
  for (size_t i = 0; i < periods.size(); ++i)
    EXPECT_EQ(PeriodList()->GetString(i).ToStdString(), periods[i]);
  const std::vector<std::string> thresholds = {"1 ms",  "2 ms",  "3 ms", "5 ms",
                                               "10 ms", "20 ms", "40 ms"};
  ASSERT_EQ(ThresholdList()->GetCount(), thresholds.size());
  for (size_t i = 0; i < thresholds.size(); ++i)
    EXPECT_EQ(ThresholdList()->GetString(i).ToStdString(), thresholds[i]);
}

// Period index 5 is 60 s, hence 60000 ms, and threshold index 4 is 10 ms. The devices still have
// threshold 0, since the box is clear and the list shows only what would be used.
TEST_F(DialogTest, StartsFromTheDefaultsAndWritesNothing) {
  AddTwoCameras();
  Start();
  EXPECT_EQ(PeriodList()->GetSelection(), 5);
  EXPECT_EQ(dialog->Logger().PeriodMs(), 60000u);
  EXPECT_EQ(ThresholdList()->GetSelection(), 4);
  EXPECT_FALSE(StepCheck()->GetValue());
  EXPECT_TRUE(ThresholdList()->IsEnabled());
  EXPECT_EQ(CaptureThresholds(), (std::vector<int32_t>{0, 0}));
  EXPECT_FALSE(FileExists(SettingsPath()));
  EXPECT_TRUE(dialog->boxes.empty());
}

// The indexes count from 0 in the lists' order; periodMs is what the logger must end up with, so a
// list and a logger that disagree are noticed.
struct StoredCase {
  std::string stored;  // the settings file
  int periodIndex;
  uint32_t periodMs;
  int thresholdIndex;
};

// What cannot be read is said once, on the debug output and above the
// status, with the default used; a FIFO or a folder in place of the file is
// never opened (a FIFO would block), nor is a file over 64 KiB read.
TEST_F(DialogTest, UnreadableSettingsAreSaidOnceAndTheDefaultsUsed) {
  // The "{}" in each message stands for the settings path, which is known only once the fixture
  // has its folder. The value beyond 32 bits is 2^32 + 5: cut to 32 bits it would be 5 and select
  // index 3, while the test wants the default of 10 ms, index 4.
  const struct {
    const char* label;
    void (*store)(const std::string& path);
    std::string said;  // after "Settings file '<path>'" or "Can't read settings file '<path>'"
    uint32_t periodMs;
    int thresholdIndex;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "Can't read settings file '{}': it is no regular file; the defaults are used", 60000, 4},
      {"folder", [](const std::string& path) { std::filesystem::create_directories(path); },
       "Can't read settings file '{}': it is a folder; the defaults are used", 60000, 4},
      {"100 MB",
       [](const std::string& path) {
         // The text at the front is valid, so a reader that took just the beginning of the file
         // would set 5000 ms instead of the expected 60000.
         std::ofstream(path) << "[Main]\nPeriodSec=5\n";
         // 100 << 20 is 104857600 bytes; the file is lengthened with zeros rather than written
         // out.
         std::filesystem::resize_file(path, 100 << 20);
       },
       "Can't read settings file '{}': it is larger than 64 KiB; the defaults are used", 60000, 4},
      {"64 KiB and a byte",
       [](const std::string& path) {
         // The two lines take 7 + 12 = 19 bytes and the "#" one more, so 65536 - 19 fillers give
         // 65537 bytes, one over the limit.
         std::ofstream(path) << "[Main]\nPeriodSec=5\n#" << std::string(64 * 1024 - 19, 'x');
       },
       "Can't read settings file '{}': it is larger than 64 KiB; the defaults are used", 60000, 4},
      {"garbage",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary)
             << ("\x7f"
                 "ELF\x02\x01\n\x01garbage\n[Main]\nPeriodSec=5\nmore garbage\n");
       },
       "Settings file '{}', line 1: no entry, section or comment; ignored (and 2 more such lines)",
       5000, 4},
      {"not a number",
       [](const std::string& path) {
         std::ofstream(path) << "[Main]\nStepMS=5\n\nPeriodSec=abc\n";
       },
       "Settings file '{}', line 4: Main/PeriodSec=abc is no 32-bit whole number; 60 is used",
       60000, 3},
      {"beyond 32 bits",
       [](const std::string& path) { std::ofstream(path) << "[Main]\nStepMS=4294967301\n"; },
       "Settings file '{}', line 2: Main/StepMS=4294967301 is no 32-bit whole number; 10 is used",
       60000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew in each pass, since the end of the pass removes it with whatever the case put
    // there.
    std::filesystem::create_directories(dir.path() + "/config");
    c.store(SettingsPath());
    std::string said = c.said;
    said.replace(said.find("{}"), 2, SettingsPath());
    // The capture has to begin before Start, because it must hold all that opening the store and
    // initialising the dialog say. The comparison below is with the whole output, so a message
    // said twice would fail.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    Start();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "\n");
    // The logger's own status text begins with "0: ", so this also proves that exactly one message
    // stands above it.
    EXPECT_TRUE(Status()->GetLabel().StartsWith(wxString::FromUTF8(said + "\n0: ")))
        << Status()->GetLabel();
    EXPECT_EQ(dialog->Logger().PeriodMs(), c.periodMs);
    EXPECT_EQ(ThresholdList()->GetSelection(), c.thresholdIndex);
    // A file that cannot be read is not replaced by a choice.
    const bool regular = std::filesystem::is_regular_file(SettingsPath());
    // Taken before the choice below, to compare with afterwards. A FIFO or a folder has no file
    // size to ask for and gets 0.
    const uintmax_t size = regular ? std::filesystem::file_size(SettingsPath()) : 0;
    // What the choice reports is dropped here; this step is only about the file left in place.
    testing::internal::CaptureStderr();
    PeriodList()->SetSelection(1);
    Send(wxEVT_CHOICE, IDC_PERIOD);
    testing::internal::GetCapturedStderr();
    // Only the two oversized files must keep their size. The smaller ones were read, if with
    // complaints, so a choice may rewrite them.
    if (regular && size > 64 * 1024) {
      EXPECT_EQ(std::filesystem::file_size(SettingsPath()), size);
    }
    dialog.reset();
    std::filesystem::remove_all(dir.path() + "/config");
  }
}

// A value below the first entry selects the first one: -5 gives index 0. Otherwise the search
// stops at the last entry not above it: 45 lies between 30 and 60 and gives index 4, 30000 ms, and
// a step of 4 ms gives index 2, which is 3 ms.
TEST_F(DialogTest, SelectsTheLargestTableEntryNotAboveTheStoredValue) {
  // The last numeric case is 2^32 + 1 and -2^32. Cut to 32 bits they would be 1 and 0 and select
  // index 0 in both lists, so the expected 5 and 4 show that they are refused instead.
  const StoredCase cases[] = {
      {"[Main]\nPeriodSec=0\nStepMS=4\n", 0, 1000, 2},
      {"[Main]\nPeriodSec=-5\nStepMS=15\n", 0, 1000, 4},
      {"[Main]\nPeriodSec=2\nStepMS=1000\n", 0, 1000, 6},
      {"[Main]\nPeriodSec=7\nStepMS=0\n", 2, 5000, 0},
      {"[Main]\nPeriodSec=45\nStepMS=-3\n", 4, 30000, 0},
      {"[Main]\nPeriodSec=600\n", 5, 60000, 4},
      {"[Main]\nPeriodSec=1000\n", 5, 60000, 4},
      // Not a 32-bit number: the defaults, 60 s and 10 ms.
      {"[Main]\nPeriodSec=abc\nStepMS=12abc\n", 5, 60000, 4},
      {"[Main]\nPeriodSec=\nStepMS=0x10\n", 5, 60000, 4},
      {"[Main]\nPeriodSec=4294967297\nStepMS=-4294967296\n", 5, 60000, 4},
      // Another section is not read.
      {"[Other]\nPeriodSec=1\nStepMS=1\n", 5, 60000, 4},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.stored);
    StoreSettings(c.stored);
    Start();
    EXPECT_EQ(PeriodList()->GetSelection(), c.periodIndex);
    EXPECT_EQ(dialog->Logger().PeriodMs(), c.periodMs);
    EXPECT_EQ(ThresholdList()->GetSelection(), c.thresholdIndex);
    EXPECT_EQ(ReadFile(SettingsPath()), c.stored) << "nothing is written at start";
    // The dialog goes before the next pass replaces the settings file and starts another one.
    dialog.reset();
  }
}

// Values the lists do not hold are said above the status with the entry
// used, and stay in the file as they are.
TEST_F(DialogTest, StoredCheckStepArmsEveryDeviceAtStartAndOddValuesAreSaid) {
  AddTwoCameras();
  const std::string stored = "[Main]\nPeriodSec=0\nStepMS=-5\nCheckStep=7\n";
  StoreSettings(stored);
  Start();
  EXPECT_TRUE(StepCheck()->GetValue());
  EXPECT_FALSE(ThresholdList()->IsEnabled());
  EXPECT_EQ(ThresholdList()->GetSelection(), 0);
  // StepMS=-5 selects the first entry, 1 ms, and CheckStep=7 counts as on, so each camera is armed
  // with 1. The same number appears in the names of the step files below.
  EXPECT_EQ(CaptureThresholds(), (std::vector<int32_t>{1, 1}));
  EXPECT_TRUE(FileExists("Time1ms_Cam_A.csv"));
  EXPECT_TRUE(FileExists("Time1ms_Cam_B.csv"));
  EXPECT_TRUE(Status()->GetLabel().StartsWith(
      "Setting Main/PeriodSec=0 is not 1, 3, 5, 10, 30 or 60 seconds; 1 is used\n"
      "Setting Main/StepMS=-5 is not 1, 2, 3, 5, 10, 20 or 40 ms; 1 is used\n"
      "Setting Main/CheckStep=7 is not 0 or 1; step checking is on\n0: "))
      << Status()->GetLabel();
  EXPECT_EQ(ReadFile(SettingsPath()), stored);
}

TEST_F(DialogTest, ClickingTheBoxStoresBothValuesAndRearmsEveryDevice) {
  AddTwoCameras();
  Start();
  // A threshold chosen while the box is clear is written nowhere.
  ThresholdList()->SetSelection(2);
  // Index 2 is 3 ms. The choice stays in the list and is picked up by the click that follows.
  Send(wxEVT_CHOICE, IDC_THRESHOLD);
  EXPECT_FALSE(FileExists(SettingsPath()));

  ClickStepCheck();
  // There is no PeriodSec: a click writes only its own two settings, and the period was never
  // chosen.
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nStepMS=3\nCheckStep=1\n");
  EXPECT_EQ(CaptureThresholds(), (std::vector<int32_t>{3, 3}));
  EXPECT_TRUE(FileExists("Time3ms_Cam_A.csv"));
  EXPECT_TRUE(FileExists("Time3ms_Cam_B.csv"));
  EXPECT_FALSE(ThresholdList()->IsEnabled());

  ClickStepCheck();
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nStepMS=3\nCheckStep=0\n");
  EXPECT_EQ(CaptureThresholds(), (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(ThresholdList()->IsEnabled());
  // The step-over files were closed: another writer may take them now.
  OutputFile file;
  // Open gives 0 on success. A file the dialog still held would be refused, as times.csv is in the
  // set-up error test.
  EXPECT_EQ(file.Open("Time3ms_Cam_A.csv"), 0);
}

// With no device to arm, the stored values and the disabled list are the only effects left to see.
// StepMS=10 is the default entry, stored although nobody chose it.
TEST_F(DialogTest, ClickingTheBoxWithNoDevicesStillStoresAndSwitchesTheList) {
  Start();
  ASSERT_TRUE(dialog->Logger().Devices().empty());
  ClickStepCheck();
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nStepMS=10\nCheckStep=1\n");
  EXPECT_FALSE(ThresholdList()->IsEnabled());
  ClickStepCheck();
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nStepMS=10\nCheckStep=0\n");
  EXPECT_TRUE(ThresholdList()->IsEnabled());
}

// The second choice replaces the stored entry rather than adding another one, so the file ends
// with a single PeriodSec.
TEST_F(DialogTest, ChoosingAPeriodStoresItAndSetsTheLoggersPeriod) {
  Start();
  PeriodList()->SetSelection(1);
  Send(wxEVT_CHOICE, IDC_PERIOD);
  EXPECT_EQ(dialog->Logger().PeriodMs(), 3000u);
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nPeriodSec=3\n");
  PeriodList()->SetSelection(4);
  Send(wxEVT_CHOICE, IDC_PERIOD);
  EXPECT_EQ(dialog->Logger().PeriodMs(), 30000u);
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nPeriodSec=30\n");
}

// A write starts from the file as it is at that moment, not from what was read at the start: the
// comment, the other section and StepMS=20 all outlive the period's change.
TEST_F(DialogTest, AHandEditSurvivesASettingWrittenLater) {
  StoreSettings("[Main]\nPeriodSec=60\n");
  Start();
  // Behind the dialog's back: another Tiklo or the user changes the file.
  StoreSettings("# mine\n[Main]\nPeriodSec=60\nStepMS=20\n[Other]\nName=x\n");
  PeriodList()->SetSelection(1);
  Send(wxEVT_CHOICE, IDC_PERIOD);
  EXPECT_EQ(ReadFile(SettingsPath()), "# mine\n[Main]\nPeriodSec=3\nStepMS=20\n[Other]\nName=x\n");
  ClickStepCheck();  // writes the threshold the list shows, and the box
  // The hand-edited 20 gives way to 10, because the list still shows what was read at the start.
  // StepMS is changed in place, and the new CheckStep goes to the end of its own section, before
  // [Other].
  EXPECT_EQ(ReadFile(SettingsPath()),
            "# mine\n[Main]\nPeriodSec=3\nStepMS=10\nCheckStep=1\n[Other]\nName=x\n");
  // The file was replaced whole: no temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/config"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"test_dialog.conf"});
}

TEST_F(DialogTest, AFailedSettingsWriteShowsNothingAndReportsOneLine) {
  const struct {
    const char* label;
    void (*breakStore)(const std::string& path);
  } cases[] = {
      {"folder gone",
       [](const std::string& path) {
         std::filesystem::remove_all(std::filesystem::path(path).parent_path());
       }},
      {"a folder where the file should be",
       [](const std::string& path) { std::filesystem::create_directories(path + "/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Start();
    // The store is broken only after the start, so the one line captured below comes from the
    // write alone.
    c.breakStore(SettingsPath());
    testing::internal::CaptureStderr();
    PeriodList()->SetSelection(1);
    Send(wxEVT_CHOICE, IDC_PERIOD);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't write setting Main/PeriodSec to '" + SettingsPath() + "'\n");
    // The choice takes effect in the logger even though it could not be stored.
    EXPECT_EQ(dialog->Logger().PeriodMs(), 3000u);
    EXPECT_TRUE(dialog->boxes.empty());
    dialog.reset();
    std::filesystem::remove_all(dir.path() + "/config");
  }
}

TEST_F(DialogTest, TheMetricsSettingServesTheLoggersMetricsWhileItRuns) {
  AddTwoCameras();
  const int port = FreeLoopbackPort();
  // The blanks around the address are deliberate: the journal below must show it without them.
  StoreSettings("[Main]\nMetrics= 127.0.0.1:" + std::to_string(port) + " \n");
  Start();
  EXPECT_TRUE(dialog->boxes.empty());
  std::string body;
  // Start has returned and no event loop is running, so the answer cannot depend on the dialog
  // handling events.
  ASSERT_TRUE(HttpGet(port, "/metrics", 5000, &body));
  // The first row, written at start.
  EXPECT_NE(body.find("\ntiklo_rows_total{host=\""), std::string::npos) << body;
  EXPECT_NE(body.find("tiklo_frames_total{device=\"Cam B\",host=\""), std::string::npos) << body;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> journal = Lines(ReadFile("events.jsonl"));
  ASSERT_FALSE(journal.empty());
  // The inner braces make a list of one, so "address" is the configured text and "listening" an
  // array of the addresses in use.
  EXPECT_EQ(nlohmann::json::parse(journal[0], nullptr, false)["metrics"],
            nlohmann::json({{"address", address}, {"listening", {address}}}));
  dialog.reset();
  EXPECT_FALSE(HttpGet(port, "/metrics", 1000, &body));  // it ends with the window
}

// Said above the status, not in a box that would hold the start.
TEST_F(DialogTest, MetricsThatCannotBeServedAreSaidAndLoggingGoesOn) {
  AddTwoCameras();
  // The first has no address before the port; the second has a port above 65535, the largest there
  // is.
  for (const char* address : {"9464", "127.0.0.1:99999"}) {
    SCOPED_TRACE(address);
    StoreSettings(std::string("[Main]\nMetrics=") + address + "\n");
    testing::internal::CaptureStderr();
    Start();
    const std::string said = std::string("No metrics: '") + address +
                             "' is not ADDRESS:PORT; logging goes on without them\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    EXPECT_TRUE(dialog->boxes.empty());
    EXPECT_TRUE(Status()->GetLabel().StartsWith(said + "0: ")) << Status()->GetLabel();
    EXPECT_EQ(dialog->Logger().Devices().size(), 2u);
    EXPECT_TRUE(FileExists("times.csv"));
    dialog.reset();
  }
}

TEST_F(DialogTest, TheFocusStartsOnThePeriodList) {
  Create();
  int focused = 0;
  // Queued before ShowModal, so it runs inside the modal loop, when the dialog is being shown.
  wxTheApp->CallAfter([&] {
    // Xvfb has no window manager: the window under the pointer gets the
    // keyboard, and with it the dialog hands the focus to a control.
    for (int i = 0; i < 200 && !dialog->IsShownOnScreen(); ++i) {
      // Lets pending events through while this handler waits; 200 rounds of 10 ms bound each wait
      // to about 2 s when nothing happens.
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
    const wxRect window = dialog->GetScreenRect();
    wxUIActionSimulator().MouseMove(window.GetLeft() + window.GetWidth() / 2,
                                    window.GetBottom() - 3);
    for (int i = 0; i < 200 && wxWindow::FindFocus() == nullptr; ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
    // With no focus at all, focused stays 0 and the check at the end fails instead of hanging.
    if (wxWindow* focus = wxWindow::FindFocus()) focused = focus->GetId();
    // Reached whether or not a focus was found; without it ShowModal would not return.
    dialog->EndModal(wxID_OK);
  });
  dialog->ShowModal();
  EXPECT_EQ(focused, IDC_PERIOD);
}

// The line break arrives as CR LF and must become a single LF in the label. The byte pairs C3 A9
// and C3 BF are one character each in UTF-8.
TEST_F(DialogTest, ShowsTheStatusTextAsUtf8WithLineBreaks) {
  Create();
  dialog->SetStatusText("0: 12:00:00.000\r\n1: Cam \xC3\xA9\xC3\xBF");
  EXPECT_EQ(Status()->GetLabel(), wxString::FromUTF8("0: 12:00:00.000\n1: Cam \xC3\xA9\xC3\xBF"));
}

TEST_F(DialogTest, ALatin1DeviceNameReachesFileNameAndStatusAsUtf8) {
  // The one UTF-16 unit 00E9 becomes the two bytes C3 A9. The blank turns into an underscore in
  // the file name but stays a blank in the status.
  server->AddFrameSource(u"Kamera \u00e9");
  Start();  // the first tick writes a row at once
  EXPECT_TRUE(FileExists("Stat_Kamera_\xC3\xA9.csv"));
  EXPECT_TRUE(Status()->GetLabel().EndsWith(wxString::FromUTF8("Kamera \xC3\xA9")))
      << Status()->GetLabel();
}

// A file that cannot be written in full is named in the status, once, and
// the ticks go on for the others. The disk is full from the start.
TEST_F(DialogTest, AWriteFailureIsShownOnceAndTheTicksGoOn) {
  ASSERT_TRUE(std::filesystem::create_directory("disk"));
  SmallDisk disk(dir.path() + "/disk");
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
  // Only now, with the disk mounted, does the working directory move there: the relative names
  // used from here on, the dialog's output included, land on the small disk.
  std::filesystem::current_path("disk");
  // 4094 + 2 bytes fill one 4096-byte block exactly, so the first byte appended needs a new block.
  // The file must be written before the filler takes the remaining space.
  std::ofstream("times.csv") << std::string(4094, 'o') << "\r\n";
  disk.Fill("filler");
  AddTwoCameras();
  TakeOutputFailureReports();  // those of earlier tests
  testing::internal::CaptureStderr();
  Start();
  const wxString failures =
      wxString("Can't write file 'Stat_Cam_A.csv': No space left on device\n") +
      "Can't write file 'Stat_Cam_B.csv': No space left on device\n" +
      "Can't write file 'events.jsonl': No space left on device\n" +
      "Can't write file 'times.csv': No space left on device\n";
  const wxString first = Status()->GetLabel();
  EXPECT_TRUE(first.StartsWith(failures + "0: ")) << first;
  clock.tickMs += 60000;  // the next row is due
  // 600000000 units of 100 ns are 60 s, the same step as the 60000 ms above, so both clocks
  // advance by one default period.
  clock.system100ns += 600000000;
  // No event loop runs here, so the tick is made by hand and handed straight to the dialog.
  wxTimer timer;
  wxTimerEvent tick(timer);
  dialog->ProcessWindowEvent(tick);
  const wxString next = Status()->GetLabel();
  // The second row fails as well, yet the list of failures is the same as before, with no file
  // named twice.
  EXPECT_TRUE(next.StartsWith(failures + "0: ")) << next;
  EXPECT_NE(next, first);  // the next row is shown
  dialog.reset();
  // Read only after the dialog has gone, so that anything said while it closes its files is
  // captured too.
  testing::internal::GetCapturedStderr();
  // Not even part of a row was added to the full block.
  EXPECT_EQ(ReadFile("times.csv"), std::string(4094, 'o') + "\r\n");
  // Steps out of the disk before the SmallDisk object ends with the test: a working directory
  // inside a mount keeps it busy.
  std::filesystem::current_path(dir.path());
}

TEST_F(DialogTest, SetupErrorShowsOneBoxEndsTheDialogAndClosesTheFiles) {
  AddTwoCameras();
  StoreSettings("[Main]\nStepMS=20\nCheckStep=1\n");
  OutputFile held;
  // The test itself holds times.csv, which makes the dialog's attempt to open it fail.
  ASSERT_EQ(held.Open("times.csv"), 0);

  Create();
  // Nothing here closes the dialog. The set-up error has to end it, or this call would not return.
  EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);

  ASSERT_EQ(dialog->boxes.size(), 1u);
  EXPECT_EQ(dialog->boxes[0].text,
            "Can't open output CSV-file : " + HeldByThisProgramText("test_dialog"));
  EXPECT_EQ(dialog->boxes[0].caption, "Tiklor Init");
  EXPECT_EQ(dialog->boxes[0].style, wxOK | wxICON_ERROR);
  // The rest of the initialisation still ran.
  EXPECT_EQ(ThresholdList()->GetCount(), 7u);
  // The stored values are left as they were, although the start failed with the box checked.
  EXPECT_EQ(ReadFile(SettingsPath()), "[Main]\nStepMS=20\nCheckStep=1\n");
  // A refused start opens no device file, and arming has no device to arm.
  for (const char* name :
       {"Stat_Cam_A.csv", "Stat_Cam_B.csv", "Time20ms_Cam_A.csv", "Time20ms_Cam_B.csv"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FileExists(name));
  }
  // The dialog object still exists at this point, so the references must have been given up when
  // it ended, not in its destructor.
  EXPECT_EQ(server->LiveReferences(), 0);
}

struct KeyCase {
  int keyCode;
  // What ShowModal returns: Enter on either part of the keyboard confirms, Esc cancels.
  int result;
  const char* reason;  // the journal's stop reason
};

// The last event of the journal at `path`, which must be JSON.
nlohmann::json LastEvent(const std::string& path) {
  const std::vector<std::string> lines = Lines(ReadFile(path));
  if (lines.empty()) return nullptr;
  return nlohmann::json::parse(lines.back(), nullptr, false);
}

TEST_F(DialogTest, EnterAndEscEndTheDialog) {
  AddTwoCameras();
  const KeyCase cases[] = {{WXK_RETURN, wxID_OK, "enter"},
                           {WXK_NUMPAD_ENTER, wxID_OK, "enter"},
                           {WXK_ESCAPE, wxID_CANCEL, "esc"}};
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keyCode);
    Create();
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = c.keyCode;
    // Queued before the modal loop exists and handled as soon as ShowModal runs it. The queue
    // takes ownership of the clone, so the local event may go at the end of the pass.
    dialog->GetEventHandler()->QueueEvent(key.Clone());
    EXPECT_EQ(dialog->ShowModal(), c.result);
    EXPECT_TRUE(dialog->boxes.empty());
    // Ending the dialog stopped the logger: times.csv is free again.
    OutputFile times;
    EXPECT_EQ(times.Open("times.csv"), 0);
    // Gives times.csv up again, since the next pass's dialog has to open it.
    times.Close();
    dialog.reset();
    // The passes share one folder, so only the last line is sure to belong to the dialog that just
    // ended.
    const nlohmann::json stop = LastEvent("events.jsonl");
    EXPECT_EQ(stop["event"], "stop");
    EXPECT_EQ(stop["reason"], c.reason);
  }
}

TEST_F(DialogTest, AboutCommandRunsTheAboutBox) {
  Start();
  std::vector<std::string> texts;
  std::string title;
  // Send does not return while the About box is up, so the inspection is queued first and runs
  // from the box's own event loop.
  wxTheApp->CallAfter([&] {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* about = dynamic_cast<wxDialog*>(window);
      // The main dialog is a top-level window too, but it was only initialised, not run modally,
      // and is passed over here.
      if (about == nullptr || !about->IsModal()) continue;
      title = about->GetTitle().ToStdString();
      for (wxWindow* child : about->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child))
          texts.push_back(text->GetLabel().ToStdString());
      // Ends the box's loop, which lets Send below return.
      about->EndModal(wxID_OK);
    }
  });
  Send(wxEVT_MENU, IDM_ABOUTBOX);
  EXPECT_EQ(title, "About Tiklo");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Tiklo, Version 2.0");
}

// A stop request while the About box is up ends the box, then the dialog,
// as the close box would.
TEST_F(DialogTest, AStopRequestEndsTheAboutBoxAndThenTheDialog) {
  AddTwoCameras();
  Create();
  bool aboutWasUp = false;
  // The outer call runs in the main dialog's loop. It queues the inner one before opening the box,
  // because Send holds it there until the box ends; the inner one is then run by the box's loop,
  // with both windows modal.
  wxTheApp->CallAfter([&] {
    wxTheApp->CallAfter([&] {
      for (wxWindow* window : wxTopLevelWindows) {
        auto* box = dynamic_cast<wxDialog*>(window);
        // The main dialog is modal as well this time and has to be left out, or the flag would be
        // set without any About box.
        if (box != nullptr && box != dialog.get() && box->IsModal()) aboutWasUp = true;
      }
      dialog->CloseForSignal("SIGTERM");
    });
    Send(wxEVT_MENU, IDM_ABOUTBOX);
  });
  EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
  EXPECT_TRUE(aboutWasUp);
  dialog.reset();
  const nlohmann::json stop = LastEvent("events.jsonl");
  EXPECT_EQ(stop["event"], "stop");
  EXPECT_EQ(stop["reason"], "signal");
  EXPECT_EQ(stop["signal"], "SIGTERM");
}

// The program itself, started as a user's session starts it: in a fresh
// folder, with the simulator registered in a private XDG_CONFIG_HOME and a
// period of 1 s, on the display the tests run under.
class TikloProgramTest : public ::testing::Test {
 protected:
  // The settings file is tiklo.conf here, after the program's name, beside the tiklo folder that
  // holds the registrations.
  TikloProgramTest() {
    std::filesystem::create_directories(config + "/tiklo");
    std::ofstream(config + "/tiklo.conf") << "[Main]\nPeriodSec=1\n";
    // The program's sanitizers would count the caches GTK keeps as leaks.
    std::ofstream(dir.path() + "/lsan.supp")
        << "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\n"
           "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\n"
           "leak:libdbus-1\n";
    // XDG_CONFIG_HOME is set for this one command, so the simulator is registered in the private
    // folder and this process's environment stays as it is. The quotes keep paths with blanks
    // whole.
    const std::string command = "XDG_CONFIG_HOME='" + config + "' '" + REGSVR_PATH + "' '" +
                                SIMSERVER_PATH + "' >/dev/null";
    // GoogleTest's fatal checks cannot be used in a constructor, so a failed registration is
    // recorded and the test still runs.
    EXPECT_EQ(RunShell(command), 0);
  }

  // Starts the program in `runDir`, its output going to `outputPath`, its
  // settings and registry in `configHome`.
  std::unique_ptr<ChildProcess> Start(const std::string& runDir, const std::string& outputPath,
                                      const std::string& configHome = "") {
    std::filesystem::create_directories(runDir);
    // Output and errors share one file, so a test has a single text to search and to print on
    // failure. The XDG_CONFIG_DIRS folder is never made, which keeps the machine's own settings
    // out.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{TIKLO_PATH},
        ChildOptions{.dir = runDir,
                     .outFile = outputPath,
                     .errFile = outputPath,
                     .env = {"XDG_CONFIG_HOME=" + (configHome.empty() ? config : configHome),
                             "XDG_CONFIG_DIRS=" + dir.path() + "/no-config",
                             "LSAN_OPTIONS=suppressions=\"" + dir.path() +
                                 "/lsan.supp\":print_suppressions=0"}});
  }

  ScopedTempDir dir;
  // Built from dir, so it has to be declared after it.
  const std::string config = dir.path() + "/config";
};

// Counts complete lines only: a last row whose CR LF is not yet written is left out, so "a\r\nb"
// gives 1. Polling a file that is still growing depends on this.
size_t CountLines(const std::string& text) {
  size_t lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  return lines;
}

// Waits, for at most `limit`, until `ready` holds or the child has ended;
// whether it still runs.
bool RunsUntil(ChildProcess& child, const std::function<bool()>& ready,
               std::chrono::seconds limit) {
  // True means only that the child still runs, which is also so when the limit passed with ready
  // still false. A caller that needs the condition itself has to test it again.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < end && child.Status() == -1) {
    // The wait is also the pause between two polls, and it ends early when the child does.
    child.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
  return child.Status() == -1;
}

// Waits, for at most `limit`, until the child has ended; its wait status, -1
// when it has not (it is killed when the object goes).
int WaitForExit(ChildProcess& child, std::chrono::seconds limit) {
  child.Wait(std::chrono::steady_clock::now() + limit);
  return child.Status();
}

TEST_F(TikloProgramTest, TermIntAndHupEndItAsTheCloseBoxDoes) {
  const std::string statHeader =
      "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;"
      "max10q; ----------------------\r\n";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string runDir = dir.path() + "/run-" + std::to_string(signal);
    const std::string outputPath = dir.path() + "/output-" + std::to_string(signal);
    const std::unique_ptr<ChildProcess> child = Start(runDir, outputPath);

    // Set-up's row and the first period's row: the Stat files then hold a
    // row each, in their buffers.
    ASSERT_TRUE(RunsUntil(
        *child, [&] { return CountLines(ReadFile(runDir + "/times.csv")) >= 3; },
        std::chrono::seconds(30)))
        << "ended before its second row: " << ReadFile(outputPath);

    child->Signal(signal);
    const int status = WaitForExit(*child, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running after the signal: " << ReadFile(outputPath);
    // Tells a program that handled the signal and left by itself from one that the signal killed.
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by " << strsignal(WTERMSIG(status)) << ": " << ReadFile(outputPath);
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(outputPath);

    const std::string times = ReadFile(runDir + "/times.csv");
    ASSERT_GE(times.size(), 2u);
    EXPECT_EQ(times.substr(times.size() - 2), "\r\n");
    // A times.csv of 4 lines holds the header, the set-up row and 2 period rows. Each Stat file
    // must then have at least 2 rows below its own header.
    const size_t periodRows = CountLines(times) - 2;  // header and set-up's row left out
    // No simulator configuration is written, so these are names among its built-in devices.
    for (const char* name : {"Stat_Cam_A.csv", "Stat_Cam_B.csv", "Stat_Input_2.csv"}) {
      SCOPED_TRACE(name);
      const std::string stat = ReadFile(runDir + "/" + name);
      ASSERT_GE(stat.size(), statHeader.size());
      EXPECT_EQ(stat.substr(0, statHeader.size()), statHeader);
      EXPECT_EQ(stat.substr(stat.size() - 2), "\r\n");
      // One row per period, and perhaps the last period's rest at the stop.
      EXPECT_GE(CountLines(stat) - 1, periodRows);
    }
    const nlohmann::json stop = LastEvent(runDir + "/events.jsonl");
    EXPECT_EQ(stop["event"], "stop");
    EXPECT_EQ(stop["reason"], "signal");
    // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, while the journal holds
    // the full one.
    EXPECT_EQ(stop["signal"], std::string("SIG") + sigabbrev_np(signal));
    EXPECT_EQ(stop["exit_status"], 0);
  }
}

// Where a box once held the start, or while the set-up error's box is up,
// SIGTERM, SIGINT and SIGHUP end the program with every file whole; a fault
// of the metrics or the settings folder is said and logging goes on.
TEST_F(TikloProgramTest, NoBoxHoldsTheStop) {
  // Port 0 lets the system pick a free port, and getsockname then tells which. The socket stays
  // open and listening until the end of the test, so the program finds that address in use.
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const struct {
    const char* label;
    std::string settings;    // the settings file, "" for none written
    // /dev/null is not a directory, so a folder below it cannot be made, whatever rights the tests
    // run with.
    std::string configHome;  // "" for the suite's
    bool timesIsALink;
    std::string said;  // on the output, before the signal
    int signal;
  } cases[] = {
      {"bad metrics address", "[Main]\nPeriodSec=1\nMetrics=9464\n", "", false,
       "No metrics: '9464' is not ADDRESS:PORT; logging goes on without them\n", SIGTERM},
      {"busy metrics address", "[Main]\nPeriodSec=1\nMetrics=" + taken + "\n", "", false,
       "; logging goes on without them\n", SIGINT},
      {"settings folder cannot be made", "", "/dev/null/cfg", false,
       "Can't make the settings folder '/dev/null/cfg': Not a directory; the defaults are used "
       "and no choice is kept\n",
       SIGHUP},
      {"times.csv a symbolic link", "[Main]\nPeriodSec=1\n", "", true,
       "Can't open output CSV-file : ", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case without settings leaves the previous case's file in place; that does no harm, as its
    // program looks in another configHome.
    if (!c.settings.empty()) std::ofstream(config + "/tiklo.conf") << c.settings;
    // The position of c in the array, 0 to 3, gives each case a folder of its own. This needs c to
    // be a reference into the array.
    const std::string runDir = dir.path() + "/run-" + std::to_string(&c - cases);
    // Beside the run folder, not in it, because every file found in that folder is checked for
    // whole lines below.
    const std::string outputPath = runDir + ".out";
    std::filesystem::create_directories(runDir);
    if (c.timesIsALink) {
      // The link's target does not exist. Its absence at the end shows that the program did not
      // write through the link.
      std::filesystem::create_symlink(dir.path() + "/elsewhere.csv", runDir + "/times.csv");
    }
    const std::unique_ptr<ChildProcess> child = Start(runDir, outputPath, c.configHome);
    // Two lines are the header and the first row, proof that logging goes on after the message.
    // With the link there is no such file to wait for, only the error text.
    const auto ready = [&] {
      return ReadFile(outputPath).find(c.said) != std::string::npos &&
             (c.timesIsALink || CountLines(ReadFile(runDir + "/times.csv")) >= 2);
    };
    ASSERT_TRUE(RunsUntil(*child, ready, std::chrono::seconds(30)))
        << "ended before the signal: " << ReadFile(outputPath);
    // RunsUntil also gives true when the time ran out, so the condition is tested once more.
    ASSERT_TRUE(ready()) << ReadFile(outputPath);

    child->Signal(c.signal);
    const int status = WaitForExit(*child, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running after the signal: " << ReadFile(outputPath);
    ASSERT_TRUE(WIFEXITED(status)) << ReadFile(outputPath);
    // A start refused over the symbolic link ends with 0 as well when a signal stops it.
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(outputPath);
    if (c.timesIsALink) {
      EXPECT_FALSE(FileExists(dir.path() + "/elsewhere.csv"));
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
      SCOPED_TRACE(entry.path().string());
      const std::string text = ReadFile(entry.path().string());
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.back(), '\n');
    }
    const nlohmann::json stop = LastEvent(runDir + "/events.jsonl");
    EXPECT_EQ(stop["event"], "stop");
    EXPECT_EQ(stop["reason"], "signal");
    EXPECT_EQ(stop["signal"], std::string("SIG") + sigabbrev_np(c.signal));
  }
  close(busy);
}

// On a full disk the program goes on, names the file and ends with status 3.
TEST_F(TikloProgramTest, AWriteFailureEndsItWithStatus3) {
  const std::string runDir = dir.path() + "/run";
  std::filesystem::create_directories(runDir);
  SmallDisk disk(runDir);
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
  // Exactly 4096 bytes, one full block, so any row added needs space that the filler has taken.
  const std::string seed = std::string(4094, 'o') + "\r\n";
  std::ofstream(runDir + "/times.csv") << seed;
  disk.Fill("filler");
  // Kept off the full disk; otherwise the report waited for below could not be written either.
  const std::string outputPath = dir.path() + "/output";
  const std::unique_ptr<ChildProcess> child = Start(runDir, outputPath);
  const std::string report = "Can't write file 'times.csv': No space left on device\n";
  ASSERT_TRUE(RunsUntil(
      *child, [&] { return ReadFile(outputPath).find(report) != std::string::npos; },
      std::chrono::seconds(30)))
      << "ended before the failure: " << ReadFile(outputPath);
  child->Signal(SIGTERM);
  const int status = WaitForExit(*child, std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "still running after the signal: " << ReadFile(outputPath);
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(outputPath);
  EXPECT_EQ(WEXITSTATUS(status), 3) << ReadFile(outputPath);
  // The earlier content is unchanged, with no broken row behind it.
  EXPECT_EQ(ReadFile(runDir + "/times.csv"), seed);
  const std::string output = ReadFile(outputPath);
  // The program ran on and was stopped after the first failure, so a repeat at a later row or at
  // the close would be counted here.
  size_t reports = 0;
  for (size_t at = output.find(report); at != std::string::npos; at = output.find(report, at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << output;
}

// A server stuck in a call for good: rows go on, the call is named, and a
// stop ends the window within 2 s with its files whole.
TEST_F(TikloProgramTest, AServerStuckInACallDoesNotHoldTheStop) {
  // Registers the server by hand: the file's name is the class id and its text the path of the
  // library.
  std::filesystem::create_directories(config + "/tiklo/classes");
  std::ofstream(config + "/tiklo/classes/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}")
      << HOSTILE_SERVER_PATH << "\n";
  // The child gets its copy of the variable when it starts. It is removed right afterwards, so
  // later children of this process do not inherit it.
  setenv("TIKLO_HOSTILE", "stamps-hang", 1);
  const std::string runDir = dir.path() + "/run";
  const std::string outputPath = dir.path() + "/output";
  const std::unique_ptr<ChildProcess> child = Start(runDir, outputPath);
  unsetenv("TIKLO_HOSTILE");
  ASSERT_TRUE(RunsUntil(
      *child,
      [&] {
        // Three lines are the header and two rows. Both conditions together show that rows are
        // still written while the call is stuck.
        return CountLines(ReadFile(runDir + "/times.csv")) >= 3 &&
               ReadFile(outputPath).find("has not returned after") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "ended early: " << ReadFile(outputPath);

  child->Signal(SIGTERM);
  const auto stop = std::chrono::steady_clock::now();
  // The wait allows far more than the 2 s demanded below, so a slow stop is reported with its time
  // and not as a hang.
  const int status = WaitForExit(*child, std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - stop;
  ASSERT_NE(status, -1) << "still running after the signal: " << ReadFile(outputPath);
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(outputPath);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(outputPath);
  const std::string output = ReadFile(outputPath);
  // The text breaks off after the first digit, so the rest of the reported duration may vary.
  EXPECT_NE(output.find("Device server: GetFrameStamps for 'Cam' has not returned after 1"),
            std::string::npos)
      << output;
  for (const char* name : {"times.csv", "Stat_Cam.csv"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(runDir + "/" + name);
    ASSERT_GE(text.size(), 2u);
    // Both files must end with a complete row, even though the server's call never came back.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

}  // namespace
