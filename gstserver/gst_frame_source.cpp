#include "gstserver/gst_frame_source.h"

#include <gio/gio.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "gstserver/drop_count_message.h"
#include "platform/file_time.h"
#include "platform/udp_receive.h"

namespace {

constexpr int kFirstRetryMs = 250;
constexpr int kLastRetryMs = 4000;
// A capture instant further back than this is not believed.
constexpr int64_t kMaxCaptureAgeNs = 1'000'000'000;
// The kernel's receive time is, however long the server stalled.
constexpr int64_t kMaxReceiveAgeNs = 60'000'000'000;

// When the datagram in `buffer` reached the socket of `pad`'s udpsrc (its
// DTS, the kernel's receive time), read at nowNs: false, *arrivalNs
// untouched, where that is not known or not believable.
bool KernelReceiveNs(GstPad* pad, GstBuffer* buffer, int64_t nowNs, int64_t* arrivalNs) {
  GstElement* udpSource = GST_ELEMENT(GST_PAD_PARENT(pad));
  if (!GST_BUFFER_DTS_IS_VALID(buffer) || udpSource == nullptr) return false;
  const int64_t instantNs =
      static_cast<int64_t>(gst_element_get_base_time(udpSource) + GST_BUFFER_DTS(buffer));
  if (instantNs > nowNs || nowNs - instantNs >= kMaxReceiveAgeNs) return false;
  *arrivalNs = instantNs;
  return true;
}

// Each buffer is taken by a probe on the sink's pad, on the source's own
// thread: no queue, no sample, no thread hop per packet; a slow probe holds
// the source back (the socket or the driver keeps what comes meanwhile)
// rather than losing buffers. The sink never waits for the clock.
constexpr const char* kServerTail =
    " ! fakesink name=tiklo_sink sync=false async=false enable-last-sample=false";

// What wakes the pipeline's thread: a failure, the stream's end, or the
// application's own (a stop, a refusal).
constexpr GstMessageType kWakingMessages =
    static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION);

// Every other message is dropped as it is posted, so that it wakes nothing.
GstBusSyncReply KeepWaking(GstBus*, GstMessage* message, gpointer) {
  return (GST_MESSAGE_TYPE(message) & kWakingMessages) != 0 ? GST_BUS_PASS : GST_BUS_DROP;
}

GstMessage* WakeMessage() {
  return gst_message_new_application(nullptr, gst_structure_new_empty("tiklo-wake"));
}

// What the description is made of, as far as numbering cares.
struct PipelineParts {
  bool captureSource = false;  // v4l2src
  bool udpSource = false;
  bool jitterBuffer = false;       // rtpjitterbuffer, or inside rtpbin or rtspsrc
  bool timedJitterBuffer = false;  // one whose PTS are not the RTP time's (mode is not none)
  bool depayloader = false;
  bool rtpSession = false;                 // rtpbin, rtspsrc: RTCP of their own
  GstElement* udpSourceElement = nullptr;  // the last udpsrc found, not referenced
};

PipelineParts ReadParts(GstElement* pipeline) {
  PipelineParts parts;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr) {
      const std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
      parts.captureSource |= name == "v4l2src";
      if (name == "udpsrc") {
        parts.udpSource = true;
        parts.udpSourceElement = element;
      }
      parts.jitterBuffer |= name == "rtpjitterbuffer" || name == "rtpbin" || name == "rtspsrc";
      parts.rtpSession |= name == "rtpbin" || name == "rtspsrc" || name == "rtpsession";
      // Its PTS follow arrival (skew, B-frames clamped) unless the mode is none (0).
      const char* mode = name == "rtpjitterbuffer"               ? "mode"
                         : name == "rtpbin" || name == "rtspsrc" ? "buffer-mode"
                                                                 : nullptr;
      if (mode != nullptr) {
        int value = 0;
        g_object_get(element, mode, &value, nullptr);
        parts.timedJitterBuffer |= value != 0;
      }
      parts.depayloader |= klass != nullptr && std::strstr(klass, "Depayloader") != nullptr;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return parts;
}

// RTP payload types 64 to 95 are RTCP's packet types 192 to 223 with the
// marker bit set: never RTP where RTCP shares the port (RFC 5761, 4).
bool IsRtcpPayloadType(unsigned payloadType) { return payloadType >= 64 && payloadType <= 95; }

