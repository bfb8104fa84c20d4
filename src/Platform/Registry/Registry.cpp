#include "Platform/Registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// Windows' limits, in UTF-16 units.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

// Raised inside this file only; every entry point turns it into its status.
struct StoreFailure {
  LSTATUS status;
};

[[noreturn]] void Fail(DWORD status) {
  throw StoreFailure{static_cast<LSTATUS>(status)};
}

// --- text -----------------------------------------------------------------------------------

// Names compare under ASCII case folding only.
std::string Fold(std::string_view text) {
  return AsciiLowered(text);
}

std::string ValueName(const wchar_t* name) {
  return name ? ToUtf8Lenient(name) : std::string();
}

// Splits a sub-key path at "\"; a trailing "\" is ignored, an empty name inside is an error, a
// name longer than Windows allows is ERROR_INVALID_PARAMETER.
std::vector<std::string> SplitPath(const wchar_t* sub_key) {
  std::vector<std::string> parts;
  if (sub_key == nullptr || *sub_key == L'\0')
    return parts;
  std::wstring_view rest(sub_key);
  if (rest.back() == L'\\')
    rest.remove_suffix(1);
  while (true) {
    const auto end = rest.find(L'\\');
    const std::wstring_view part = rest.substr(0, end);
    if (part.empty())
      Fail(ERROR_BAD_PATHNAME);
    if (Utf16Length(part) > kMaxKeyNameLength)
      Fail(ERROR_INVALID_PARAMETER);
    parts.push_back(ToUtf8Lenient(part));
    if (end == std::wstring_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return parts;
}

// --- the store ------------------------------------------------------------------------------

enum class Hive { CurrentUser, LocalMachine };

const char* HiveFileName(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER.db" : "HKEY_LOCAL_MACHINE.db";
}

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (!CreatePrivateFolder(folder))
    Fail(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN);
}

DWORD StatusOf(int sqlite_result, bool writing) {
  switch (sqlite_result & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

void Execute(sqlite3* db, const char* sql, bool writing) {
  const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK)
    Fail(StatusOf(result, writing));
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, bool writing) : writing_(writing) {
    const int result = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    if (result != SQLITE_OK)
      Fail(StatusOf(result, writing_));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, std::int64_t number) {
    Check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  Statement& BindBlob(int index, const BYTE* data, DWORD size) {
    // A zero-length blob must still be a blob, not NULL.
    static const BYTE kEmpty = 0;
    Check(sqlite3_bind_blob(statement_, index, size ? data : &kEmpty, static_cast<int>(size),
                            SQLITE_TRANSIENT));
    return *this;
  }

  // True while there is a row.
  bool Step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW)
      return true;
    if (result == SQLITE_DONE)
      return false;
    Fail(StatusOf(result, writing_));
  }

  std::int64_t Int(int column) { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  std::vector<BYTE> Blob(int column) {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
  }

 private:
  void Check(int result) {
    if (result != SQLITE_OK)
      Fail(StatusOf(result, writing_));
  }

  sqlite3_stmt* statement_ = nullptr;
  bool writing_;
};

// Writers take the database's write lock at BEGIN, so two writers queue on the busy timeout
// instead of failing on a lock upgrade.
class Transaction {
 public:
  Transaction(sqlite3* db, bool writing) : db_(db), writing_(writing) {
    Execute(db_, writing ? "BEGIN IMMEDIATE" : "BEGIN", writing);
  }
  ~Transaction() {
    if (!done_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit() {
    Execute(db_, "COMMIT", writing_);
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool writing_;
  bool done_ = false;
};

// Each key is a row naming its parent by id, so a deep key costs its own name only. The root is
// id 1 (its parent 0 names no key). Values keep the order they were first written in (rowid).
constexpr std::int64_t kRootId = 1;
constexpr int kLayoutVersion = 2;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  folded TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  denied INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key INTEGER NOT NULL,"
    "  folded TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, folded));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, folded, name) VALUES(1, 0, '', '');";

std::int64_t LayoutVersion(sqlite3* db) {
  Statement version(db, "PRAGMA user_version", false);
  return version.Step() ? version.Int(0) : 0;
}

bool HasTable(sqlite3* db, const char* name) {
  Statement table(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", false);
  table.Bind(1, std::string(name));
  return table.Step();
}

// Stores written before version 2 keep every key's whole folded path, and its parent's, in each
// row ("keys"), and values by that path ("vals"). They are moved to the new tables inside the
// caller's transaction: a failure rolls the file back untouched, and a store that does not hold
// together (a key or value whose parent is missing) is refused as corrupt rather than cut.
void UpgradeFromPathLayout(sqlite3* db) {
  std::map<std::string, std::int64_t> ids{{"", kRootId}};
  {
    // A parent's path is a prefix of its child's, so shorter paths come first.
    Statement keys(db,
                   "SELECT folded, name, parent, denied FROM keys WHERE folded <> '' "
                   "ORDER BY length(folded), folded",
                   false);
    while (keys.Step()) {
      const auto parent = ids.find(keys.Text(2));
      if (parent == ids.end())
        Fail(ERROR_REGISTRY_CORRUPT);
      const std::string name = keys.Text(1);
      Statement insert(
          db, "INSERT INTO reg_keys(parent, folded, name, denied) VALUES(?1, ?2, ?3, ?4)", true);
      insert.Bind(1, parent->second).Bind(2, Fold(name)).Bind(3, name).Bind(4, keys.Int(3));
      insert.Step();
      ids.emplace(keys.Text(0), sqlite3_last_insert_rowid(db));
    }
  }
  {
    Statement values(db, "SELECT key, folded, name, type, data FROM vals ORDER BY rowid", false);
    while (values.Step()) {
      const auto key = ids.find(values.Text(0));
      if (key == ids.end())
        Fail(ERROR_REGISTRY_CORRUPT);
      const auto data = values.Blob(4);
      Statement insert(
          db, "INSERT INTO reg_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)",
          true);
      insert.Bind(1, key->second).Bind(2, values.Text(1)).Bind(3, values.Text(2));
      insert.Bind(4, values.Int(3)).BindBlob(5, data.data(), static_cast<DWORD>(data.size()));
      insert.Step();
    }
  }
  Execute(db, "DROP TABLE vals; DROP TABLE keys;", true);
}

void PrepareLayout(sqlite3* db) {
  Transaction transaction(db, true);
  if (LayoutVersion(db) < kLayoutVersion) {
    Execute(db, kSchema, true);
    if (HasTable(db, "keys") && HasTable(db, "vals"))
      UpgradeFromPathLayout(db);
    Execute(db, ("PRAGMA user_version = " + std::to_string(kLayoutVersion)).c_str(), true);
  }
  transaction.Commit();
}

// One connection per store file for the whole process, used under the registry lock.
sqlite3* OpenStore(const std::filesystem::path& file) {
  static std::map<std::filesystem::path, sqlite3*>* connections =
      new std::map<std::filesystem::path, sqlite3*>();
  if (auto found = connections->find(file); found != connections->end())
    return found->second;

  EnsurePrivateFolder(file.parent_path());
  if (!OpenPrivateFile(file.c_str(), O_RDWR))
    Fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN);

  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_close(db);
    Fail(StatusOf(result, false));
  }
  try {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Switching a new file to WAL takes an exclusive lock, which SQLite refuses at once (without
    // its busy handler) while other processes open the same new file: wait and try again.
    for (int attempt = 0;; ++attempt) {
      const int status = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (status == SQLITE_OK)
        break;
      if ((status & 0xFF) != SQLITE_BUSY || attempt == 200)
        Fail(StatusOf(status, true));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PrepareLayout(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  connections->emplace(file, db);
  return db;
}

std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// --- keys and handles -----------------------------------------------------------------------

// A key: its store file and its path from the hive's root (names as the caller wrote them).
// A root node (a predefined key, or the classes view's base) counts as present even before
// anything was written under it.
struct Node {
  std::filesystem::path file;
  std::vector<std::string> parts;
  bool root = false;

  Node Child(const std::vector<std::string>& more) const {
    Node child{file, parts, false};
    child.parts.insert(child.parts.end(), more.begin(), more.end());
    return child;
  }
};

struct OpenKey {
  Node node;
  REGSAM access;
};

std::unordered_map<std::uint32_t, OpenKey>& Handles() {
  static auto* handles = new std::unordered_map<std::uint32_t, OpenKey>();
  return *handles;
}

std::uint32_t next_handle = 0x1000;

const std::vector<std::string>& ClassesParts() {
  static const std::vector<std::string> parts{"Software", "Classes"};
  return parts;
}

std::filesystem::path HiveFile(Hive hive) {
  const auto folder = GetRegistryFolder();
  if (folder.empty())
    Fail(ERROR_CANTOPEN);
  return folder / HiveFileName(hive);
}

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// The key a handle stands for, with the rights it was opened with.
OpenKey Lookup(HKEY key) {
  if (key == HKEY_CURRENT_USER)
    return {Node{HiveFile(Hive::CurrentUser), {}, true}, KEY_ALL_ACCESS};
  if (key == HKEY_LOCAL_MACHINE) {
    return {Node{HiveFile(Hive::LocalMachine), {}, true}, KEY_ALL_ACCESS};
  }
  if (key == HKEY_CLASSES_ROOT) {
    return {Node{HiveFile(Hive::CurrentUser), ClassesParts(), true}, KEY_ALL_ACCESS};
  }
  const auto found = Handles().find(static_cast<std::uint32_t>(key));
  if (found == Handles().end())
    Fail(ERROR_INVALID_HANDLE);
  return found->second;
}

HKEY AddHandle(const Node& node, REGSAM access) {
  const std::uint32_t value = next_handle;
  next_handle += 4;
  Handles().emplace(value, OpenKey{node, access});
  return HKEY{value};
}

struct KeyRow {
  std::int64_t id;
  bool denied;
};

// Walks down from the root, one name at a time.
std::optional<KeyRow> FindKey(sqlite3* db, const std::vector<std::string>& parts) {
  KeyRow row{kRootId, false};
  for (const auto& part : parts) {
    Statement query(db, "SELECT id, denied FROM reg_keys WHERE parent = ?1 AND folded = ?2", false);
    query.Bind(1, row.id).Bind(2, Fold(part));
    if (!query.Step())
      return std::nullopt;
    row = {query.Int(0), query.Int(1) != 0};
  }
  return row;
}

bool KeyPresent(const Node& node) {
  return node.root || FindKey(OpenStore(node.file), node.parts).has_value();
}

// The node `sub_key` names below `key`. Below the classes root, the current user's side wins
// when the key exists there, then the machine's, and a new key goes to the user's side.
Node Resolve(HKEY key, const Node& base, const std::vector<std::string>& parts) {
  if (key != HKEY_CLASSES_ROOT || parts.empty())
    return parts.empty() ? base : base.Child(parts);
  Node user = base.Child(parts);
  if (KeyPresent(user))
    return user;
  Node machine{HiveFile(Hive::LocalMachine), ClassesParts(), false};
  machine = machine.Child(parts);
  if (KeyPresent(machine))
    return machine;
  return user;
}

// Fails with ERROR_KEY_DELETED when the key behind an open handle went away.
void RequireBase(const Node& node) {
  if (!KeyPresent(node))
    Fail(ERROR_KEY_DELETED);
}

// The id of the key behind an open handle (ERROR_KEY_DELETED when it went away); nothing for a
// root node that nothing was written under yet.
std::optional<std::int64_t> KeyIdOf(sqlite3* db, const Node& node) {
  if (const auto row = FindKey(db, node.parts))
    return row->id;
  if (!node.root)
    Fail(ERROR_KEY_DELETED);
  return std::nullopt;
}

void RequireAccess(REGSAM granted, REGSAM needed) {
  if ((granted & needed) != needed)
    Fail(ERROR_ACCESS_DENIED);
}

// Creates every missing key along the node's path. Answers the last key's id and whether it
// is new.
std::pair<std::int64_t, bool> CreatePath(sqlite3* db, const Node& node) {
  std::int64_t id = kRootId;
  bool created = false;
  for (const auto& part : node.parts) {
    Statement insert(db, "INSERT OR IGNORE INTO reg_keys(parent, folded, name) VALUES(?1, ?2, ?3)",
                     true);
    insert.Bind(1, id).Bind(2, Fold(part)).Bind(3, part);
    insert.Step();
    created = sqlite3_changes(db) > 0;
    if (created) {
      id = sqlite3_last_insert_rowid(db);
      continue;
    }
    Statement query(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2", false);
    query.Bind(1, id).Bind(2, Fold(part));
    if (!query.Step())
      Fail(ERROR_REGISTRY_CORRUPT);
    id = query.Int(0);
  }
  return {id, created};
}

// Every key strictly below the key `id`.
constexpr const char* kBelow =
    "WITH RECURSIVE below(id) AS (SELECT id FROM reg_keys WHERE parent = ?1 "
    "UNION ALL SELECT reg_keys.id FROM reg_keys JOIN below ON reg_keys.parent = below.id) ";

void DeleteBelow(sqlite3* db, std::int64_t id) {
  Statement values(
      db,
      (std::string(kBelow) + "DELETE FROM reg_values WHERE key IN (SELECT id FROM below)").c_str(),
      true);
  values.Bind(1, id);
  values.Step();
  Statement keys(
      db, (std::string(kBelow) + "DELETE FROM reg_keys WHERE id IN (SELECT id FROM below)").c_str(),
      true);
  keys.Bind(1, id);
  keys.Step();
}

void DeleteValuesOf(sqlite3* db, std::int64_t id) {
  Statement values(db, "DELETE FROM reg_values WHERE key = ?1", true);
  values.Bind(1, id);
  values.Step();
}

void DeleteKeyItself(sqlite3* db, std::int64_t id) {
  if (id == kRootId)
    Fail(ERROR_ACCESS_DENIED);
  Statement key(db, "DELETE FROM reg_keys WHERE id = ?1", true);
  key.Bind(1, id);
  key.Step();
  DeleteValuesOf(db, id);
}

template <typename Body>
LSTATUS Guarded(Body body) {
  try {
    std::lock_guard lock(RegistryLock());
    body();
    return ERROR_SUCCESS;
  } catch (const StoreFailure& failure) {
    return failure.status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

std::filesystem::path GetRegistryFolder() {
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  if (auto folder = variable("QUILLBEACON_REGISTRY_DIR"); !folder.empty())
    return folder;
  std::filesystem::path config = variable("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) {
    std::filesystem::path home = variable("HOME");
    if (home.empty()) {
      if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        home = entry->pw_dir;
    }
    if (home.empty())
      return {};
    config = home / ".config";
  }
  return config / "Quillbeacon" / "registry";
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* sub_key, DWORD reserved,
                        const wchar_t* /*class_name*/, DWORD /*options*/, REGSAM sam,
                        const void* /*security_attributes*/, HKEY* result, DWORD* disposition) {
  if (result == nullptr || reserved != 0)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    const OpenKey base = Lookup(key);
    const Node node = Resolve(key, base.node, SplitPath(sub_key));
    sqlite3* db = OpenStore(node.file);
    Transaction transaction(db, true);
    if (!base.node.root)
      RequireBase(base.node);
    const bool created = CreatePath(db, node).second;
    if (!node.root || !node.parts.empty()) {
      if (const auto row = FindKey(db, node.parts); row && row->denied)
        Fail(ERROR_ACCESS_DENIED);
    }
    transaction.Commit();
    *result = AddHandle(node, sam);
    if (disposition)
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  });
}

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD /*options*/, REGSAM sam,
                      HKEY* result) {
  if (result == nullptr)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    const OpenKey base = Lookup(key);
    const auto parts = SplitPath(sub_key);
    RequireBase(base.node);
    const Node node = Resolve(key, base.node, parts);
    if (!parts.empty()) {
      const auto row = FindKey(OpenStore(node.file), node.parts);
      if (!row)
        Fail(ERROR_FILE_NOT_FOUND);
      if (row->denied)
        Fail(ERROR_ACCESS_DENIED);
    }
    *result = AddHandle(node, sam);
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key))
    return ERROR_SUCCESS;
  return Guarded([&] {
    if (Handles().erase(static_cast<std::uint32_t>(key)) == 0)
      Fail(ERROR_INVALID_HANDLE);
  });
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* data_size) {
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_QUERY_VALUE);
    sqlite3* db = OpenStore(open.node.file);
    Transaction transaction(db, false);
    const auto id = KeyIdOf(db, open.node);
    if (!id)
      Fail(ERROR_FILE_NOT_FOUND);
    Statement query(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND folded = ?2", false);
    query.Bind(1, *id).Bind(2, Fold(ValueName(value_name)));
    if (!query.Step())
      Fail(ERROR_FILE_NOT_FOUND);
    const auto stored = query.Blob(1);
    const auto size = static_cast<DWORD>(stored.size());
    if (type)
      *type = static_cast<DWORD>(query.Int(0));
    if (data != nullptr) {
      if (*data_size < size) {
        *data_size = size;
        Fail(ERROR_MORE_DATA);
      }
      if (size)
        std::memcpy(data, stored.data(), size);
    }
    if (data_size)
      *data_size = size;
  });
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_size) {
  if (reserved != 0 || (data == nullptr && data_size != 0))
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_SET_VALUE);
    sqlite3* db = OpenStore(open.node.file);
    if (value_name != nullptr && Utf16Length(value_name) > kMaxValueNameLength)
      Fail(ERROR_INVALID_PARAMETER);
    Transaction transaction(db, true);
    const std::int64_t id =
        open.node.root ? CreatePath(db, open.node).first : *KeyIdOf(db, open.node);
    const std::string name = ValueName(value_name);
    Statement upsert(db,
                     "INSERT INTO reg_values(key, folded, name, type, data) "
                     "VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                     "data = excluded.data",
                     true);
    upsert.Bind(1, id).Bind(2, Fold(name)).Bind(3, name);
    upsert.Bind(4, static_cast<std::int64_t>(type)).BindBlob(5, data, data_size);
    upsert.Step();
    transaction.Commit();
  });
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_SET_VALUE);
    sqlite3* db = OpenStore(open.node.file);
    Transaction transaction(db, true);
    const auto id = KeyIdOf(db, open.node);
    if (!id)
      Fail(ERROR_FILE_NOT_FOUND);
    Statement remove(db, "DELETE FROM reg_values WHERE key = ?1 AND folded = ?2", true);
    remove.Bind(1, *id).Bind(2, Fold(ValueName(value_name)));
    remove.Step();
    if (sqlite3_changes(db) == 0)
      Fail(ERROR_FILE_NOT_FOUND);
    transaction.Commit();
  });
}

