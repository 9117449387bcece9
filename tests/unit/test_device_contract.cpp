/*
 * Checks what is agreed with separately built device servers: the order of the vtable entries, and
 * how the fixed-size UTF-16 fields of DeviceInfo are read. Fake interfaces are called through raw
 * vtable entries, and each leaves a trace showing which operation ran and with which arguments.
 * InfoWith builds records for the text tests, including fields filled to the end without a
 * terminator.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "devices/device_info.h"
#include "devices/device_server.h"

namespace {

// Records which operation a call through a raw vtable entry reached.

int lastSlot = -1;

// Reads the table pointer from the start of the object, where the binary interface of COM places
// it. Callers cast to the interface first, so that the address is that of the interface part.
template <typename Interface>
void** VTable(Interface* object) {
  return *reinterpret_cast<void***>(object);
}

class Server final : public IDeviceServer {
 public:
  // The comma expression stores the slot number and then yields the result, so each operation
  // records its own position.
  HRESULT QueryInterface(const GUID&, void**) override { return lastSlot = 0, S_OK; }
  ULONG AddRef() override { return lastSlot = 1, 1; }
  ULONG Release() override { return lastSlot = 2, 1; }
  HRESULT Reserved3() override { return lastSlot = 3, S_OK; }
  HRESULT Reserved4() override { return lastSlot = 4, S_OK; }
  HRESULT Reserved5() override { return lastSlot = 5, S_OK; }
  HRESULT Reserved6() override { return lastSlot = 6, S_OK; }
  HRESULT GetDevice(int32_t, int32_t, IUnknown**) override { return lastSlot = 7, S_OK; }
  HRESULT Reserved8() override { return lastSlot = 8, S_OK; }
  HRESULT Reserved9() override { return lastSlot = 9, S_OK; }
  HRESULT EnumDevices(int32_t*, int32_t, DeviceInfo*) override { return lastSlot = 10, S_OK; }
};

class History final : public IFrameHistory {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return S_OK; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetFrameStamps(int32_t position, FrameStamp*, int32_t capacity, int32_t* count, int64_t*,
                         int64_t*) override {
    *count = position * 100 + capacity;
    return S_OK;
  }
};

class Source final : public IFrameSource {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return S_OK; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Reserved3() override { return S_OK; }
  HRESULT Reserved4() override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT GetFrameRate(double* rate) override { return *rate = 29.97, S_OK; }
};

DeviceInfo InfoWith(const std::u16string& display, const std::u16string& type) {
  DeviceInfo info;
  // Zeroes the whole record, so a text shorter than its field is followed by a terminator.
  std::memset(&info, 0, sizeof info);
  // Copies no more than the field holds. A text of exactly that length or longer leaves no
  // terminator, which some cases below rely on.
  std::memcpy(info.displayName, display.data(),
              std::min(display.size(), kDisplayNameUnits) * sizeof(char16_t));
  std::memcpy(info.typeName, type.data(), std::min(type.size(), kTypeNameUnits) * sizeof(char16_t));
  return info;
}

}  // namespace

// The slot numbers are the binary contract with a server built elsewhere:
// call each entry of the vtable by number and see which operation answers.
TEST(DeviceContract, VTableSlotsAreInContractOrder) {
  Server server;
  void** vtbl = VTable(static_cast<IDeviceServer*>(&server));
  using Call = HRESULT (*)(IDeviceServer*);  // arguments unused by the probes
  // Slots 0 to 2 are IUnknown's, so the contract's own entries start at 3.
  for (int slot = 3; slot <= 10; ++slot) {
    SCOPED_TRACE(slot);
    // Reset so that a call which records nothing cannot pass with the number of the previous slot.
    lastSlot = -1;
    // Entries 7 and 10 take arguments and are called with their full signatures; the others need
    // only the object.
    if (slot == 7) {
      using GetDevice = HRESULT (*)(IDeviceServer*, int32_t, int32_t, IUnknown**);
      reinterpret_cast<GetDevice>(vtbl[slot])(&server, 0, 1, nullptr);
    } else if (slot == 10) {
      using Enum = HRESULT (*)(IDeviceServer*, int32_t*, int32_t, DeviceInfo*);
      reinterpret_cast<Enum>(vtbl[slot])(&server, nullptr, 1, nullptr);
    } else {
      reinterpret_cast<Call>(vtbl[slot])(&server);
    }
    EXPECT_EQ(lastSlot, slot);
  }

  History history;
  using Get =
      HRESULT (*)(IFrameHistory*, int32_t, FrameStamp*, int32_t, int32_t*, int64_t*, int64_t*);
  int32_t count = 0;
  reinterpret_cast<Get>(VTable(static_cast<IFrameHistory*>(&history))[3])(&history, 2, nullptr, 16,
                                                                          &count, nullptr, nullptr);
  EXPECT_EQ(count, 216);

  Source source;
  using Rate = HRESULT (*)(IFrameSource*, double*);
  double rate = 0;
  // Slot 7 follows the three IUnknown entries and four reserved ones.
  reinterpret_cast<Rate>(VTable(static_cast<IFrameSource*>(&source))[7])(&source, &rate);
  EXPECT_EQ(rate, 29.97);
}

// Neither a longer name nor a prefix matches. A field full of 'Q' has no terminator, so the
// comparison has to stop at the field's end by itself.
TEST(DeviceContract, TypeNameMatchesWholeCaseSensitiveWithTerminator) {
  struct Case {
    std::u16string type;
    bool isNtp;
  } cases[] = {
      {u"QVNTP", true},  {u"QVNTPX", false},
      {u"qvntp", false}, {u"QVNT", false},
      {u"", false},      {std::u16string(kTypeNameUnits, u'Q'), false},  // no terminator anywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.begin(), c.type.end()));
    EXPECT_EQ(TypeNameIs(InfoWith(u"x", c.type), "QVNTP"), c.isNtp);
  }
  EXPECT_TRUE(TypeNameIs(InfoWith(u"x", u"QVNETKEY"), "QVNETKEY"));
}

// At most 127 characters are kept, counted as characters and not as UTF-16 units or UTF-8 bytes.
// So 126 letters and one pair fill all 128 units yet are kept whole, while 128 single-unit
// characters lose the last.
TEST(DeviceContract, DisplayNameBecomesEightBitName) {
  struct Case {
    const char* label;
    std::u16string display;
    std::string expected;
  } cases[] = {
      {"plain", u"Cam A", "Cam A"},
      {"latin-1 as UTF-8", u"Kamera \u00e9\u00ff", "Kamera \xc3\xa9\xc3\xbf"},
      {"C1 control as UTF-8", u"A\u0080\u009f", "A\xc2\x80\xc2\x9f"},
      // Every character is kept, as UTF-8, and only what is no character
      // becomes '_'.
      {"beyond Latin-1", u"caf\u00e9 \u65e5\u672c", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"U+0100 and other low-byte-zero characters", u"Cam\u0100X\u0200", "Cam\xc4\x80X\xc8\x80"},
      {"a surrogate pair is one character", u"A\U0001F3A5B",
       "A\xf0\x9f\x8e\xa5"
       "B"},
      {"lone surrogates", std::u16string{u'A', 0xd83c, 0xd83c, u'B', 0xdfa5, u'C'}, "A__B_C"},
      {"a pair ending the field", std::u16string(126, u'n') + u"\U0001F600",
       std::string(126, 'n') + "\xf0\x9f\x98\x80"},
      {"the limit counts a pair as one character",
       std::u16string(100, u'n') +
           [] {
             std::u16string pairs;
             // Fourteen pairs take 28 units and with the 100 letters fill the field, but make only
             // 114 characters, so nothing is cut.
             for (int i = 0; i < 14; ++i) pairs += u"\U0001F600";
             return pairs;
           }(),
       std::string(100, 'n') +
           [] {
             std::string emoji;
             for (int i = 0; i < 14; ++i) emoji += "\xf0\x9f\x98\x80";
             return emoji;
           }()},
      {"128 units without terminator", std::u16string(128, u'n'), std::string(127, 'n')},
      {"the limit counts characters", std::u16string(128, u'\u00e4'),
       [] {
         std::string name;
         // 127 characters of two bytes each: the name may be 254 bytes long.
         for (int i = 0; i < 127; ++i) name += "\xc3\xa4";
         return name;
       }()},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NarrowDisplayName(InfoWith(c.display, u"CAM")), c.expected);
  }
}