constexpr const char* kNtp64Uri = "urn:ietf:params:rtp-hdrext:ntp-64";

// The id the caps give the ntp-64 header extension (extmap-N, a URI or an
// array of direction, URI and attributes); 0 for none.
int Ntp64ExtensionId(const GstStructure* structure) {
  const int fields = gst_structure_n_fields(structure);
  for (int i = 0; i < fields; ++i) {
    const char* name = gst_structure_nth_field_name(structure, i);
    int id = 0;
    if (std::sscanf(name, "extmap-%d", &id) != 1 || id < 1 || id > 255) continue;
    const GValue* value = gst_structure_get_value(structure, name);
    const char* uri = nullptr;
    if (G_VALUE_HOLDS_STRING(value)) {
      uri = g_value_get_string(value);
    } else if (GST_VALUE_HOLDS_ARRAY(value) && gst_value_array_get_size(value) >= 2) {
      const GValue* second = gst_value_array_get_value(value, 1);
      if (G_VALUE_HOLDS_STRING(second)) uri = g_value_get_string(second);
    }
    if (uri != nullptr && std::strcmp(uri, kNtp64Uri) == 0) return id;
  }
  return 0;
}

// The ntp-64 timestamp a packet carries under id (one- or two-byte
// header); 0 for none.
uint64_t Ntp64OfPacket(GstRTPBuffer* rtp, int id) {
  gpointer data = nullptr;
  guint size = 0;
  guint8 appBits = 0;
  if (!gst_rtp_buffer_get_extension_onebyte_header(rtp, static_cast<guint8>(id), 0, &data, &size) &&
      !gst_rtp_buffer_get_extension_twobytes_header(rtp, &appBits, static_cast<guint8>(id), 0,
                                                    &data, &size)) {
    return 0;
  }
  if (size != 8) return 0;
  // Byte by byte: the element's data follows its one- or two-byte header, unaligned.
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i) stamp = stamp << 8 | bytes[i];
  return stamp;
}

// Drops every message of the RTCP pipeline: it wakes nobody, and a port
// taken shows in its state change.
GstBusSyncReply DropMessage(GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }

constexpr const char* kTransportStreamHint =
    "an MPEG transport stream carries no frame numbers the server can read: end the source "
    "with a demultiplexer and a parser of its video, e.g. \"... ! tsdemux ! h264parse\" "
    "(over RTP: \"... ! rtpjitterbuffer mode=none ! rtpmp2tdepay ! tsdemux ! h264parse\")";

}  // namespace

GstFrameSource::GstFrameSource(const LiveDevice& device, int position, const Clock& clock,
                               ServerEvents& events, ProcessStalls& stalls)
    : device(device),
      clock(clock),
      report(events, position, device.utf8Name, clock.MonotonicNs()),
      stalls(stalls) {
  if (device.rate.Known()) {
    fps = device.rate.Fps();
    settled = true;
  }
  thread = std::thread(&GstFrameSource::Run, this);
}

GstFrameSource::~GstFrameSource() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (bus != nullptr) gst_bus_post(bus, WakeMessage());
  }
  changed.notify_all();
  thread.join();
}

void GstFrameSource::Tick(int64_t nowNs) {
  {
    std::lock_guard lock(numberingMutex);
    TakeStall();
    numbering.Tick(nowNs, &output);
    if (!output.Empty()) Publish(nowNs, clock.SystemTime100ns());
  }
  report.Tick(nowNs);
}

void GstFrameSource::TakeStall() {
  Stall stall;
  if (stalls.Last(&stall) && stall.endNs != stallEndNs) {
    stallEndNs = stall.endNs;
    numbering.OwnStall(stall.startNs, stall.endNs);
  }
}

void GstFrameSource::WaitSettled(int64_t deadlineNs) {
  std::unique_lock lock(mutex);
  // A deadline already past becomes a wait of zero, which still checks settled once and returns.
  const int64_t leftNs = std::max<int64_t>(0, deadlineNs - clock.MonotonicNs());
  changed.wait_for(lock, std::chrono::nanoseconds(leftNs), [this] { return settled; });
}

