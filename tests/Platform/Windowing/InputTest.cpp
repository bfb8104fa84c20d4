/*
 * Tests of simulated keyboard and mouse input and of the desktop's system colour and high-contrast
 * settings. InputWindow creates a shown top-level window whose procedure records key and mouse
 * messages. Its Take pumps the queue first, so posted input has arrived, then returns what was
 * recorded and clears it. The fixture's destructor clears the focus and parks the pointer far from
 * any test window, so neither carries into the next test. DefaultDesktopSettings objects nest:
 * each one starts from the defaults, and ending one restores the settings that were in force
 * before it.
 */
#include "Platform/Windowing/Input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "Helpers/MessagePump.h"
#include "Platform/Windowing/Desktop.h"
#include "Platform/Windowing/WindowTree.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Received {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  friend bool operator==(const Received&, const Received&) = default;
  friend void PrintTo(const Received& r, std::ostream* out) {
    *out << std::hex << "{0x" << r.message << ", 0x" << r.wParam << ", 0x" << r.lParam << "}";
  }
};

// A shown top-level window that records the input messages it gets.
class InputWindow {
 public:
  explicit InputWindow(RECT rect) {
    RegisterClassW(L"input_window", 0);
    window_ = CreateWindowExW(0, L"input_window", L"", WS_VISIBLE, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr,
                              [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
                                // Only messages numbered from WM_KEYDOWN through WM_MOUSELEAVE are
                                // kept, which leaves out painting and lifecycle messages.
                                if (message >= WM_KEYDOWN && message <= WM_MOUSELEAVE)
                                  received_.push_back({message, wParam, lParam});
                                return LRESULT{0};
                              });
  }
  ~InputWindow() { DestroyWindow(window_); }
  HWND get() const { return window_; }
  std::vector<Received> Take() {
    Testing::PumpMessages();
    return std::exchange(received_, {});
  }

 private:
  HWND window_ = nullptr;
  std::vector<Received> received_;
};

class InputTest : public ::testing::Test {
 protected:
  ~InputTest() override {
    SetFocus(nullptr);
    SetCursorPos(-1000, -1000);
    Testing::PumpMessages();
  }
};

INPUT Key(UINT key, bool up) {
  INPUT input;
  input.ki.wVk = static_cast<std::uint16_t>(key);
  // The scan code comes from the same mapping that ScanCodesOfAUsKeyboard checks, so the expected
  // lParam values below depend on that table.
  input.ki.wScan = static_cast<std::uint16_t>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return input;
}

TEST_F(InputTest, KeysGoToTheFocusWithTheirScanCodes) {
  InputWindow focus({0, 0, 10, 10});
  InputWindow other({0, 0, 10, 10});
  SetForegroundWindow(other.get());
  SetFocus(focus.get());
  const INPUT keys[] = {Key(VK_CONTROL, false), Key('C', false), Key('C', true),
                        Key(VK_CONTROL, true)};
  ASSERT_EQ(SendInput(4, keys, sizeof(INPUT)), 4u);
  // The lParam holds repeat count 1 in the low word and the scan code in bits 16 to 23. Key-up
  // adds bits 30 and 31, so Control's 0x1D gives 0x001D0001 going down and 0xC01D0001 coming up.
  // The foreground window gets none of them while another window has the focus.
  EXPECT_THAT(focus.Take(),
              ElementsAre(Received{WM_KEYDOWN, VK_CONTROL, 0x001D0001},
                          Received{WM_KEYDOWN, 'C', 0x002E0001},
                          Received{WM_KEYUP, 'C', static_cast<LPARAM>(0xC02E0001)},
                          Received{WM_KEYUP, VK_CONTROL, static_cast<LPARAM>(0xC01D0001)}));
  EXPECT_THAT(other.Take(), IsEmpty());

  // Without a focus the foreground window gets them.
  SetFocus(nullptr);
  ASSERT_EQ(SendInput(1, keys, sizeof(INPUT)), 1u);
  EXPECT_THAT(other.Take(), ElementsAre(Received{WM_KEYDOWN, VK_CONTROL, 0x001D0001}));
}

