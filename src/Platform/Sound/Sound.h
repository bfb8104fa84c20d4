#pragma once
// PlaySoundW on Linux: a wave file, or a wave resource of the resource module, played
// asynchronously through the desktop's sound server (libcanberra). Without a sound server, or
// with a file it cannot play, nothing is heard and nothing fails: playing a sound is never
// worth an error.
//
// The player behind PlaySoundW can be replaced (tests put in a recording one). Any thread.

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Base/Errors.h"
#include "Platform/Resources/Resources.h"

namespace Quillbeacon::Platform {

// Flags of PlaySoundW, Windows' numbers. Sounds are always played asynchronously here.
inline constexpr DWORD SND_ASYNC = 0x0001;
inline constexpr DWORD SND_FILENAME = 0x00020000;
inline constexpr DWORD SND_RESOURCE = 0x00040004;

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing and returns; false when the sound cannot even be started.
  virtual bool PlayFile(const std::filesystem::path& file) = 0;
  // A whole wave file's bytes.
  virtual bool PlayWave(std::string wave) = 0;
};

// The desktop's player (libcanberra); made on first use.
std::shared_ptr<SoundPlayer> MakeDesktopSoundPlayer();

// Puts a player in place of the current one (null: the desktop's again); answers the previous.
std::shared_ptr<SoundPlayer> SetSoundPlayer(std::shared_ptr<SoundPlayer> player);

// With SND_FILENAME `sound` is a file's path; with SND_RESOURCE it is the decimal id of a
// resource of type "WAVE" in `module`. False when there is nothing to play or it could not be
// started.
bool PlaySoundW(const std::wstring& sound, HRESMODULE module, DWORD flags);

}  // namespace Quillbeacon::Platform