// Called from both threads and harmless to repeat. StartSession calls it with numberingMutex held,
// so code holding mutex must not go on to take numberingMutex, or the two threads could deadlock.
void GstFrameSource::Settle() {
  {
    std::lock_guard lock(mutex);
    settled = true;
  }
  changed.notify_all();
}

bool GstFrameSource::Stopping() {
  std::lock_guard lock(mutex);
  return stopping;
}

bool GstFrameSource::Pause(int64_t ms) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void GstFrameSource::Run() {
  int retryMs = kFirstRetryMs;
  while (RunPipeline()) {
    Settle();
    if (delivered.exchange(false)) retryMs = kFirstRetryMs;
    if (Pause(retryMs)) return;
    retryMs = std::min(retryMs * 2, kLastRetryMs);
  }
  Settle();
  // Stopped for good; the polls say its silence.
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return stopping; });
}

bool GstFrameSource::RunPipeline() {
  if (Stopping()) return false;
  const std::string description = device.source + kServerTail;
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (pipeline == nullptr) {
    const std::string what = std::string("cannot build the pipeline: ") +
                             (error != nullptr ? error->message : "unknown error");
    report.Failed(what);
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gst_object_ref_sink(pipeline);
  const PipelineParts parts = ReadParts(pipeline);
  if (parts.depayloader && (!parts.jitterBuffer || parts.timedJitterBuffer)) {
    // Its PTS would be arrival times, which number nothing.
    report.Failed(
        "an RTP depayloader needs PTS from RTP time: put \"rtpjitterbuffer mode=none\" before it "
        "(rtspsrc: buffer-mode=none), or end the source before the depayloader");
    gst_object_unref(pipeline);
    return false;
  }
  // The RTP sessions inside (rtspsrc's, rtpbin's) hand over the RTCP they receive.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(OnElementAdded), this);
  {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      OnElementAdded(nullptr, nullptr, GST_ELEMENT(g_value_get_object(&item)), this);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "tiklo_sink");
  arrivalClock = parts.captureSource || (parts.udpSource && !parts.jitterBuffer);
  // The sink gets udpsrc's datagrams one for one: the DTS udpsrc gives each
  // from its control data is the kernel's receive time.
  receiveTimes = parts.udpSource && !parts.jitterBuffer && !parts.depayloader;
  receiveFd = -1;
  sessionStarted = false;
  GstPad* datagrams = nullptr;
  if (parts.udpSourceElement != nullptr) {
    // Control data with every datagram: its receive time and the kernel's drops.
    gst_util_set_object_arg(G_OBJECT(parts.udpSourceElement), "socket-timestamp", "realtime");
    datagrams = gst_element_get_static_pad(parts.udpSourceElement, "src");
    if (datagrams != nullptr) {
      gst_pad_add_probe(datagrams, GST_PAD_PROBE_TYPE_BUFFER, OnDatagram, this, nullptr);
    }
  }
  GstPad* taken = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(taken, GST_PAD_PROBE_TYPE_BUFFER, OnSinkBuffer, this, nullptr);
  gst_object_unref(taken);

  if (parts.udpSourceElement != nullptr &&
      gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
    OpenReceiveSocket(parts.udpSourceElement);
  }
  GstBus* pipelineBus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(pipelineBus, KeepWaking, nullptr, nullptr);
  {
    std::lock_guard lock(mutex);
    bus = pipelineBus;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // RTP from udpsrc to the sink (a jitter buffer between them or not).
  GstElement* rtcpPipeline =
      parts.udpSourceElement != nullptr && !parts.depayloader && !parts.rtpSession
          ? StartRtcpPipeline(parts.udpSourceElement)
          : nullptr;
  bool again = true;
  while (true) {
    if (refused) {
      again = false;
      break;
    }
    if (Stopping()) break;
    GstMessage* message =
        gst_bus_timed_pop_filtered(pipelineBus, GST_CLOCK_TIME_NONE, kWakingMessages);
    if (message == nullptr) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION) {
      gst_message_unref(message);
      continue;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      const char* element =
          GST_MESSAGE_SRC(message) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
      report.Failed(failure->message, element != nullptr ? element : "");
      g_error_free(failure);
    } else {
      report.Failed("the stream ended");
    }
    gst_message_unref(message);
    break;
  }
  {
    std::lock_guard lock(mutex);
    bus = nullptr;
  }
  if (rtcpPipeline != nullptr) {
    gst_element_set_state(rtcpPipeline, GST_STATE_NULL);
    gst_object_unref(rtcpPipeline);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  receiveFd = -1;
  if (datagrams != nullptr) gst_object_unref(datagrams);
  {
    // The streaming thread has ended: what the numbering holds is final.
    std::lock_guard lock(numberingMutex);
    numbering.Flush(&output);
    Publish(clock.MonotonicNs(), clock.SystemTime100ns());
  }
  gst_object_unref(pipelineBus);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return again && !Stopping();
}

GstPadProbeReturn GstFrameSource::OnSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  return static_cast<GstFrameSource*>(self)->OnBuffer(pad, buffer) ? GST_PAD_PROBE_OK
                                                                   : GST_PAD_PROBE_DROP;
}

bool GstFrameSource::StartSession(GstCaps* caps) {
  const GstStructure* structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  isRtp = structure != nullptr && gst_structure_has_name(structure, "application/x-rtp");
  const char* encoding = isRtp ? gst_structure_get_string(structure, "encoding-name") : nullptr;
  if ((structure != nullptr && gst_structure_has_name(structure, "video/mpegts")) ||
      (encoding != nullptr && std::strcmp(encoding, "MP2T") == 0)) {
    report.Failed(kTransportStreamHint);
    return false;
  }
  payload = PayloadOfEncoding(encoding);
  ntp64Id = isRtp ? Ntp64ExtensionId(structure) : 0;
  withoutCaptureTimes = !isRtp;
  int clockRate = 0;
  rtpClockRate =
      isRtp && gst_structure_get_int(structure, "clock-rate", &clockRate) && clockRate > 0
          ? clockRate
          : 90000;
  if (device.rtp && !isRtp) {
    const std::string what = std::string("not an RTP stream: ") +
                             (structure != nullptr ? gst_structure_get_name(structure) : "no caps");
    report.Failed(what);
    return false;
  }
  FrameRate rate = device.rate;
  int num = 0;
  int den = 1;
  if (structure != nullptr && gst_structure_get_fraction(structure, "framerate", &num, &den) &&
      num > 0 && den > 0) {
    rate = FrameRate{num, den};
  }
  if (!rate.Known()) {
    report.Failed("the stream gives no frame rate: give rate= on its line");
    return false;
  }
  fps = rate.Fps();
  report.PipelineStarted();
  std::lock_guard lock(numberingMutex);
  numbering.BeginSession(rate);
  stampsCaptureTimes = isRtp;
  senderClock.SetClockRate(rtpClockRate, &clockNotes);
  SayClockNotes();
  Settle();
  return true;
}

bool GstFrameSource::OnBuffer(GstPad* pad, GstBuffer* buffer) {
  // Refused: what comes until the pipeline is torn down goes unread.
  if (refused) return false;
  const int64_t nowNs = clock.MonotonicNs();
  const int64_t system100ns = clock.SystemTime100ns();
  GstElement* sink = GST_ELEMENT(GST_PAD_PARENT(pad));
  if (!sessionStarted) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const bool started = StartSession(caps);
    if (caps != nullptr) gst_caps_unref(caps);
    if (!started) {
      refused = true;
      gst_element_post_message(sink, WakeMessage());
      return false;
    }
    sessionStarted = true;
    baseTime = gst_element_get_base_time(sink);
  }
  BufferFacts facts;
  facts.arrivalNs = nowNs;
  facts.hasOffset = GST_BUFFER_OFFSET_IS_VALID(buffer) && GST_BUFFER_OFFSET_END_IS_VALID(buffer) &&
                    GST_BUFFER_OFFSET_END(buffer) == GST_BUFFER_OFFSET(buffer) + 1;
  facts.offset = GST_BUFFER_OFFSET(buffer);
  facts.hasPts = GST_BUFFER_PTS_IS_VALID(buffer);
  facts.ptsNs = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  if (receiveTimes && GST_BUFFER_DTS_IS_VALID(buffer)) {
    const int64_t instantNs = static_cast<int64_t>(baseTime + GST_BUFFER_DTS(buffer));
    if (instantNs <= nowNs && nowNs - instantNs < kMaxReceiveAgeNs) facts.arrivalNs = instantNs;
  } else if (arrivalClock && facts.hasPts) {
    const int64_t instantNs = static_cast<int64_t>(baseTime + GST_BUFFER_PTS(buffer));
    if (instantNs <= nowNs && nowNs - instantNs < kMaxCaptureAgeNs) facts.arrivalNs = instantNs;
  }
  uint64_t ntp64 = 0;
  if (isRtp) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      // Refused as RTP: sender and receiver reports (200 to 204) on the RTP port.
      ReadRtcp(buffer, facts.arrivalNs);
      return true;
    }
    // RTCP's other packet types, which pass for RTP with a marker.
    if (IsRtcpPayloadType(gst_rtp_buffer_get_payload_type(&rtp))) {
      gst_rtp_buffer_unmap(&rtp);
      ReadRtcp(buffer, facts.arrivalNs);
      return true;
    }
    if (ntp64Id != 0 && gst_rtp_buffer_get_extension(&rtp)) ntp64 = Ntp64OfPacket(&rtp, ntp64Id);
    facts.rtp = true;
    facts.marker = gst_rtp_buffer_get_marker(&rtp);
    facts.rtpTime = gst_rtp_buffer_get_timestamp(&rtp);
    facts.sequence = gst_rtp_buffer_get_seq(&rtp);
    facts.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    facts.clockRate = rtpClockRate;
    facts.startsFrame =
        BeginsFrame(payload, static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                    gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
  }
  std::lock_guard lock(numberingMutex);
  if (facts.rtp) {
    senderClock.Packet(facts.ssrc, &clockNotes);
    if (ntp64 != 0) {
      senderClock.Report(facts.ssrc, ntp64, facts.rtpTime, facts.arrivalNs, ReportVia::kNtp64,
                         &clockNotes);
    }
  }
  TakeStall();
  numbering.Feed(facts, &output);
  Publish(nowNs, system100ns);
  return true;
}

