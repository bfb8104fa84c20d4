/*
 * Plays sounds for PlaySoundW through libcanberra. PlaySoundW resolves a WAVE resource or a file
 * path and hands it to a process-wide player, created lazily under player_lock and replaceable
 * through SetSoundPlayer. The desktop player copies wave bytes into a memory file and gives the
 * server its /proc path; the descriptor's number travels as the play's callback data to Finished,
 * which closes it when the sound ends.
 */
#include "Platform/Sound/Sound.h"

#include <canberra.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {
namespace {

class DesktopSoundPlayer : public SoundPlayer {
 public:
  DesktopSoundPlayer() {
    // A null context makes every later Play fail with CA_ERROR_STATE.
    if (ca_context_create(&context_) != CA_SUCCESS) {
      context_ = nullptr;
      return;
    }
    ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Quillbeacon", nullptr);
  }
  // Ends what still plays; its callbacks run before this returns.
  ~DesktopSoundPlayer() override {
    if (context_ != nullptr)
      ca_context_destroy(context_);
  }

  bool PlayFile(const std::filesystem::path& file) override {
    // An empty descriptor: the server opens the path itself and there is nothing to close.
    return Play(file.string(), FileDescriptor());
  }

  // The bytes go to a memory file that the sound server reads by its path; it is closed when
  // the sound has ended.
  bool PlayWave(std::string wave) override {
    FileDescriptor memory(::memfd_create("quillbeacon-sound", MFD_CLOEXEC));
    if (!memory)
      return false;
    std::size_t written = 0;
    // Loops over short writes; a failed write returns false and `memory` is closed on return.
    while (written < wave.size()) {
      const ssize_t n = ::write(memory.get(), wave.data() + written, wave.size() - written);
      if (n <= 0)
        return false;
      written += static_cast<std::size_t>(n);
    }
    // A descriptor 7 gives "/proc/self/fd/7".
    const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
    return Play(path, std::move(memory));
  }

 private:
  // A sound that plays takes the file along; Finished closes it when the sound has ended.
  bool Play(const std::string& file, FileDescriptor open_file) {
    std::lock_guard hold(lock_);
    int result = CA_ERROR_STATE;
    if (context_ != nullptr) {
      ca_proplist* properties = nullptr;
      if (ca_proplist_create(&properties) == CA_SUCCESS) {
        ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, file.c_str());
        ca_proplist_sets(properties, CA_PROP_MEDIA_ROLE, "event");
        // Read from the file each time: a memory file's path means nothing to the server's cache.
        ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
        // Each play gets the next id, taken under the lock.
        result = ca_context_play_full(
            context_, ++id_, properties, &Finished,
            reinterpret_cast<void*>(static_cast<std::intptr_t>(open_file.get())));
        ca_proplist_destroy(properties);
      }
    }
    if (result != CA_SUCCESS) {
      QB_LOG(2) << L"No sound played: " << FromUtf8Lenient(ca_strerror(result));
      return false;
    }
    // Ownership passes to Finished only once the play has started; on failure `open_file` is
    // closed on return.
    open_file.Release();
    return true;
  }

  static void Finished(ca_context*, std::uint32_t, int, void* data) {
    // Rewraps the descriptor number so Reset closes it.
    FileDescriptor played(static_cast<int>(reinterpret_cast<std::intptr_t>(data)));
    played.Reset();
  }

  std::mutex lock_;
  ca_context* context_ = nullptr;
  std::uint32_t id_ = 0;
};

std::mutex player_lock;
std::shared_ptr<SoundPlayer>& CurrentPlayer() {
  static std::shared_ptr<SoundPlayer> player;
  return player;
}

std::shared_ptr<SoundPlayer> Player() {
  std::lock_guard hold(player_lock);
  // Also recreates the desktop player after SetSoundPlayer(nullptr).
  if (!CurrentPlayer())
    CurrentPlayer() = MakeDesktopSoundPlayer();
  // A shared copy, so a player swapped out meanwhile lives until the caller is done with it.
  return CurrentPlayer();
}

}  // namespace

std::shared_ptr<SoundPlayer> MakeDesktopSoundPlayer() {
  return std::make_shared<DesktopSoundPlayer>();
}

std::shared_ptr<SoundPlayer> SetSoundPlayer(std::shared_ptr<SoundPlayer> player) {
  std::lock_guard hold(player_lock);
  return std::exchange(CurrentPlayer(), std::move(player));
}

bool PlaySoundW(const std::wstring& sound, HRESMODULE module, DWORD flags) {
  // Every bit of SND_RESOURCE must be set, not just one of them.
  if ((flags & SND_RESOURCE) == SND_RESOURCE) {
    // At most nine digits fit a UINT in stoul: "12" is id 12, while "12a" or a ten-digit string is
    // looked up by name.
    const bool number = !sound.empty() && sound.size() < 10 &&
                        sound.find_first_not_of(L"0123456789") == std::wstring::npos;
    const HRSRC resource = FindResourceW(
        module, number ? ResourceId(static_cast<UINT>(std::stoul(sound))) : sound, L"WAVE");
    const void* data = resource != nullptr ? LockResource(LoadResource(module, resource)) : nullptr;
    if (data == nullptr)
      return false;
    return Player()->PlayWave(
        std::string(static_cast<const char*>(data), SizeofResource(module, resource)));
  }
  // Tested only when SND_RESOURCE is not fully set; neither flag plays nothing.
  if ((flags & SND_FILENAME) != 0)
    return Player()->PlayFile(ToPath(sound));
  return false;
}

}  // namespace Quillbeacon::Platform
