#pragma once
// The image library's start-up and the few GDI+ types the image functions share with their
// callers: status numbers (kept as GDI+ numbers them, since GdiplusError carries them), encoder
// class ids and encoder parameters. Underneath is libvips.

#include <atomic>
#include <cstdint>
#include <vector>

#include "LibWin32/Uuid.h"

namespace Quillbeacon {

namespace Gdiplus {

enum Status : std::int32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
  ProfileNotFound = 21,
};

using CLSID = Win32::UUID;
using GUID = Win32::UUID;

// Encoder parameter value types that the encoders here understand.
inline constexpr std::uint32_t EncoderParameterValueTypeLong = 4;

// {1D5BE4B5-FA4A-452D-9CDD-5DB35105E7EB}: JPEG quality, one long from 0 to 100.
inline constexpr GUID EncoderQuality = {
    0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};

struct EncoderParameter {
  GUID Guid;
  std::uint32_t Type = EncoderParameterValueTypeLong;
  std::vector<std::uint32_t> Values;
};
using EncoderParameters = std::vector<EncoderParameter>;

}  // namespace Gdiplus

// The image library is running while an object of this class lives; the image functions
// raise GdiplusError with GdiplusNotInitialized when none does. Objects may nest and may live on
// any thread. The library itself is set up once per process and never torn down, because
// libvips cannot be started again once shut down; its operation cache is off, since the
// program never repeats an operation and the cache would hold decoded photos and open files.
// The set-up waits for the first image call, so a program that shows no image pays nothing.
class GdiplusLibrary {
 public:
  GdiplusLibrary();
  ~GdiplusLibrary();
  GdiplusLibrary(const GdiplusLibrary&) = delete;
  GdiplusLibrary& operator=(const GdiplusLibrary&) = delete;

  static bool IsRunning() noexcept;
  // Sets the library up on first use; raises GdiplusError "Couldn't start Gdiplus" when it
  // cannot be.
  static void Start();

 private:
  static std::atomic<int> running_;
};

}  // namespace Quillbeacon