void GstFrameSource::Publish(int64_t nowNs, int64_t system100ns) {
  report.Numbered(output, nowNs);
  if (!output.frames.empty()) {
    for (const NumberedFrame& frame : output.frames) {
      FrameStamp stamp{};
      stamp.frame = frame.frame;
      stamp.perf = frame.arrivalNs / 100;
      if (stampsCaptureTimes) {
        stamp.reserved = senderClock.Capture100ns(static_cast<uint32_t>(frame.ticks),
                                                  frame.arrivalNs, &clockNotes);
      }
      stamp.time = system100ns - (nowNs - frame.arrivalNs) / 100 + kFileTimeUnixEpoch;
      // Arrivals never go back, but the system clock is read at each
      // publish, a few microseconds apart from the monotonic one: such a
      // hair is the reading's, not the stream's. A step of the system
      // clock stays visible.
      if (stamp.time < lastStampTime && lastStampTime - stamp.time < kReadingJitter100ns) {
        stamp.time = lastStampTime;
      }
      lastStampTime = stamp.time;
      ring.Push(stamp);
    }
    delivered = true;
  }
  output.Clear();
  SayClockNotes();
  if (stampsCaptureTimes) withoutCaptureTimes = senderClock.None();
}

void GstFrameSource::SayClockNotes() {
  for (const SenderClockNote& note : clockNotes) report.SenderClock(note);
  clockNotes.clear();
}

