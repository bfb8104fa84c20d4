#pragma once
// The checks a bundle's photo list passes before its photos are cached and shown: shortcuts
// (symbolic links) are replaced by their targets, then photos of a type the program does not
// share are removed. Each removed photo is reported with the URL it had when the check took it
// up, in list order. Photos whose URL is not a "file://" URL pass both untouched.

#include <functional>
#include <string>
#include <string_view>

#include "LibCommon/JSON.h"

namespace Quillbeacon {

using PhotoReport = std::function<void(const std::wstring& url)>;

// The last element of a path or "file://" URL: what follows its last "/" (a backslash belongs
// to a name here).
std::wstring FileName(std::wstring_view path_or_url);
// The extension of the last element, with its dot; "" without one.
std::wstring FileExtension(std::wstring_view path);

// Whether the path names a shortcut: a symbolic link, or a name with the shortcut extension
// ".lnk" (any case).
bool IsShortcut(const std::wstring& path);

// `bundle`'s "photos": each "file://" photo that is a shortcut gets the URL of the shortcut's
// target; one that cannot be resolved (broken, a loop, a target that is itself a shortcut) is
// removed and reported. An entry that is not a photo (no object, or no text "url") is removed
// and reported with an empty URL; "photos" that is not a list counts as an empty one.
void ResolveShortcuts(json::Object& bundle, const PhotoReport& report);

// `bundle`'s "photos": each "file://" photo without a supported extension is removed and
// reported.
void RemoveUnsupported(json::Object& bundle, const PhotoReport& report);

}  // namespace Quillbeacon
