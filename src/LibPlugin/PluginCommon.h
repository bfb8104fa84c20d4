#pragma once
// The companion channel, sender side: how a program other than the main one (and the main
// program's own share button) hands a bundle of photos or a group of people to the running
// main program, starting it when it is not running, and the bundle text it sends.
//
// The receiver is the main program's hidden window of class "quillbeacon_service", which that
// program shares with the user's other processes (Platform/Windowing). One text travels in one
// WM_COPYDATA message: dwData is the kind, the bytes are the text's UTF-16LE units without
// terminator or byte-order mark. The send waits for the receiver's answer, bounded.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {

inline constexpr const wchar_t* kCompanionClassName = L"quillbeacon_service";
inline constexpr const wchar_t* kReadyEventName = L"Local\\QuillbeaconReady";
inline constexpr const wchar_t* kProgramFileName = L"Quillbeacon";
// How long a sender waits for a starting main program to become ready.
inline constexpr Platform::DWORD kReadyWaitMilliseconds = 5000;

// The kinds of text a WM_COPYDATA message carries.
inline constexpr std::uintptr_t kBundleKind = 0;
inline constexpr std::uintptr_t kGroupKind = 1;

// What the main program answers a WM_COPYDATA: the data was taken (shown, or waiting for the
// send window of the next sign-in), or refused: nobody could take it (nobody is signed in and
// there is no connection) or it could not be read; or refused because the program cannot show
// its windows now (its browser does not start; its log says why).
inline constexpr Platform::LRESULT kDataTaken = 0;
inline constexpr Platform::LRESULT kDataRefused = 1;
inline constexpr Platform::LRESULT kDataNoWindows = 2;
// What a sender answers itself when the receiver took the data but gave no answer within the
// channel's bound (it hung, or ended): the data reached it, what became of it is not known.
// The main program never answers this.
inline constexpr Platform::LRESULT kDataUnanswered = -1;

// The JSON keys of the texts shared between the companions and the main program: the bundle
// text, the group text and the error reports to the send page, six each, in this order.
inline constexpr std::array<const wchar_t*, 18> kKeyNames = {
    L"bundle_guid", L"plugin",    L"photos", L"photo_guid",  L"url",     L"type",
    L"contacts",    L"plugin",    L"name",   L"email",       L"type",    L"members",
    L"photo_guid",  L"file_name", L"type",   L"unsupported", L"too_big", L"invalid"};
enum KeyIndex : std::size_t {
  kBundleGuidKey,
  kBundlePluginKey,
  kPhotosKey,
  kPhotoGuidKey,
  kUrlKey,
  kPhotoTypeKey,
  kContactsKey,
  kGroupPluginKey,
  kNameKey,
  kEmailKey,
  kContactTypeKey,
  kMembersKey,
  kErrorPhotoGuidKey,
  kFileNameKey,
  kErrorTypeKey,
  kUnsupportedKey,
  kTooBigKey,
  kInvalidKey,
};

// Makes sure the main program runs: when no window of the class is found, starts "Quillbeacon"
// in Config::install_folder() (which raises when the registry does not name one), in that
// folder, with /dev/null streams and in a session of its own, and returns without waiting for
// it. Raises WindowsError "CreateProcess" when it cannot be started.
void StartQuillbeacon();

// Waits up to 5000 ms for the ready event; the outcome is not looked at. Raises WindowsError
// "CreateEvent" when the event cannot be made or opened.
void WaitUntilQuillbeaconCanShare();

// Starts the main program when needed, waits until it is ready and sends the object's one-line
// text as one WM_COPYDATA of the kind; answers the receiver's result. Raises Exception
// "Couldn't find the Quillbeacon task." when there is still no window, and WindowsError
// "SendMessageTimeout" when the receiver did not take the text within the channel's bound (it
// then never gets it). A receiver that took the text but has not answered by then, or ended
// before answering, counts as reached: the answer is then kDataUnanswered.
Platform::LRESULT SendDataToQuillbeacon(const json::Object& object, std::uintptr_t kind);
Platform::LRESULT SendBundleToQuillbeacon(const json::Object& bundle);

// A URL (a scheme of two or more characters followed by ":") is kept as it is; a path becomes
// "file://" followed by the absolute path, a relative one taken from the current folder.
// Nothing is escaped.
std::wstring PathToUrl(const std::wstring& path_or_url);

// {"bundle_guid", "photos": [{"photo_guid", "url"}, ...], "plugin"}, new UUIDs throughout. The
// paths are not checked: the receiver checks them.
json::Object CreateBundleForPhotos(const std::vector<std::wstring>& paths,
                                   const std::wstring& plugin);

// Where a companion saves photos it has only as data (an e-mail's attachments) for a bundle:
// "Photos from mail" in the runtime folder, the user's alone. A photo there is a copy for the
// main program alone, which removes it once it has its own. Named only (nothing is created or
// checked); empty when no runtime folder can be named.
std::filesystem::path HandedOverPhotosFolder();

}  // namespace Quillbeacon