void GstFrameSource::ReadRtcp(GstBuffer* buffer, int64_t arrivalNs) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_validate_reduced(buffer) ||
      !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) {
    return;
  }
  std::lock_guard lock(numberingMutex);
  GstRTCPPacket packet;
  for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR) continue;
    guint32 ssrc = 0;
    guint64 ntp = 0;
    guint32 rtpTime = 0;
    guint32 packets = 0;
    guint32 octets = 0;
    gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
    senderClock.Report(ssrc, ntp, rtpTime, arrivalNs, ReportVia::kRtcp, &clockNotes);
  }
  gst_rtcp_buffer_unmap(&rtcp);
  SayClockNotes();
}

GstElement* GstFrameSource::StartRtcpPipeline(GstElement* udpSource) {
  GstCaps* caps = nullptr;
  int port = 0;
  gchar* address = nullptr;
  g_object_get(udpSource, "caps", &caps, "port", &port, "address", &address, nullptr);
  const bool rtp = caps != nullptr && !gst_caps_is_empty(caps) &&
                   gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-rtp");
  if (caps != nullptr) gst_caps_unref(caps);
  // RTCP goes to the odd port after an even RTP port (RFC 3550, 11); an odd
  // RTP port has no such neighbour, and a port of 0 is the system's choice.
  if (!rtp || port <= 0 || port % 2 != 0 || port >= 65535) {
    g_free(address);
    return nullptr;
  }
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* source = gst_element_factory_make("udpsrc", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (pipeline == nullptr || source == nullptr || sink == nullptr) {
    g_free(address);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  gst_object_ref_sink(pipeline);
  // Never shares the port: another stream's socket there keeps its datagrams.
  g_object_set(source, "port", port + 1, "address", address, "reuse", FALSE, nullptr);
  g_free(address);
  gst_util_set_object_arg(G_OBJECT(source), "socket-timestamp", "realtime");
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  gst_element_link(source, sink);
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnRtcpDatagram, this, nullptr);
  gst_object_unref(pad);
  GstBus* rtcpBus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(rtcpBus, DropMessage, nullptr, nullptr);
  gst_object_unref(rtcpBus);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!rtcpPortNoted) {
      rtcpPortNoted = true;
      report.Message(
          FormatLine("RTCP port %d cannot be opened (taken?): sender reports are read "
                     "only where they share the RTP port",
                     port + 1));
    }
    return nullptr;
  }
  return pipeline;
}

