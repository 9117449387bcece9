// Which RTP packets begin a frame, for the payloads whose headers tell it:
// with it, a frame after a lost one can be shown to be whole.
#pragma once

#include <cstddef>
#include <cstdint>

enum class RtpPayload { kOther, kRaw, kJpeg, kH264, kH265 };

// The payload of an RTP encoding name ("RAW", "JPEG", "H264", "H265").
RtpPayload PayloadOfEncoding(const char* encodingName);

// True when the packet's payload (data, size bytes) begins a frame: RAW
// (RFC 4175) at line 0, offset 0; JPEG (RFC 2435) at fragment offset 0;
// H.264 (RFC 6184) and H.265 (RFC 7798) at a parameter set, an access unit
// delimiter, an SEI or the first slice of a picture, also as the first unit
// of an aggregation or the start of a fragmented unit. False when it does
// not, or cannot be told.
bool BeginsFrame(RtpPayload payload, const uint8_t* data, size_t size);
