#include "Platform/Contacts/Contacts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Posix/RegularFile.h"
#include "Platform/Shell/KnownFolders.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

constexpr HRESULT kNoSuchElement = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

// One step of a property path: a member's name and which of its elements (0 when not said).
struct Step {
  std::wstring name;
  std::size_t index;
};

std::optional<std::vector<Step>> ParsePath(std::wstring_view path) {
  std::vector<Step> steps;
  for (std::size_t at = 0;;) {
    const std::size_t slash = std::min(path.find(L'/', at), path.size());
    std::wstring_view part = path.substr(at, slash - at);
    Step step{std::wstring(), 0};
    if (const std::size_t open = part.find(L'['); open != std::wstring_view::npos) {
      const std::wstring_view digits = part.substr(open + 1, part.size() - open - 2);
      if (part.back() != L']' || digits.empty() || digits.size() > 9 || digits[0] == L'0' ||
          !std::all_of(digits.begin(), digits.end(),
                       [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        return std::nullopt;
      }
      for (const wchar_t digit : digits)
        step.index = step.index * 10 + static_cast<std::size_t>(digit - L'0');
      part = part.substr(0, open);
    }
    if (part.empty() || part.find(L']') != std::wstring_view::npos)
      return std::nullopt;
    step.name = part;
    steps.push_back(std::move(step));
    if (slash == path.size())
      return steps;
    at = slash + 1;
  }
}

// A member's element: the n-th of a list, or the member itself as its own first. Null when
// there is none. The contact is read where it lies, never copied.
const json::Tree* ElementOf(const json::Tree& parent, const Step& step) {
  if (!parent.is_object())
    return nullptr;
  const auto member = parent.find(ToUtf8Lenient(step.name));
  if (member == parent.end())
    return nullptr;
  const std::size_t n = step.index == 0 ? 1 : step.index;
  if (member->is_array())
    return n <= member->size() ? &(*member)[n - 1] : nullptr;
  return n == 1 ? &*member : nullptr;
}

HRESULT Lookup(const json::Object& contact, const std::vector<Step>& steps, std::wstring& text) {
  const json::Tree* element = &contact.tree();
  for (const Step& step : steps) {
    element = ElementOf(*element, step);
    if (element == nullptr)
      return kNoSuchElement;
  }
  const json::ConstElement view(*element);
  if (view.kind() == json::Kind::Null) {
    text.clear();
    return S_FALSE;
  }
  if (view.kind() != json::Kind::String)
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATATYPE);
  text = view.AsString();
  return S_OK;
}

// The text of a contact file as it is read, with every string longer than
// kMaxContactFieldSize bytes (a photo, say) replaced by null, so that what is kept of the file
// stays small whatever it carries. A member name that long makes the text damaged.
class BoundedFields {
 public:
  // False once what is kept would pass kMaxContactFileSize.
  bool Feed(std::string_view bytes) {
    for (const char byte : bytes) {
      if (!in_string_) {
        if (byte == '"') {
          in_string_ = true;
          field_.assign(1, byte);
          long_ = false;
          continue;
        }
        // A dropped member name would leave "null:": damaged, as a name that long is.
        if (dropped_ && byte == ':')
          damaged_ = true;
        if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r')
          dropped_ = false;
        kept_.push_back(byte);
      } else {
        if (!long_) {
          field_.push_back(byte);
          if (field_.size() > kMaxContactFieldSize + 2) {
            long_ = true;
            field_.clear();
          }
        }
        if (escaped_) {
          escaped_ = false;
        } else if (byte == '\\') {
          escaped_ = true;
        } else if (byte == '"') {
          in_string_ = false;
          dropped_ = long_;
          kept_.append(long_ ? std::string_view("null") : std::string_view(field_));
        }
      }
      if (kept_.size() > kMaxContactFileSize)
        return false;
    }
    return true;
  }

  // The text kept; nothing when it is damaged already (an unended string is left to the parser).
  std::optional<std::string> Take() {
    if (damaged_)
      return std::nullopt;
    if (in_string_ && !long_)
      kept_.append(field_);
    return std::move(kept_);
  }

 private:
  std::string kept_;
  std::string field_;  // the string being read, with its quotation marks
  bool in_string_ = false;
  bool escaped_ = false;
  bool long_ = false;     // the string being read is too long to keep
  bool dropped_ = false;  // the last string was dropped and nothing but blanks came since
  bool damaged_ = false;
};

// Reads at most kMaxContactFileReadSize bytes of a regular file. kRead with `elements` nothing
// when the file is damaged; kTooLarge when the file, or what is kept of it, is too large.
FileReadResult ReadContactFile(const fs::path& path, std::optional<json::Object>& elements) {
  const FileDescriptor file = OpenRegularFile(path);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR)
      return FileReadResult::kMissing;
    return errno == EINVAL ? FileReadResult::kNotRegular : FileReadResult::kFailed;
  }
  BoundedFields fields;
  std::size_t total = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FileReadResult::kFailed;
    if (n == 0)
      break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxContactFileReadSize ||
        !fields.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return FileReadResult::kTooLarge;
    }
  }
  if (std::optional<std::string> kept = fields.Take()) {
    try {
      elements = json::Parse(*kept);
    } catch (const std::exception&) {
      // Damaged.
    }
  }
  return FileReadResult::kRead;
}

