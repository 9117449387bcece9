// One frame source: a GStreamer pipeline made of the device's source
// description and the server's sink, which numbers (FrameNumbering) and
// stamps every frame on arrival into a StampRing, on the source's own
// streaming thread.
//
// A thread of its own runs the pipeline, asleep on its bus until the
// pipeline fails or ends or the source stops: it wakes only for that. What
// is due while a stream is quiet (frames the numbering holds, a silence)
// is done by the server's callers' polls (Tick). When it fails (device
// missing, stream gone, stream ended) GStreamer's error text goes to the
// debug output and the journal once, the source stops delivering, and the
// pipeline is built again after 0.25 s, 0.5 s, 1 s, 2 s, then every 4 s
// until it delivers again (which is reported too). A description that does
// not build, or a stream that gives no frame rate while its line gives
// none, is reported and left stopped. What the source says goes through
// FrameSourceEvents.
//
// A stream the server cannot number truthfully is refused with what to
// add to its description: an MPEG transport stream (demultiplex and parse
// its video), or an RTP depayloader without a jitter buffer before it (its
// PTS would be arrival times).
//
// Stamps: frame numbers from the stream (see FrameNumbering); perf is the
// monotonic clock at arrival in 100 ns units and time the matching FILETIME
// of the system clock. Arrival is taken as early as the stream tells it:
// for v4l2src, base time + PTS is the driver's capture instant on the
// pipeline clock (CLOCK_MONOTONIC); for RTP straight from udpsrc, the
// kernel's receive time of the datagram, from its own control data
// (udpsrc socket-timestamp=realtime; else the instant udpsrc read it).
// Stalls of the server's own process (ProcessStalls: datagrams read late,
// polls late) are handed to the numbering, so that they cost no frame.
//
// The udpsrc of a description (the last one, when it has several) gets a
// receive buffer for 2 s of its stream (ReceiveBufferSizer: 1 MiB until its
// first second is measured), and the kernel's count of the datagrams it
// dropped for a full buffer (SO_RXQ_OVFL) is read from each datagram's
// control data: "receive_overflow", and frames lost in such a span are the
// host's.
//
// Capture times (SenderClock): the sender's reports are read where the
// stream brings them: RTCP multiplexed on the RTP port (RFC 5761: told from
// RTP by its packet type, and never numbered), RTCP on the port after an
// even RTP port of the description's udpsrc (a socket of its own, which
// fails quietly but for one note when that port is taken), and whatever an
// RTP session inside the pipeline receives (rtspsrc, rtpbin); and the
// ntp-64 header extension of the packets where the caps name its id
// (extmap-N=urn:ietf:params:rtp-hdrext:ntp-64, as RTSP's SDP gives it).
// Each stamp's `reserved` is its frame's capture time (FILETIME, 0 unknown).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/frame_numbering.h"
#include "gstserver/frame_source_events.h"
#include "gstserver/gst_config.h"
#include "gstserver/process_stalls.h"
#include "gstserver/receive_buffer.h"
#include "gstserver/rtp_payload.h"
#include "gstserver/sender_clock.h"
#include "gstserver/server_events.h"
#include "gstserver/stamp_ring.h"
#include "platform/clock.h"

class GstFrameSource {
 public:
  // Starts the source's thread; gst_init must have run. It is the frame
  // source at `position`; its datagrams' receive times go to `stalls`,
  // whose stalls it heeds. `clock`, `events` and `stalls` must outlive the
  // object.
  GstFrameSource(const LiveDevice& device, int position, const Clock& clock, ServerEvents& events,
                 ProcessStalls& stalls);
  // Stops the pipeline and joins the thread.
  ~GstFrameSource();
  GstFrameSource(const GstFrameSource&) = delete;
  GstFrameSource& operator=(const GstFrameSource&) = delete;

  // Waits until the nominal rate is known (from the line, or from the caps
  // of the first frame) or the source has failed, or until deadlineNs on
  // the monotonic clock.
  void WaitSettled(int64_t deadlineNs);
  // The nominal frames per second: the caps' rate once a frame came, else
  // the line's, else 0.
  double Rate() const { return fps.load(); }
  // Up to capacity of the newest stamps, oldest first; never waits.
  int NewestStamps(FrameStamp* buffer, int capacity) const { return ring.Newest(buffer, capacity); }
  // False once it is known that the stream carries no capture times: it is
  // not RTP, or no report came in its first SenderClock::kNoneAfterNs of
  // frames (true again if one comes later). Never waits.
  bool MayCaptureTimes() const { return !withoutCaptureTimes.load(); }
  // A poll of the server at nowNs (monotonic), the source's only tick: lets
  // go of frames the numbering holds for a stream gone quiet and says a
  // silence. The numbering takes ticks more than 300 ms apart for the
  // process not running and then releases nothing: polled on the logger's
  // cadence in its own process, that is what such a gap is; polled rarely
  // or by nobody, what is held goes out with the next buffer or at the
  // pipeline's end, and a silence is said at the next poll. Waits for the
  // streaming thread's numbering of one buffer at most.
  void Tick(int64_t nowNs);

