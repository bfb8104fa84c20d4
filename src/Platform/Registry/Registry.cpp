#include "Platform/Registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>  // result codes only
#include <stdio.h>    // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Server.h"
#include "LibDatabase/Statement.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {

namespace {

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
  switch (sqlite_result) {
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

using Database::Command;
using Database::Connection;
using Database::Query;

// Each key is a row naming its parent by id, so a deep key costs its own name only. The root is
// id 1 (its parent 0 names no key). Values keep the order they were first written in (rowid).
constexpr std::int64_t kRootId = 1;
constexpr int kLayoutVersion = 2;
constexpr const wchar_t* kSchema[] = {
    L"CREATE TABLE IF NOT EXISTS reg_keys("
    L"  id INTEGER PRIMARY KEY,"
    L"  parent INTEGER NOT NULL,"
    L"  folded TEXT NOT NULL,"
    L"  name TEXT NOT NULL,"
    L"  denied INTEGER NOT NULL DEFAULT 0,"
    L"  UNIQUE(parent, folded))",
    L"CREATE TABLE IF NOT EXISTS reg_values("
    L"  key INTEGER NOT NULL,"
    L"  folded TEXT NOT NULL,"
    L"  name TEXT NOT NULL,"
    L"  type INTEGER NOT NULL,"
    L"  data BLOB NOT NULL,"
    L"  PRIMARY KEY(key, folded))",
    L"INSERT OR IGNORE INTO reg_keys(id, parent, folded, name) VALUES(1, 0, '', '')",
};

std::int64_t LayoutVersion(Connection& db) {
  Query version(db, L"PRAGMA user_version");
  return version.Step() ? version.GetInt64(0) : 0;
}

bool HasTable(Connection& db, const std::string& name) {
  Query table(db, L"SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  table.BindUtf8(1, name);
  return table.Step();
}

// Stores written before version 2 keep every key's whole folded path, and its parent's, in each
// row ("keys"), and values by that path ("vals"). They are moved to the new tables inside the
// caller's transaction: a failure rolls the file back untouched, and a store that does not hold
// together (a key or value whose parent is missing) is refused as corrupt rather than cut.
void UpgradeFromPathLayout(Connection& db) {
  std::map<std::string, std::int64_t> ids{{"", kRootId}};
  {
    // A parent's path is a prefix of its child's, so shorter paths come first.
    Query keys(db,
               L"SELECT folded, name, parent, denied FROM keys WHERE folded <> '' "
               L"ORDER BY length(folded), folded");
    while (keys.Step()) {
      const auto parent = ids.find(keys.GetUtf8(2));
      if (parent == ids.end())
        Fail(ERROR_REGISTRY_CORRUPT);
      const std::string name = keys.GetUtf8(1);
      Command insert(db,
                     L"INSERT INTO reg_keys(parent, folded, name, denied) VALUES(?1, ?2, ?3, ?4)");
      insert.BindInt64(1, parent->second);
      insert.BindUtf8(2, Fold(name));
      insert.BindUtf8(3, name);
      insert.BindInt64(4, keys.GetInt64(3));
      insert.Step();
      ids.emplace(keys.GetUtf8(0), db.last_insert_id());
    }
  }
  {
    Query values(db, L"SELECT key, folded, name, type, data FROM vals ORDER BY rowid");
    while (values.Step()) {
      const auto key = ids.find(values.GetUtf8(0));
      if (key == ids.end())
        Fail(ERROR_REGISTRY_CORRUPT);
      const auto data = values.GetBlob(4);
      Command insert(
          db, L"INSERT INTO reg_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
      insert.BindInt64(1, key->second);
      insert.BindUtf8(2, values.GetUtf8(1));
      insert.BindUtf8(3, values.GetUtf8(2));
      insert.BindInt64(4, values.GetInt64(3));
      insert.BindBlob(5, data.data(), data.size());
      insert.Step();
    }
  }
  db.Execute(L"DROP TABLE vals");
  db.Execute(L"DROP TABLE keys");
}

// Writers take the file's write lock at BEGIN, so two writers queue on the busy timeout instead
// of failing on a lock upgrade. A store of the current layout is only read: opening it never
// waits for another process's writer.
void PrepareLayout(Connection& db) {
  if (LayoutVersion(db) >= kLayoutVersion)
    return;
  Database::Transaction transaction(db, Database::Transaction::Begin::Immediate);
  if (LayoutVersion(db) < kLayoutVersion) {
    for (const wchar_t* statement : kSchema)
      db.Execute(statement);
    if (HasTable(db, "keys") && HasTable(db, "vals"))
      UpgradeFromPathLayout(db);
    db.Execute(L"PRAGMA user_version = " + std::to_wstring(kLayoutVersion));
  }
  transaction.Commit();
}

// Whether SQLite finds every page of the store sound.
bool HoldsTogether(Connection& db) {
  Query check(db, L"PRAGMA quick_check");
  return check.Step() && check.GetUtf8(0) == "ok" && !check.Step();
}

// Moves a damaged store (and its write-ahead log) to "<name>.damaged", or "<name>.damaged-2"
// and on when that is taken, so that the next open starts a fresh one while what was there is
// kept for whoever wants to look at it.
void SetAside(const std::filesystem::path& file) {
  std::filesystem::path aside;
  for (int n = 1;; ++n) {
    aside = file.native() + ".damaged" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      break;
    if (const int error = errno; error != EEXIST) {
      QB_LOG(1) << L"Couldn't set the damaged registry store " << FromPathLenient(file)
                << L" aside, e:" << std::strerror(error);
      return;
    }
  }
  const std::string wal = file.native() + "-wal";
  if (::rename(wal.c_str(), (aside.native() + "-wal").c_str()) != 0 && errno != ENOENT)
    ::unlink(wal.c_str());
  ::unlink((file.native() + "-shm").c_str());
  QB_LOG(1) << L"The registry store " << FromPathLenient(file)
            << L" is damaged: it was set aside as " << FromPathLenient(aside)
            << L" and a new one is started.";
}

// One server per store file for the whole process, used under the registry lock. A store found
// damaged when the process first opens it (not a database, pages SQLite finds unsound, an
// earlier layout that does not hold together) is set aside with a log line: this open answers
// ERROR_REGISTRY_CORRUPT and the next starts a fresh store.
Database::Server& OpenStore(const std::filesystem::path& file) {
  static auto* stores = new std::map<std::filesystem::path, std::unique_ptr<Database::Server>>();
  if (auto found = stores->find(file); found != stores->end())
    return *found->second;

  EnsurePrivateFolder(file.parent_path());
  if (!OpenPrivateFile(file.c_str(), O_RDWR))
    Fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN);
  std::wstring path;
  try {
    path = FromPath(file);
  } catch (const Exception&) {
    Fail(ERROR_CANTOPEN);  // a name SQLite cannot be given
  }

  auto store = std::make_unique<Database::Server>();
  DWORD status = ERROR_SUCCESS;
  try {
    store->Open(path);
  } catch (const Exception&) {
    status = StatusOf(Database::LastFailure(), false);
  }
  if (status == ERROR_SUCCESS) {
    try {
      Connection connection(*store);
      if (!HoldsTogether(connection))
        Fail(ERROR_REGISTRY_CORRUPT);
      PrepareLayout(connection);
    } catch (const Exception&) {
      status = StatusOf(Database::LastFailure(), true);
    } catch (const StoreFailure& failure) {
      status = static_cast<DWORD>(failure.status);
    }
  }
  if (status == ERROR_SUCCESS)
    return *stores->emplace(file, std::move(store)).first->second;
  store.reset();
  if (status == ERROR_REGISTRY_CORRUPT)
    SetAside(file);
  Fail(status);
}

// How work uses a store: Look reads without a transaction of its own (inside the caller's when
// the caller has one on the same file), Read reads in one deferred transaction, Write takes the
// write lock at once.
enum class Use { Look, Read, Write };

// Runs the work with a connection to the store of the file. SQLite's failures become the status
// Windows would answer; a Fail inside the work passes through.
template <typename Work>
void InStore(const std::filesystem::path& file, Use use, Work work) {
  Database::Server& store = OpenStore(file);
  try {
    Connection connection(store);
    if (use == Use::Look) {
      work(connection);
      return;
    }
    Database::Transaction transaction(connection, use == Use::Write
                                                      ? Database::Transaction::Begin::Immediate
                                                      : Database::Transaction::Begin::Deferred);
    work(connection);
    transaction.Commit();
  } catch (const Exception&) {
    Fail(StatusOf(Database::LastFailure(), use == Use::Write));
  }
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
std::optional<KeyRow> FindKey(Connection& db, const std::vector<std::string>& parts) {
  KeyRow row{kRootId, false};
  for (const auto& part : parts) {
    Query query(db, L"SELECT id, denied FROM reg_keys WHERE parent = ?1 AND folded = ?2");
    query.BindInt64(1, row.id);
    query.BindUtf8(2, Fold(part));
    if (!query.Step())
      return std::nullopt;
    row = {query.GetInt64(0), query.GetInt64(1) != 0};
  }
  return row;
}

bool KeyPresent(const Node& node) {
  if (node.root)
    return true;
  bool present = false;
  InStore(node.file, Use::Look,
          [&](Connection& db) { present = FindKey(db, node.parts).has_value(); });
  return present;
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
std::optional<std::int64_t> KeyIdOf(Connection& db, const Node& node) {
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
std::pair<std::int64_t, bool> CreatePath(Connection& db, const Node& node) {
  std::int64_t id = kRootId;
  bool created = false;
  for (const auto& part : node.parts) {
    Command insert(db, L"INSERT OR IGNORE INTO reg_keys(parent, folded, name) VALUES(?1, ?2, ?3)");
    insert.BindInt64(1, id);
    insert.BindUtf8(2, Fold(part));
    insert.BindUtf8(3, part);
    insert.Step();
    created = db.changes() > 0;
    if (created) {
      id = db.last_insert_id();
      continue;
    }
    Query query(db, L"SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2");
    query.BindInt64(1, id);
    query.BindUtf8(2, Fold(part));
    if (!query.Step())
      Fail(ERROR_REGISTRY_CORRUPT);
    id = query.GetInt64(0);
  }
  return {id, created};
}

// Every key strictly below the key `id`.
constexpr const wchar_t* kBelow =
    L"WITH RECURSIVE below(id) AS (SELECT id FROM reg_keys WHERE parent = ?1 "
    L"UNION ALL SELECT reg_keys.id FROM reg_keys JOIN below ON reg_keys.parent = below.id) ";

void DeleteBelow(Connection& db, std::int64_t id) {
  Command values(
      db, std::wstring(kBelow) + L"DELETE FROM reg_values WHERE key IN (SELECT id FROM below)");
  values.BindInt64(1, id);
  values.Step();
  Command keys(db,
               std::wstring(kBelow) + L"DELETE FROM reg_keys WHERE id IN (SELECT id FROM below)");
  keys.BindInt64(1, id);
  keys.Step();
}

void DeleteValuesOf(Connection& db, std::int64_t id) {
  Command values(db, L"DELETE FROM reg_values WHERE key = ?1");
  values.BindInt64(1, id);
  values.Step();
}

void DeleteKeyItself(Connection& db, std::int64_t id) {
  if (id == kRootId)
    Fail(ERROR_ACCESS_DENIED);
  Command key(db, L"DELETE FROM reg_keys WHERE id = ?1");
  key.BindInt64(1, id);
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
    bool created = false;
    InStore(node.file, Use::Write, [&](Connection& db) {
      if (!base.node.root)
        RequireBase(base.node);
      created = CreatePath(db, node).second;
      if (!node.root || !node.parts.empty()) {
        if (const auto row = FindKey(db, node.parts); row && row->denied)
          Fail(ERROR_ACCESS_DENIED);
      }
    });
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
      InStore(node.file, Use::Look, [&](Connection& db) {
        const auto row = FindKey(db, node.parts);
        if (!row)
          Fail(ERROR_FILE_NOT_FOUND);
        if (row->denied)
          Fail(ERROR_ACCESS_DENIED);
      });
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
    InStore(open.node.file, Use::Read, [&](Connection& db) {
      const auto id = KeyIdOf(db, open.node);
      if (!id)
        Fail(ERROR_FILE_NOT_FOUND);
      Query query(db, L"SELECT type, data FROM reg_values WHERE key = ?1 AND folded = ?2");
      query.BindInt64(1, *id);
      query.BindUtf8(2, Fold(ValueName(value_name)));
      if (!query.Step())
        Fail(ERROR_FILE_NOT_FOUND);
      const auto stored = query.GetBlob(1);
      const auto size = static_cast<DWORD>(stored.size());
      if (type)
        *type = static_cast<DWORD>(query.GetInt64(0));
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
  });
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_size) {
  if (reserved != 0 || (data == nullptr && data_size != 0))
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_SET_VALUE);
    if (value_name != nullptr && Utf16Length(value_name) > kMaxValueNameLength)
      Fail(ERROR_INVALID_PARAMETER);
    InStore(open.node.file, Use::Write, [&](Connection& db) {
      const std::int64_t id =
          open.node.root ? CreatePath(db, open.node).first : *KeyIdOf(db, open.node);
      const std::string name = ValueName(value_name);
      Command upsert(db,
                     L"INSERT INTO reg_values(key, folded, name, type, data) "
                     L"VALUES(?1, ?2, ?3, ?4, ?5) "
                     L"ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                     L"data = excluded.data");
      upsert.BindInt64(1, id);
      upsert.BindUtf8(2, Fold(name));
      upsert.BindUtf8(3, name);
      upsert.BindInt64(4, type);
      upsert.BindBlob(5, data, data_size);
      upsert.Step();
    });
  });
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_SET_VALUE);
    InStore(open.node.file, Use::Write, [&](Connection& db) {
      const auto id = KeyIdOf(db, open.node);
      if (!id)
        Fail(ERROR_FILE_NOT_FOUND);
      Command remove(db, L"DELETE FROM reg_values WHERE key = ?1 AND folded = ?2");
      remove.BindInt64(1, *id);
      remove.BindUtf8(2, Fold(ValueName(value_name)));
      remove.Step();
      if (db.changes() == 0)
        Fail(ERROR_FILE_NOT_FOUND);
    });
  });
}

namespace {

LSTATUS DeleteKey(HKEY key, const wchar_t* sub_key, bool tree) {
  return Guarded([&] {
    const OpenKey base = Lookup(key);
    const auto parts = SplitPath(sub_key);
    RequireBase(base.node);
    const Node node = Resolve(key, base.node, parts);
    InStore(node.file, Use::Write, [&](Connection& db) {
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
        Query children(db, L"SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
        children.BindInt64(1, row->id);
        if (children.Step())
          Fail(ERROR_ACCESS_DENIED);
        DeleteKeyItself(db, row->id);
      }
    });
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
    InStore(open.node.file, Use::Read, [&](Connection& db) {
      const auto id = KeyIdOf(db, open.node);
      if (!id)
        Fail(ERROR_NO_MORE_ITEMS);
      Query query(db,
                  L"SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
      query.BindInt64(1, *id);
      query.BindInt64(2, index);
      if (!query.Step())
        Fail(ERROR_NO_MORE_ITEMS);
      name = FromUtf8Lenient(query.GetUtf8(0));
    });
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, std::wstring& name, DWORD* type,
                      std::vector<BYTE>* data) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_QUERY_VALUE);
    InStore(open.node.file, Use::Read, [&](Connection& db) {
      const auto id = KeyIdOf(db, open.node);
      if (!id)
        Fail(ERROR_NO_MORE_ITEMS);
      Query query(db,
                  L"SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY rowid "
                  L"LIMIT 1 OFFSET ?2");
      query.BindInt64(1, *id);
      query.BindInt64(2, index);
      if (!query.Step())
        Fail(ERROR_NO_MORE_ITEMS);
      name = FromUtf8Lenient(query.GetUtf8(0));
      if (type)
        *type = static_cast<DWORD>(query.GetInt64(1));
      if (data)
        *data = query.GetBlob(2);
    });
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* values) {
  return Guarded([&] {
    const OpenKey open = Lookup(key);
    RequireAccess(open.access, KEY_QUERY_VALUE);
    InStore(open.node.file, Use::Read, [&](Connection& db) {
      const std::int64_t id = KeyIdOf(db, open.node).value_or(-1);  // no key has id -1
      DWORD count = 0;
      DWORD longest = 0;
      Query names(db, L"SELECT name FROM reg_keys WHERE parent = ?1");
      names.BindInt64(1, id);
      while (names.Step()) {
        const std::size_t units = Utf16Length(FromUtf8Lenient(names.GetUtf8(0)));
        ++count;
        if (units > longest)
          longest = static_cast<DWORD>(units);
      }
      Query value_count(db, L"SELECT COUNT(*) FROM reg_values WHERE key = ?1");
      value_count.BindInt64(1, id);
      value_count.Step();
      if (sub_keys)
        *sub_keys = count;
      if (max_sub_key_length)
        *max_sub_key_length = longest;
      if (values)
        *values = static_cast<DWORD>(value_count.GetInt64(0));
    });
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
    InStore(node.file, Use::Write, [&](Connection& db) {
      const auto row = FindKey(db, node.parts);
      if (!row)
        Fail(ERROR_FILE_NOT_FOUND);
      Command update(db, L"UPDATE reg_keys SET denied = ?2 WHERE id = ?1");
      update.BindInt64(1, row->id);
      update.BindInt64(2, denied ? 1 : 0);
      update.Step();
    });
  });
}

}  // namespace Quillbeacon::Platform
