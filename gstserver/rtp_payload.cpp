#include "gstserver/rtp_payload.h"

#include <cstring>

namespace {

// An H.264 NAL unit starting at data: header byte, then the slice header,
// whose first field first_mb_in_slice is 0 when its first bit is 1.
bool H264UnitBegins(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  const int type = data[0] & 0x1f;
  if (type >= 6 && type <= 9) return true;
  return type >= 1 && type <= 5 && size >= 2 && (data[1] & 0x80) != 0;
}

// An H.265 NAL unit: 2 header bytes, then for a slice
// first_slice_segment_in_pic_flag.
bool H265UnitBegins(const uint8_t* data, size_t size) {
  if (size < 2) return false;
  const int type = (data[0] >> 1) & 0x3f;
  if ((type >= 32 && type <= 35) || type == 39) return true;
  return type <= 31 && size >= 3 && (data[2] & 0x80) != 0;
}

}  // namespace

RtpPayload PayloadOfEncoding(const char* encodingName) {
  if (encodingName == nullptr) return RtpPayload::kOther;
  if (std::strcmp(encodingName, "RAW") == 0) return RtpPayload::kRaw;
  if (std::strcmp(encodingName, "JPEG") == 0) return RtpPayload::kJpeg;
  if (std::strcmp(encodingName, "H264") == 0) return RtpPayload::kH264;
  if (std::strcmp(encodingName, "H265") == 0) return RtpPayload::kH265;
  return RtpPayload::kOther;
}

bool BeginsFrame(RtpPayload payload, const uint8_t* data, size_t size) {
  switch (payload) {
    case RtpPayload::kRaw:
      // Extended sequence number, then the first line's length, field and
      // line number, continuation bit and offset.
      return size >= 8 && (data[4] & 0x7f) == 0 && data[5] == 0 && (data[6] & 0x7f) == 0 &&
             data[7] == 0;
    case RtpPayload::kJpeg:
      return size >= 4 && data[1] == 0 && data[2] == 0 && data[3] == 0;
    case RtpPayload::kH264: {
      if (size < 1) return false;
      const int type = data[0] & 0x1f;
      if (type == 24) return size > 3 && H264UnitBegins(data + 3, size - 3);  // STAP-A
      if (type == 28) {                                                       // FU-A
        if (size < 2 || (data[1] & 0x80) == 0) return false;
        const uint8_t unit[2] = {static_cast<uint8_t>(data[1] & 0x1f),
                                 static_cast<uint8_t>(size > 2 ? data[2] : 0)};
        return H264UnitBegins(unit, size > 2 ? 2 : 1);
      }
      return H264UnitBegins(data, size);
    }
    case RtpPayload::kH265: {
      if (size < 2) return false;
      const int type = (data[0] >> 1) & 0x3f;
      if (type == 48) return size > 4 && H265UnitBegins(data + 4, size - 4);  // AP
      if (type == 49) {                                                       // FU
        if (size < 3 || (data[2] & 0x80) == 0) return false;
        const uint8_t unit[3] = {static_cast<uint8_t>((data[2] & 0x3f) << 1), 0,
                                 static_cast<uint8_t>(size > 3 ? data[3] : 0)};
        return H265UnitBegins(unit, size > 3 ? 3 : 2);
      }
      return H265UnitBegins(data, size);
    }
    case RtpPayload::kOther:
      break;
  }
  return false;
}