namespace {

LSTATUS DeleteKey(HKEY key, const wchar_t* sub_key, bool tree) {
  return Guarded([&] {
    const OpenKey base = Lookup(key);
    const auto parts = SplitPath(sub_key);
    RequireBase(base.node);
    const Node node = Resolve(key, base.node, parts);
    sqlite3* db = OpenStore(node.file);
    Transaction transaction(db, true);
    const auto row = FindKey(db, node.parts);
    if (!row) {
      if (parts.empty() && node.root)
        return;  // a root nothing was written under: nothing to delete
      Fail(ERROR_FILE_NOT_FOUND);
    }
    if (tree) {
      DeleteBelow(db, row->id);
      if (parts.empty()) {
        DeleteValuesOf(db, row->id);
      } else {
        DeleteKeyItself(db, row->id);
      }
    } else {
      Statement children(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1", false);
      children.Bind(1, row->id);
      if (children.Step())
        Fail(ERROR_ACCESS_DENIED);
      DeleteKeyItself(db, row->id);
    }
    transaction.Commit();
  });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* sub_key) {
  if (sub_key == nullptr || *sub_key == L'\0')
    return ERROR_BAD_PATHNAME;
  return DeleteKey(key, sub_key, false);
}

LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* sub_key) {
  return DeleteKey(key, sub_key, true);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, std::wstring& name) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_ENUMERATE_SUB_KEYS);
    sqlite3* db = OpenStore(open.node.file);
    Transaction transaction(db, false);
    const auto id = KeyIdOf(db, open.node);
    if (!id)
      Fail(ERROR_NO_MORE_ITEMS);
    Statement query(
        db, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2", false);
    query.Bind(1, *id).Bind(2, static_cast<std::int64_t>(index));
    if (!query.Step())
      Fail(ERROR_NO_MORE_ITEMS);
    name = FromUtf8Lenient(query.Text(0));
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, std::wstring& name, DWORD* type,
                      std::vector<BYTE>* data) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_QUERY_VALUE);
    sqlite3* db = OpenStore(open.node.file);
    Transaction transaction(db, false);
    const auto id = KeyIdOf(db, open.node);
    if (!id)
      Fail(ERROR_NO_MORE_ITEMS);
    Statement query(
        db,
        "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
        false);
    query.Bind(1, *id).Bind(2, static_cast<std::int64_t>(index));
    if (!query.Step())
      Fail(ERROR_NO_MORE_ITEMS);
    name = FromUtf8Lenient(query.Text(0));
    if (type)
      *type = static_cast<DWORD>(query.Int(1));
    if (data)
      *data = query.Blob(2);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* values) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_QUERY_VALUE);
    sqlite3* db = OpenStore(open.node.file);
    Transaction transaction(db, false);
    const std::int64_t id = KeyIdOf(db, open.node).value_or(-1);  // no key has id -1
    DWORD count = 0;
    DWORD longest = 0;
    Statement names(db, "SELECT name FROM reg_keys WHERE parent = ?1", false);
    names.Bind(1, id);
    while (names.Step()) {
      const std::size_t units = Utf16Length(FromUtf8Lenient(names.Text(0)));
      ++count;
      if (units > longest)
        longest = static_cast<DWORD>(units);
    }
    Statement value_count(db, "SELECT COUNT(*) FROM reg_values WHERE key = ?1", false);
    value_count.Bind(1, id);
    value_count.Step();
    if (sub_keys)
      *sub_keys = count;
    if (max_sub_key_length)
      *max_sub_key_length = longest;
    if (values)
      *values = static_cast<DWORD>(value_count.Int(0));
  });
}

LSTATUS RegSetKeyAccessDenied(HKEY key, const wchar_t* sub_key, bool denied) {
  return Guarded([&] {
    const OpenKey base = Lookup(key);
    const auto parts = SplitPath(sub_key);
    if (parts.empty())
      Fail(ERROR_BAD_PATHNAME);
    RequireBase(base.node);
    const Node node = Resolve(key, base.node, parts);
    sqlite3* db = OpenStore(node.file);
    Transaction transaction(db, true);
    const auto row = FindKey(db, node.parts);
    if (!row)
      Fail(ERROR_FILE_NOT_FOUND);
    Statement update(db, "UPDATE reg_keys SET denied = ?2 WHERE id = ?1", true);
    update.Bind(1, row->id).Bind(2, std::int64_t{denied ? 1 : 0});
    update.Step();
    transaction.Commit();
  });
}

}  // namespace Quillbeacon::Platform