class Contact final : public ComObject<IContact, IContactProperties> {
 public:
  // No elements: the file is damaged.
  explicit Contact(std::optional<json::Object> elements) : elements_(std::move(elements)) {}

  HRESULT GetString(const wchar_t* path, DWORD flags, wchar_t* buffer, DWORD size,
                    DWORD* required) override {
    if (path == nullptr || flags != 0)
      return E_INVALIDARG;
    const std::optional<std::vector<Step>> steps = ParsePath(path);
    if (!steps)
      return E_INVALIDARG;
    if (!elements_)
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    std::wstring text;
    const HRESULT result = Lookup(*elements_, *steps, text);
    if (FAILED(result))
      return result;
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (required != nullptr)
      *required = needed;
    if (buffer == nullptr || size < needed)
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return result;
  }

 private:
  std::optional<json::Object> elements_;
};

class Collection final : public ComObject<IContactCollection> {
 public:
  explicit Collection(std::vector<fs::path> files) : files_(std::move(files)) {}

  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }

  HRESULT Next() override {
    if (position_ <= files_.size())
      ++position_;
    return position_ <= files_.size() ? S_OK : S_FALSE;
  }

  HRESULT GetCurrent(IContact** contact) override {
    if (contact == nullptr)
      return E_INVALIDARG;
    *contact = nullptr;
    if (position_ == 0 || position_ > files_.size())
      return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    const fs::path& file = files_[position_ - 1];
    std::optional<json::Object> elements;
    const FileReadResult read = ReadContactFile(file, elements);
    if (read == FileReadResult::kMissing)
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // A contact that cannot be read (no access, no longer a file, too large) is there as a
    // damaged one is: its properties cannot be read.
    if (read == FileReadResult::kTooLarge) {
      QB_LOG(1) << L"The contact " << FromPathLenient(file) << L" is not read: it is larger "
                << L"than " << kMaxContactFileReadSize << L" bytes, or its texts of up to "
                << kMaxContactFieldSize << L" bytes are more than " << kMaxContactFileSize
                << L" bytes.";
    } else if (read != FileReadResult::kRead) {
      QB_LOG(1) << L"The contact " << FromPathLenient(file) << L" cannot be read.";
    }
    *contact = new Contact(std::move(elements));
    return S_OK;
  }

 private:
  std::vector<fs::path> files_;
  std::size_t position_ = 0;  // 1 + the current contact's index; 0 before the first
};

bool IsContactFile(const fs::directory_entry& entry) {
  std::error_code ignored;
  if (!entry.is_regular_file(ignored))
    return false;
  const std::string extension = entry.path().extension().string();
  return AsciiEqualNoCase(extension, ".contact") || AsciiEqualNoCase(extension, ".group");
}

class ContactManager final : public ComObject<IContactManager> {
 public:
  HRESULT Initialize(const wchar_t* application, const wchar_t* version) override {
    if (application == nullptr || *application == L'\0' || version == nullptr ||
        *version == L'\0') {
      return E_INVALIDARG;
    }
    initialized_ = true;
    return S_OK;
  }

  HRESULT GetContactCollection(IContactCollection** collection) override {
    if (collection == nullptr)
      return E_INVALIDARG;
    *collection = nullptr;
    if (!initialized_)
      return E_UNEXPECTED;
    std::wstring profile;
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile)))
      return E_FAIL;
    const fs::path folder = ToPath(profile) / "Contacts";
    std::error_code error;
    const fs::file_type type = fs::status(folder, error).type();
    std::vector<fs::path> files;
    if (type == fs::file_type::directory) {
      for (fs::directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        if (IsContactFile(*it))
          files.push_back(it->path());
      }
      if (error)
        return E_FAIL;
    } else if (type != fs::file_type::not_found) {
      return kNoSuchElement;
    }
    std::sort(files.begin(), files.end());
    *collection = new Collection(std::move(files));
    return S_OK;
  }

 private:
  bool initialized_ = false;
};

}  // namespace

void RegisterContactsClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* factory = new ClassFactory<ContactManager>();
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_ContactManager, factory, CLSCTX_INPROC_SERVER, 0, &cookie);
    factory->Release();
  });
}

}  // namespace Quillbeacon::Platform