TEST_F(InputTest, RefusedOrMalformedInputIsNotInserted) {
  InputWindow focus({0, 0, 10, 10});
  SetFocus(focus.get());
  const INPUT keys[] = {Key(VK_SPACE, false), Key(VK_SPACE, true)};
  // An element size one byte short is refused before anything is inserted.
  EXPECT_EQ(SendInput(2, keys, sizeof(INPUT) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  {
    const InputRefusal refusal;
    EXPECT_EQ(SendInput(2, keys, sizeof(INPUT)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_THAT(focus.Take(), IsEmpty());
  }

  INPUT mouse = Key(VK_SPACE, false);
  mouse.type = INPUT_MOUSE;
  const INPUT mixed[] = {keys[0], mouse, keys[1]};
  // Insertion stops at the mouse entry, so only the first key goes in and the count is 1. The
  // key-up after the mouse entry is not inserted either.
  EXPECT_EQ(SendInput(3, mixed, sizeof(INPUT)), 1u);
  EXPECT_THAT(focus.Take(), ElementsAre(Received{WM_KEYDOWN, VK_SPACE, 0x00390001}));
}

TEST_F(InputTest, ScanCodesOfAUsKeyboard) {
  struct Case {
    UINT key;
    UINT scan;
  };
  for (const Case& c :
       {Case{'Q', 0x10}, Case{'P', 0x19}, Case{'A', 0x1E}, Case{'L', 0x26}, Case{'Z', 0x2C},
        Case{'C', 0x2E}, Case{'M', 0x32}, Case{'1', 0x02}, Case{'0', 0x0B}, Case{VK_RETURN, 0x1C},
        Case{VK_CONTROL, 0x1D}, Case{VK_SPACE, 0x39}, Case{0x70 /* F1 */, 0}}) {
    // F1 is expected to give 0 from this mapping.
    EXPECT_EQ(MapVirtualKeyW(c.key, MAPVK_VK_TO_VSC), c.scan) << c.key;
  }
}

TEST_F(InputTest, ALeaveNoticeFollowsThePointer) {
  InputWindow window({100, 100, 125, 125});
  ASSERT_TRUE(SetCursorPos(110, 105));
  // The point (110, 105) is (10, 5) in the client area of a window at (100, 100). It is packed
  // with y in the high word: (5 << 16) | 10.
  EXPECT_THAT(window.Take(), ElementsAre(Received{WM_MOUSEMOVE, 0, (5 << 16) | 10}));
  TRACKMOUSEEVENT track;
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = window.get();
  ASSERT_TRUE(TrackMouseEvent(&track));
  SetCursorPos(111, 105);
  EXPECT_THAT(window.Take(), ElementsAre(Received{WM_MOUSEMOVE, 0, (5 << 16) | 11}));
  SetCursorPos(300, 300);
  // Leaving the window brings only the leave notice, with no move message.
  EXPECT_THAT(window.Take(), ElementsAre(Received{WM_MOUSELEAVE, 0, 0}));
  // One notice per request; asked while the pointer is elsewhere, it comes at once.
  SetCursorPos(400, 400);
  EXPECT_THAT(window.Take(), IsEmpty());
  ASSERT_TRUE(TrackMouseEvent(&track));
  EXPECT_THAT(window.Take(), ElementsAre(Received{WM_MOUSELEAVE, 0, 0}));

  track.dwFlags = 0x0001;  // TME_HOVER is not modelled
  EXPECT_FALSE(TrackMouseEvent(&track));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DesktopTest, SystemColoursAndHighContrastStartAsWindowsSevenHasThem) {
  const DefaultDesktopSettings outer;
  const int face[] = {COLOR_BTNFACE};
  const COLORREF before[] = {RGB(7, 8, 9)};
  // The outer settings object gets the button face RGB(7, 8, 9), which as a COLORREF is 0x090807
  // with red in the low byte. This lets the test see that value come back when the inner object
  // ends.
  ASSERT_TRUE(SetSysColors(1, face, before));
  HIGHCONTRASTW read;
  {
    const DefaultDesktopSettings defaults;
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0xF0F0F0u);
    EXPECT_EQ(GetSysColor(COLOR_GRADIENTACTIVECAPTION), 0xEAD1B9u);
    EXPECT_EQ(GetSysColor(COLOR_GRADIENTINACTIVECAPTION), 0xF2E4D7u);
    EXPECT_EQ(GetSysColor(31), 0u);

    const int indexes[] = {COLOR_BTNFACE, COLOR_GRADIENTACTIVECAPTION};
    const COLORREF colours[] = {RGB(1, 2, 3), RGB(4, 5, 6)};
    ASSERT_TRUE(SetSysColors(2, indexes, colours));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0x030201u);
    const int bad[] = {COLOR_BTNFACE, 40};
    // Index 40 makes the call fail, and the valid first index beside it is not applied either.
    EXPECT_FALSE(SetSysColors(2, bad, colours));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0x030201u);

    HIGHCONTRASTW high_contrast;
    ASSERT_TRUE(
        SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof high_contrast, &high_contrast, 0));
    EXPECT_EQ(high_contrast.dwFlags, 0u);
    high_contrast.dwFlags = HCF_HIGHCONTRASTON;
    ASSERT_TRUE(
        SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof high_contrast, &high_contrast, 0));
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof read, &read, 0));
    EXPECT_EQ(read.dwFlags, HCF_HIGHCONTRASTON);
    EXPECT_FALSE(SystemParametersInfoW(0x1234, sizeof read, &read, 0));
  }
  // The settings of before are back; a new one starts them over.
  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0x090807u);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof read, &read, 0));
  EXPECT_EQ(read.dwFlags, 0u);
  const DefaultDesktopSettings again;
  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0xF0F0F0u);
}

}  // namespace
}  // namespace Quillbeacon::Platform