 private:
  void Run();
  // Waits ms; true when the source stops.
  bool Pause(int64_t ms);
  // One pipeline from build to tear-down; false when it must not be built again.
  bool RunPipeline();
  static GstPadProbeReturn OnSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn OnDatagram(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn OnRtcpDatagram(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static void OnElementAdded(GstBin* bin, GstBin* parent, GstElement* element, gpointer self);
  static void OnSessionRtcp(GObject* session, GstBuffer* buffer, gpointer self);
  // A pipeline of its own reading RTCP on the port after the udpsrc's,
  // playing; null when there is none to read.
  GstElement* StartRtcpPipeline(GstElement* udpSource);
  // The sender reports of an RTCP packet (compound or not) received at arrivalNs.
  void ReadRtcp(GstBuffer* buffer, int64_t arrivalNs);
  // Hands what the sender's clock noted to the events; under numberingMutex.
  void SayClockNotes();
  // Takes udpsrc's socket once it is open (READY).
  void OpenReceiveSocket(GstElement* udpSource);
  // A buffer reaching the sink's pad; false once the stream is refused
  // (the buffer is then dropped).
  bool OnBuffer(GstPad* pad, GstBuffer* buffer);
  // False, with the reason reported, for caps the source cannot stamp.
  bool StartSession(GstCaps* caps);
  void Settle();
  // Stamps what the numbering released and says what it noted; under
  // numberingMutex.
  void Publish(int64_t nowNs, int64_t system100ns);
  // Hands a stall not yet handed to the numbering; under numberingMutex.
  void TakeStall();
  bool Stopping();

  const LiveDevice device;
  const Clock& clock;
  FrameSourceEvents report;
  ProcessStalls& stalls;
  StampRing ring;
  std::atomic<double> fps{0};

  // The streaming thread's, and the pipeline's thread's between buffers.
  std::mutex numberingMutex;
  FrameNumbering numbering;
  NumberingOutput output;
  int64_t stallEndNs = 0;  // of the last stall handed to the numbering
  // A stamp's time is never below the one before by less than this: the
  // two clocks' reading, not the stream (1 ms, 100 ns units).
  static constexpr int64_t kReadingJitter100ns = 10000;
  bool stampsCaptureTimes = false;  // the stream is RTP: its stamps carry capture times
  SenderClock senderClock;
  std::vector<SenderClockNote> clockNotes;
  int ntp64Id = 0;              // the ntp-64 header extension's id in the caps; 0 for none
  int64_t lastStampTime = 0;    // FILETIME of the last stamp pushed
  bool sessionStarted = false;  // the first frame of this pipeline came
  bool isRtp = false;
  int32_t rtpClockRate = 90000;
  RtpPayload payload = RtpPayload::kOther;
  bool arrivalClock = false;  // base time + PTS is the capture or receive instant
  bool receiveTimes = false;  // the sink gets udpsrc's datagrams: DTS is their receive time
  // udpsrc's thread's, and the pipeline's thread's before it starts.
  int receiveFd = -1;  // the socket of the description's udpsrc, while it runs
  ReceiveBufferSizer sizer;
  std::atomic<int64_t> receiveBufferBytes{ReceiveBufferSizer::kFloorBytes};  // what pipelines ask
  bool depayloadedWithoutJitterBuffer = false;
  GstClockTime baseTime = 0;

  std::atomic<bool> delivered{false};  // a stamp came since the last failure report
  std::atomic<bool> refused{false};    // the stream cannot be stamped; stay stopped
  std::atomic<bool> withoutCaptureTimes{false};
  bool rtcpPortNoted = false;  // the pipeline's thread's
  std::mutex mutex;            // guards settled, stopping and bus
  std::condition_variable changed;
  bool settled = false;
  bool stopping = false;
  GstBus* bus = nullptr;  // the running pipeline's, which a stop wakes
  std::thread thread;
};