GstPadProbeReturn GstFrameSource::OnRtcpDatagram(GstPad* pad, GstPadProbeInfo* info,
                                                 gpointer self) {
  auto* source = static_cast<GstFrameSource*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const int64_t nowNs = source->clock.MonotonicNs();
  int64_t arrivalNs = nowNs;
  KernelReceiveNs(pad, buffer, nowNs, &arrivalNs);
  source->ReadRtcp(buffer, arrivalNs);
  return GST_PAD_PROBE_DROP;
}

void GstFrameSource::OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession") != 0) {
    return;
  }
  GObject* session = nullptr;
  g_object_get(element, "internal-session", &session, nullptr);
  if (session == nullptr) return;
  g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(OnSessionRtcp), self);
  g_object_unref(session);
}

void GstFrameSource::OnSessionRtcp(GObject*, GstBuffer* buffer, gpointer self) {
  auto* source = static_cast<GstFrameSource*>(self);
  source->ReadRtcp(buffer, source->clock.MonotonicNs());
}

void GstFrameSource::OpenReceiveSocket(GstElement* udpSource) {
  GSocket* socket = nullptr;
  g_object_get(udpSource, "used-socket", &socket, nullptr);
  if (socket == nullptr) return;
  receiveFd = g_socket_get_fd(socket);
  g_object_unref(socket);
  EnableDropCount(receiveFd);
  // What the description asks for is a floor; and the size the last
  // pipeline measured, so that a rebuilt one needs no new first second.
  int described = 0;
  g_object_get(udpSource, "buffer-size", &described, nullptr);
  receiveBufferBytes = std::max<int64_t>(receiveBufferBytes, described);
  SetReceiveBufferBytes(receiveFd, receiveBufferBytes);
  sizer = ReceiveBufferSizer();
}

GstPadProbeReturn GstFrameSource::OnDatagram(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* source = static_cast<GstFrameSource*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const int64_t nowNs = source->clock.MonotonicNs();
  int64_t arrivalNs = nowNs;
  if (KernelReceiveNs(pad, buffer, nowNs, &arrivalNs)) source->stalls.Received(arrivalNs, nowNs);
  source->report.Datagram(arrivalNs, TakeThreadDropCount());
  int64_t askedBytes = 0;
  if (source->receiveFd >= 0 &&
      source->sizer.Add(arrivalNs, static_cast<int64_t>(gst_buffer_get_size(buffer)),
                        &askedBytes)) {
    askedBytes = std::max(askedBytes, source->receiveBufferBytes.load());
    source->receiveBufferBytes = askedBytes;
    source->report.ReceiveBuffer(askedBytes, SetReceiveBufferBytes(source->receiveFd, askedBytes));
  }
  return GST_PAD_PROBE_OK;
}
