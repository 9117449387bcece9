// The live-media server's time sources: SNTP against a server inside the
// test that serves a chosen offset, rate or fault, against a real chronyd on
// loopback, and against no server at all.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "gstserver/ntp_clock.h"
#include "gstserver/server_events.h"
#include "gstserver/sntp_client.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "tests/support/live_test_support.h"
#include "tests/support/server_event_lines.h"
#include "tests/support/sntp_test_server.h"

namespace {

// Writes the stamp most significant byte first: i = 0 shifts by 56 and i = 7 by 0. The upper 32
// bits, the seconds, so fill the first four bytes and the fraction the next four, whatever the
// host's byte order. The caller leaves eight bytes free from `at`.
void PutStamp(uint8_t* packet, size_t at, uint64_t stamp) {
  for (size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
}

// Each row spoils one good packet in its own way, and the decoder must return the verdict and the
// exact reason text. The rows with two things wrong also fix which rule is looked at first.
TEST(SntpReply, EveryRuleOfAReply) {
  constexpr uint64_t kOrigin = 0xE991'2345'0000'0001;
  // 2024-03-05 14:02:01.5 and .75 UTC.
  constexpr uint64_t kReceived = (uint64_t{3'918'636'121} << 32) | 0x8000'0000;
  // The low half is a binary fraction of a second: 0x8000'0000 / 2^32 is 0.5 and 0xC000'0000 /
  // 2^32 is 0.75.
  constexpr uint64_t kSent = (uint64_t{3'918'636'121} << 32) | 0xC000'0000;
  // The same second counted from 1970: 3,918,636,121 - 2,208,988,800 = 1,709,647,321.
  constexpr int64_t kUnixNs = int64_t{1'709'647'321} * 1'000'000'000;
  struct Case {
    const char* what;
    // A plain function pointer, so a row's lambda can capture nothing and works on the packet
    // alone.
    void (*change)(uint8_t* packet);
    SntpVerdict verdict;
    std::string why;
  };
  // The first byte holds the leap indicator in its top two bits, the version in the next three and
  // the mode in the low three: (4 << 3) | 4 is version 4, mode 4. A stray has an empty reason, a
  // rejected answer names its cause.
  const Case cases[] = {
      {"good", [](uint8_t*) {}, SntpVerdict::kTime, ""},
      {"version 3", [](uint8_t* p) { p[0] = (3 << 3) | 4; }, SntpVerdict::kTime, ""},
      {"client mode", [](uint8_t* p) { p[0] = (4 << 3) | 3; }, SntpVerdict::kStray, ""},
      {"broadcast mode", [](uint8_t* p) { p[0] = (4 << 3) | 5; }, SntpVerdict::kStray, ""},
      {"another origin", [](uint8_t* p) { p[31] ^= 2; }, SntpVerdict::kStray, ""},
      {"version 1", [](uint8_t* p) { p[0] = (1 << 3) | 4; }, SntpVerdict::kRejected,
       "answer of NTP version 1"},
      {"version 5", [](uint8_t* p) { p[0] = (5 << 3) | 4; }, SntpVerdict::kRejected,
       "answer of NTP version 5"},
      {"leap indicator 3", [](uint8_t* p) { p[0] |= 3 << 6; }, SntpVerdict::kRejected,
       "the server is not synchronised (leap indicator 3)"},
      {"stratum 16", [](uint8_t* p) { p[1] = 16; }, SntpVerdict::kRejected,
       "the server is not synchronised (stratum 16)"},
      {"receive time 0", [](uint8_t* p) { PutStamp(p, 32, 0); }, SntpVerdict::kRejected,
       "answer without a receive or transmit time"},
      {"transmit time 0", [](uint8_t* p) { PutStamp(p, 40, 0); }, SntpVerdict::kRejected,
       "answer without a receive or transmit time"},
      {"DENY",
       [](uint8_t* p) {
         // Leap indicator 3 and zero times would each be rejected by the rows above, yet this row
         // expects kDeny: the kiss code has to be looked at before those rules.
         p[0] |= 3 << 6;  // as servers send it, without times
         p[1] = 0;
         std::memcpy(p + 12, "DENY", 4);
         PutStamp(p, 32, 0);
         PutStamp(p, 40, 0);
       },
       SntpVerdict::kDeny, "kiss-o'-death \"DENY\": no more queries to this server"},
      {"RSTR",
       [](uint8_t* p) {
         // Leap indicator and times stay good here, so stratum 0 with the code at byte 12 is
         // enough to make a kiss.
         p[1] = 0;
         std::memcpy(p + 12, "RSTR", 4);
       },
       SntpVerdict::kDeny, "kiss-o'-death \"RSTR\": no more queries to this server"},
      {"RATE",
       [](uint8_t* p) {
         p[1] = 0;
         std::memcpy(p + 12, "RATE", 4);
       },
       SntpVerdict::kRate, "kiss-o'-death \"RATE\""},
      {"another kiss",
       [](uint8_t* p) {
         p[1] = 0;
         // The octal escape ends before the Y, so these are four bytes, the second a control
         // character. The expected reason shows it as a question mark, which keeps the message
         // printable.
         std::memcpy(p + 12, "X\1YZ", 4);
       },
       SntpVerdict::kRejected, "kiss-o'-death \"X?YZ\""},
      {"a kiss of version 5",
       [](uint8_t* p) {
         // The version is judged before the kiss code: with the two rules swapped this row would
         // come out as kDeny.
         p[0] = (5 << 3) | 4;
         p[1] = 0;
         std::memcpy(p + 12, "DENY", 4);
       },
       SntpVerdict::kRejected, "answer of NTP version 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so no change leaks into the next. The bytes not named here start as
    // zero; the second byte is stratum 2.
    uint8_t packet[kSntpPacketSize] = {(4 << 3) | 4, 2};
    std::memcpy(packet + 12, "TEST", 4);
    PutStamp(packet, 24, kOrigin);
    PutStamp(packet, 32, kReceived);
    PutStamp(packet, 40, kSent);
    // Comes after the good values are in place, so that a row can overwrite any of them.
    c.change(packet);
    SntpReply reply;
    EXPECT_EQ(DecodeSntpReply(packet, sizeof packet, kOrigin, &reply),
              c.verdict == SntpVerdict::kTime);
    EXPECT_EQ(reply.verdict, c.verdict);
    EXPECT_EQ(reply.why, c.why);
    // The times are compared only for rows that yield a time; the others end with their verdict
    // and reason.
    if (c.verdict != SntpVerdict::kTime) continue;
    EXPECT_EQ(reply.receivedNs, kUnixNs + 500'000'000);
    EXPECT_EQ(reply.sentNs, kUnixNs + 750'000'000);
    // One byte short: not an answer.
    EXPECT_FALSE(DecodeSntpReply(packet, sizeof packet - 1, kOrigin, &reply));
    // The same reply object held kTime a moment ago, so the decoder must overwrite the verdict on
    // a short packet and not just return false.
    EXPECT_EQ(reply.verdict, SntpVerdict::kStray);
  }
  // Seconds below 2^31 are of the era that begins in 2036.
  uint8_t packet[kSntpPacketSize] = {(4 << 3) | 4, 2};
  // The origin must match here too, or the packet would be a stray before its times were looked
  // at.
  PutStamp(packet, 24, kOrigin);
  // One second into the era, not zero: a stamp of 0 counts as a missing time, as the rows above
  // show.
  PutStamp(packet, 32, uint64_t{1} << 32);
  PutStamp(packet, 40, uint64_t{1} << 32);
  SntpReply reply;
  ASSERT_TRUE(DecodeSntpReply(packet, sizeof packet, kOrigin, &reply));
  // 4,294,967,296 + 1 - 2,208,988,800 = 2,085,978,497 s after 1970. Without the added 2^32 the
  // result would lie in 1900.
  EXPECT_EQ(reply.sentNs, ((int64_t{1} << 32) + 1 - 2'208'988'800) * 1'000'000'000);
}

// Runs the time source through the COM interface, as a client would. A test writes its
// configuration, creates the server with TimeSource, and releases both pointers before it ends,
// because TearDown counts the objects still alive.
class TimeSourceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    CoUninitialize();
    // RTLD_NOLOAD gives a handle only if the library is already in the process. Null means there
    // is nothing to count. A handle gained this way still adds a reference, hence the dlclose at
    // the end.
    void* library = dlopen(GSTSERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    auto liveObjects =
        reinterpret_cast<GstServerLiveObjectsFn>(dlsym(library, "GstServerLiveObjects"));
    ASSERT_NE(liveObjects, nullptr);
    // A reference that a test forgot to release shows up here.
    EXPECT_EQ(liveObjects(), 0);
    dlclose(library);
  }

  // The server's time source at position 0; null when it has none.
  INtpTime* TimeSource(IDeviceServer** server) {
    *server = nullptr;
    // CoCreateInstance's result is not looked at; a pointer that stayed null tells of the failure.
    void* out = nullptr;
    CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out);
    *server = static_cast<IDeviceServer*>(out);
    // The caller owns what it gets: `*server` as well as the returned time source each need a
    // Release. `*server` can be set even when the result is null.
    if (*server == nullptr) return nullptr;
    IUnknown* device = nullptr;
    if ((*server)->GetDevice(0, kTimeSourceClass, &device) != S_OK) return nullptr;
    void* time = nullptr;
    device->QueryInterface(IID_INtpTime, &time);
    // Only the reference from GetDevice is given back; the one QueryInterface took for `time`
    // keeps the object alive.
    device->Release();
    return static_cast<INtpTime*>(time);
  }

  // The time source's time minus the system clock's, 100 ns units, read
  // between two readings of the system clock; E_FAIL's result as it is.
  static HRESULT OffsetFromSystem(INtpTime* time, int64_t* offset100ns) {
    // Both readings are moved to the file time epoch, so that they can be subtracted from the
    // server's value. Comparing with their midpoint limits the error from the call's own duration
    // to half of that duration.
    const int64_t before = SystemClock().SystemTime100ns() + kFileTimeUnixEpoch;
    int64_t ntp = 0;
    int64_t spare1 = 1;
    int64_t spare2 = 1;
    const HRESULT hr = time->GetNtpTime(&ntp, &spare1, &spare2);
    const int64_t after = SystemClock().SystemTime100ns() + kFileTimeUnixEpoch;
    *offset100ns = ntp - (before + after) / 2;
    // The offset is worked out even when the call failed, so it means something only together with
    // S_OK.
    return hr;
  }

  LiveServerEnvironment env;
};

TEST_F(TimeSourceTest, FollowsTheOffsetOfAnSntpServerWithinAMillisecond) {
  // One server ahead and one behind, so that a wrong sign or a clamp at zero would show.
  for (const int64_t offsetMs : {1500, -250}) {
    SCOPED_TRACE(offsetMs);
    SntpTestServer ntp(offsetMs * 1'000'000);
    env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(ntp.Port()) + "\n");
    // Capturing starts before the server is created, since the first poll runs, and may complain,
    // during creation.
    testing::internal::CaptureStderr();
    IDeviceServer* server = nullptr;
    INtpTime* time = TimeSource(&server);
    ASSERT_NE(time, nullptr);
    // The first answer came during creation: no row shows the system time.
    EXPECT_GE(ntp.Answered(), 1);
    for (int i = 0; i < 5; ++i) {
      int64_t offset = 0;
      EXPECT_EQ(OffsetFromSystem(time, &offset), S_OK);
      // In 100 ns units 1500 ms is 15,000,000, and the tolerance of 10,000 is one millisecond.
      EXPECT_NEAR(offset, offsetMs * 10'000, 10'000);
    }
    time->Release();
    server->Release();
    // Read after the releases, so that anything said while the server shuts down counts too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(TimeSourceTest, AnUnreachableServerIsReportedOnceAndGivesNoTime) {
  // Nothing is bound to this port, so the loopback answers a query with an error, which is the
  // quick failure. The silent port below is bound and gives no sign at all, which is the slow one.
  const uint16_t closed = FreeUdpPort();
  uint16_t silent = 0;
  const int silentSocket = BindLoopbackUdp(&silent);  // reads nothing, answers nothing
  struct Case {
    std::string server;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed),
       "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused\n"},
      {"127.0.0.1:" + std::to_string(silent),
       "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(silent) +
           ": no answer within 130 ms\n"},
      // Not a valid host name, so the resolver refuses it without asking a
      // name server: no packet leaves the machine.
      {"no-such-host!",
       "gstserver: \"QVNTP\": NTP server no-such-host!:123: Name or service not known\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    env.WriteConfig("time \"QVNTP\" server=" + c.server + "\n");
    testing::internal::CaptureStderr();
    const int64_t startMs = MonotonicMs();
    IDeviceServer* server = nullptr;
    INtpTime* time = TimeSource(&server);
    ASSERT_NE(time, nullptr);
    // Creation waits for the first burst, so a dead server must not hold it up for long: three
    // queries of 130 ms each come to 390 ms.
    EXPECT_LT(MonotonicMs() - startMs, 1000);
    // Starts at -1 so that the 0 below proves the call wrote it. The two spare outputs may be
    // null.
    int64_t ntp = -1;
    EXPECT_EQ(time->GetNtpTime(&ntp, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(ntp, 0);
    time->Release();
    server->Release();
    // The whole text is compared, so a second line, such as one for each query of the burst, would
    // fail.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  // Kept open until here: with the socket closed earlier, the silent case would turn into a
  // refused connection.
  close(silentSocket);
}

TEST_F(TimeSourceTest, AFaultyReplyGivesNoTime) {
  struct Case {
    SntpFault fault;
    std::string why;
    int queries;  // the burst stops at a kiss-o'-death
  };
  const std::string noAnswer = "no answer within 130 ms";
  // A wrong origin or a reply from another port is ignored as a stray, and the query waits on
  // until its time is up. That is why both end in "no answer" and not in a reason of their own.
  const Case cases[] = {
      {SntpFault::kZeroTransmit, "answer without a receive or transmit time", 3},
      {SntpFault::kZeroReceive, "answer without a receive or transmit time", 3},
      {SntpFault::kWrongOrigin, noAnswer, 3},
      {SntpFault::kOtherPort, noAnswer, 3},
      {SntpFault::kDeny, "kiss-o'-death \"DENY\": no more queries to this server", 1},
      {SntpFault::kRstr, "kiss-o'-death \"RSTR\": no more queries to this server", 1},
      {SntpFault::kLeap3, "the server is not synchronised (leap indicator 3)", 3},
      {SntpFault::kStratum16, "the server is not synchronised (stratum 16)", 3},
      {SntpFault::kVersion1, "answer of NTP version 1", 3},
      {SntpFault::kVersion5, "answer of NTP version 5", 3},
  };
  for (const Case& c : cases) {
    // Several faults share a reason, so the fault's number is added to tell them apart in a
    // failure.
    SCOPED_TRACE(c.why + " " + std::to_string(static_cast<int>(c.fault)));
    SntpTestServer ntp(0);
    ntp.SetFault(c.fault);
    const std::string name = "127.0.0.1:" + std::to_string(ntp.Port());
    env.WriteConfig("time \"QVNTP\" server=" + name + "\n");
    testing::internal::CaptureStderr();
    IDeviceServer* server = nullptr;
    INtpTime* time = TimeSource(&server);
    ASSERT_NE(time, nullptr);
    int64_t ntp100ns = -1;
    EXPECT_EQ(time->GetNtpTime(&ntp100ns, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(ntp100ns, 0);
    // The burst ended during creation, so the count is final: three queries, or one when the first
    // answer was a kiss that ends it.
    EXPECT_EQ(ntp.Received(), c.queries);
    time->Release();
    server->Release();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gstserver: \"QVNTP\": NTP server " + name + ": " + c.why + "\n");
  }
}

// Polls `done` every 5 ms for at most 10 s.
template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  // One more look after the last sleep, for a condition that came true during it.
  return done();
}

// The clock's time minus the server's, ns; 0 when the clock reads between
// the server's times just before and after (within `slackNs`).
int64_t ErrorFromServer(const NtpClock& clock, const SntpTestServer& ntp, int64_t slackNs,
                        bool* hasTime) {
  // The server's time is taken on both sides of the clock's reading, so the time this thread
  // spends between the calls is not counted as error.
  const int64_t before = ntp.TimeAt(RealtimeNs());
  int64_t fileTime = 0;
  *hasTime = clock.Now(&fileTime);
  const int64_t after = ntp.TimeAt(RealtimeNs());
  // File time counts 100 ns units from its own epoch; this makes it Unix nanoseconds like the
  // server's. Without a time the result means nothing, so callers check `hasTime` too.
  const int64_t ns = (fileTime - kFileTimeUnixEpoch) * 100;
  if (ns < before - slackNs) return ns - before;
  // The extra 100 ns is one unit of file time, the finest step the clock can show. A positive
  // result means the clock is ahead, a negative one that it is behind.
  if (ns > after + 100 + slackNs) return ns - after;
  return 0;
}

TEST(NtpClock, FollowsTheRateOfAServerBetweenPolls) {
  SntpTestServer ntp(250'000'000, 500);  // 0.25 s ahead, 500 ppm fast
  ServerEvents events(SystemClock());
  // The polling values are the shortest and longest interval in ms, the queries in a poll and the
  // wait for an answer in ms. The first burst is always three queries, so five polls of four are
  // reached at 3 + 5 * 4 = 23 answers.
  NtpClock clock("fast", "127.0.0.1", ntp.Port(), SystemClock(), events, {1000, 1000, 4, 100});
  // Five polls after the first burst: a rate over 5 s.
  ASSERT_TRUE(WaitFor([&] { return ntp.Answered() >= 3 + 5 * 4; }));
  ntp.SetFault(SntpFault::kSilent);
  const int64_t silentNs = RealtimeNs();
  // 2.5 s later (fewer than 4 missed polls) a clock that kept only the
  // offset would be at least 1.25 ms behind.
  std::this_thread::sleep_until(std::chrono::system_clock::now() +
                                std::chrono::nanoseconds(silentNs + 2'500'000'000 - RealtimeNs()));
  bool hasTime = false;
  // The slack of 0.6 ms is less than half of the 1.25 ms that 500 ppm build up in 2.5 s, so a
  // clock that ignored the rate could not pass.
  EXPECT_EQ(ErrorFromServer(clock, ntp, 600'000, &hasTime), 0);
  EXPECT_TRUE(hasTime);
}

// The time is read off the poll: a poll waiting on a silent server holds
// no reader, so a row never waits for the network.
TEST(NtpClock, ATimeReadDoesNotWaitForAPollUnderWay) {
  SntpTestServer ntp(0);
  // Declared outside the clock's block, so the events outlive the clock that reports to them.
  ServerEvents events(SystemClock());
  testing::internal::CaptureStderr();
  {
    // A poll is one query, which waits a second for its answer.
    NtpClock clock("slow", "127.0.0.1", ntp.Port(), SystemClock(), events, {100, 100, 1, 1000});
    // Waits for the first burst, so the clock has a time to give once the server falls silent.
    ASSERT_TRUE(WaitFor([&] { return ntp.Answered() >= 3; }));
    ntp.SetFault(SntpFault::kSilent);
    // A query has come and goes unanswered: the poll waits now.
    ASSERT_TRUE(WaitFor([&] { return ntp.Received() > ntp.Answered(); }));
    const auto start = std::chrono::steady_clock::now();
    int64_t fileTime = 0;
    EXPECT_TRUE(clock.Now(&fileTime));
    // Half of the poll's one-second wait: a read that queued behind the poll would normally take
    // longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  testing::internal::GetCapturedStderr();
}

TEST(NtpClock, ConvergesWithinOneBurstAfterAStepAndPollsSoonerAfterIt) {
  SntpTestServer ntp(0);
  ServerEvents events(SystemClock());
  testing::internal::CaptureStderr();
  {
    NtpClock clock("step", "127.0.0.1", ntp.Port(), SystemClock(), events, {200, 800, 4, 100});
    // Three polls that agree: the interval has grown from 200 to 800 ms.
    ASSERT_TRUE(WaitFor([&] { return ntp.Answered() >= 3 + 3 * 4; }));
    // All 15 answers so far were given before the step, so the next burst sees only the moved
    // time.
    ntp.Step(300'000'000);
    // The burst after the step and the first query of the next one.
    ASSERT_TRUE(WaitFor([&] { return ntp.Received() >= 3 + 4 * 4 + 1; }));
    bool hasTime = false;
    EXPECT_EQ(ErrorFromServer(clock, ntp, 1'000'000, &hasTime), 0);
    EXPECT_TRUE(hasTime);
    // Queries 0 to 2 are the first burst, 3 to 14 three polls of four, 15 to 18 the burst after
    // the step, and 19 opens the next poll. The differences below so run from the start of one
    // poll to the start of the next.
    const std::vector<int64_t> at = ntp.QueryTimes();
    ASSERT_GE(at.size(), 20u);
    EXPECT_GE(at[15] - at[11], 790'000'000);  // a steady server: the longest interval
    EXPECT_LT(at[19] - at[15], 600'000'000);  // a moved one: the shortest
  }
  // The clock is gone by now, so nothing more can be written while the text is checked.
  const std::string out = testing::internal::GetCapturedStderr();
  double movedMs = 0;
  const std::string lead =
      "gstserver: \"step\": NTP server 127.0.0.1:" + std::to_string(ntp.Port()) +
      ": its time moved by ";
  ASSERT_EQ(out.substr(0, lead.size()), lead) << out;
  EXPECT_EQ(std::sscanf(out.c_str() + lead.size(), "%lf ms\n", &movedMs), 1);
  EXPECT_NEAR(movedMs, 300, 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const std::vector<nlohmann::json> said =
      TakeEventLines([&](char* buffer, int32_t capacity, int32_t* length) {
        return events.Take(buffer, capacity, length);
      });
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["event"], "time_source_step");
  EXPECT_EQ(said[0]["time_source"], "step");
  // The size is compared with the printed one, not with 300: both must come from the same
  // measurement, apart from rounding in print.
  EXPECT_NEAR(said[0]["size_ms"].get<double>(), movedMs, 0.001);
  EXPECT_EQ(said[0]["text"].get<std::string>() + "\n", out);
}

TEST(NtpClock, IsStaleAfterFourMissedPollsAndSaysSoOnceEachWay) {
  struct Case {
    SntpFault fault;
    std::string why;
    // Silence is not a refusal, so the first case expects no such event, while a bad reply does
    // refuse.
    std::string refusal;  // the reason of the one refusal said, if any
  };
  const Case cases[] = {
      {SntpFault::kSilent, "no answer within 50 ms", ""},
      {SntpFault::kZeroTransmit, "answer without a receive or transmit time", "bad_reply"},
  };
  constexpr int64_t kIntervalMs = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SntpTestServer ntp(-40'000'000);
    ServerEvents events(SystemClock());
    testing::internal::CaptureStderr();
    {
      NtpClock clock("QVNTP", "127.0.0.1", ntp.Port(), SystemClock(), events,
                     {kIntervalMs, kIntervalMs, 2, 50});
      int64_t fileTime = 0;
      // A time must be there before the fault, or the wait for its loss below would end at once.
      ASSERT_TRUE(clock.Now(&fileTime));
      ntp.SetFault(c.fault);
      const int64_t faultMs = MonotonicMs();
      const int received = ntp.Received();
      ASSERT_TRUE(WaitFor([&] { return !clock.Now(&fileTime); }));
      // Losing the time sooner than 4 * 150 = 600 ms would mean that fewer than four polls were
      // allowed to fail. The query count says the same: four polls of two make at least 8.
      EXPECT_GE(MonotonicMs() - faultMs, 4 * kIntervalMs);
      EXPECT_GE(ntp.Received() - received, 4 * 2);
      ntp.SetFault(SntpFault::kNone);
      ASSERT_TRUE(WaitFor([&] { return clock.Now(&fileTime); }));
      bool hasTime = false;
      EXPECT_EQ(ErrorFromServer(clock, ntp, 1'000'000, &hasTime), 0);
    }
    const std::string server =
        "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(ntp.Port());
    const std::string stale =
        server + ": no answer to 4 polls (" + c.why + "): time stale, none given until it answers";
    const std::string again = server + " answers again";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), stale + "\n" + again + "\n");
    std::vector<nlohmann::json> said =
        TakeEventLines([&](char* buffer, int32_t capacity, int32_t* length) {
          return events.Take(buffer, capacity, length);
        });
    const std::vector<nlohmann::json> refused = EventsNamed(said, "time_source_refused");
    // At least eight bad replies arrive in the second case, yet only one refusal is reported.
    ASSERT_EQ(refused.size(), c.refusal.empty() ? 0u : 1u);
    if (!refused.empty()) {
      EXPECT_EQ(refused[0]["reason"], c.refusal);
      EXPECT_EQ(refused[0]["why"], c.why);
    }
    // With the refusal taken out, the two remaining events can be checked by position: stale
    // first, then recovered.
    std::erase_if(said,
                  [](const nlohmann::json& e) { return e["event"] == "time_source_refused"; });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0]["event"], "time_source_stale");
    EXPECT_EQ(said[0]["text"], stale);
    EXPECT_EQ(said[1]["event"], "time_source_recovered");
    EXPECT_EQ(said[1]["text"], again);
    EXPECT_EQ(said[1]["time_source"], "QVNTP");
  }
}

TEST(NtpClock, KissOfDeathDenyStopsTheQueriesAndRateDoublesTheInterval) {
  constexpr int64_t kIntervalMs = 150;
  const NtpPolling polling{kIntervalMs, kIntervalMs, 2, 50};
  // Takes the events gathered so far, checks that there is just one and returns it for the caller
  // to compare.
  const auto refusals = [](ServerEvents& events) {
    const std::vector<nlohmann::json> said =
        TakeEventLines([&](char* buffer, int32_t capacity, int32_t* length) {
          return events.Take(buffer, capacity, length);
        });
    EXPECT_EQ(said.size(), 1u);
    return said.empty() ? nlohmann::json() : said[0];
  };
  {
    SntpTestServer ntp(0);
    ServerEvents events(SystemClock());
    testing::internal::CaptureStderr();
    {
      NtpClock clock("QVNTP", "127.0.0.1", ntp.Port(), SystemClock(), events, polling);
      int64_t fileTime = 0;
      ASSERT_TRUE(clock.Now(&fileTime));
      ntp.SetFault(SntpFault::kDeny);
      const int received = ntp.Received();
      ASSERT_TRUE(WaitFor([&] { return !clock.Now(&fileTime); }));
      // A normal poll here has two queries; the kiss ends it after the first, so the count rises
      // by one only.
      EXPECT_EQ(ntp.Received(), received + 1);
      // Four whole intervals, 600 ms, in which a clock that went on polling would be noticed.
      usleep(4 * kIntervalMs * 1000);  // time for polls that must not come
      EXPECT_EQ(ntp.Received(), received + 1);
      // The time got before the DENY is not carried on either.
      EXPECT_FALSE(clock.Now(&fileTime));
    }
    const std::string line =
        "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(ntp.Port()) +
        ": kiss-o'-death \"DENY\": no more queries to this server";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    const nlohmann::json refusal = refusals(events);
    EXPECT_EQ(refusal["event"], "time_source_refused");
    EXPECT_EQ(refusal["reason"], "DENY");
    EXPECT_EQ(refusal["text"], line);
  }
  {
    SntpTestServer ntp(0);
    // Set before the clock exists, so that its very first query gets the kiss.
    ntp.SetFault(SntpFault::kRate);
    ServerEvents events(SystemClock());
    testing::internal::CaptureStderr();
    {
      NtpClock clock("QVNTP", "127.0.0.1", ntp.Port(), SystemClock(), events, polling);
      EXPECT_EQ(ntp.Received(), 1);
      ntp.SetFault(SntpFault::kNone);
      int64_t fileTime = 0;
      // One query at creation, one full poll of two, and the first of the poll after it: four in
      // all.
      ASSERT_TRUE(WaitFor([&] { return ntp.Received() >= 1 + 2 + 1; }));
      EXPECT_TRUE(clock.Now(&fileTime));
      const std::vector<int64_t> at = ntp.QueryTimes();
      ASSERT_GE(at.size(), 4u);
      EXPECT_GE(at[1] - at[0], 2 * kIntervalMs * 1'000'000);
      // Query 1 opens the good poll and query 3 the next one. A good answer does not bring the
      // interval back: it stays at 2 * 150 = 300 ms, as the message says.
      EXPECT_GE(at[3] - at[1], 2 * kIntervalMs * 1'000'000);
    }
    const std::string line =
        "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(ntp.Port()) +
        ": kiss-o'-death \"RATE\": polling every 0.300 s";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    const nlohmann::json refusal = refusals(events);
    EXPECT_EQ(refusal["event"], "time_source_refused");
    EXPECT_EQ(refusal["reason"], "RATE");
    EXPECT_EQ(refusal["text"], line);
  }
}

// chronyd's own view of its offset: "System time : X seconds slow|fast of
// NTP time" from chronyc tracking, as NTP time minus system time in 100 ns.
bool ChronyOffset(const std::string& socket, const std::string& dir, int64_t* offset100ns) {
  const std::string out = dir + "/tracking.txt";
  const std::string command =
      std::string("'") + CHRONYC_PATH + "' -h '" + socket + "' tracking >'" + out + "' 2>&1";
  // Fails as long as chronyd does not answer on its socket, which lets the caller poll this
  // function while the daemon starts.
  if (RunShell(command) != 0) return false;
  for (const std::string& line : Lines(ReadFile(out))) {
    double seconds = 0;
    // Room for the seven characters that %7s may store and the terminator. "slow" means the system
    // clock is behind NTP time, so the offset is positive: 2.5 seconds slow gives 25,000,000.
    char direction[8] = {};
    if (std::sscanf(line.c_str(), "System time : %lf seconds %7s of NTP time", &seconds,
                    direction) == 2) {
      *offset100ns =
          static_cast<int64_t>(seconds * 1e7 * (std::string(direction) == "slow" ? 1 : -1));
      return true;
    }
  }
  return false;
}

TEST_F(TimeSourceTest, FollowsARealChronydWithinAMillisecondOfItsOwnOffset) {
  ASSERT_TRUE(FileExists(CHRONYD_PATH))
      << CHRONYD_PATH << " is missing: run scripts/setup.sh with this build folder";
  const std::string dir = env.dir();  // mode 700, as chronyd wants for its socket's folder
  const std::string socket = dir + "/chronyd.sock";
  const uint16_t port = FreeUdpPort();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // chronyd reads it. "local" lets it serve time without a source of its own, and "manual" allows
  // the settime below.
  std::ofstream(dir + "/chronyd.conf")
      << "port " << port << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 10\n"
      << "manual\ncmdport 0\nbindcmdaddress " << socket << "\npidfile " << dir
      << "/chronyd.pid\ndriftfile " << dir << "/chronyd.drift\n";
  // -x: the system clock is never touched; -d: in the foreground, ours to end.
  ChildProcess chronyd(
      {CHRONYD_PATH, "-d", "-x", "-u", "root", "-f", dir + "/chronyd.conf", "-L", "0"},
      dir + "/chronyd.log");
  int64_t offset = 0;
  bool up = false;
  // Up to 100 tries, 50 ms apart: at least 5 s for the daemon to open its socket.
  for (int i = 0; i < 100 && !up; ++i) {
    up = ChronyOffset(socket, dir, &offset);
    if (!up) usleep(50'000);
  }
  ASSERT_TRUE(up) << ReadFile(dir + "/chronyd.log");
  // Its time set 2 to 3 s ahead (whole seconds of local time).
  const time_t ahead = std::time(nullptr) + 3;
  tm local{};
  localtime_r(&ahead, &local);
  char clockText[16];
  // Only the time of day is passed, without fractions, which is why the step is not a fixed number
  // of seconds.
  std::strftime(clockText, sizeof clockText, "%H:%M:%S", &local);
  const std::string settime = std::string("'") + CHRONYC_PATH + "' -h '" + socket + "' settime " +
                              clockText + " >/dev/null";
  ASSERT_EQ(RunShell(settime), 0);
  ASSERT_TRUE(ChronyOffset(socket, dir, &offset));
  // More than one second, to prove that settime took effect. Otherwise the comparison below could
  // pass with both offsets near zero.
  EXPECT_GT(offset, 10'000'000);

  // Written only after chronyd's time was moved, since the server sends its first queries when it
  // is created.
  env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(port) + "\n");
  IDeviceServer* server = nullptr;
  INtpTime* time = TimeSource(&server);
  ASSERT_NE(time, nullptr);
  int64_t measured = 0;
  EXPECT_EQ(OffsetFromSystem(time, &measured), S_OK);
  // Two independent views of one offset, the server's over the network and chronyd's own, agree
  // within 1 ms.
  EXPECT_NEAR(measured, offset, 10'000);
  time->Release();
  server->Release();
  chronyd.End();
}

}  // namespace
