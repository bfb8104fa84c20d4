#pragma once
// Prepared statements. One object holds exactly one SQL statement: anything after it, even a
// blank, is refused. Parameters count from 1, columns from 0. Text goes in and comes out as
// UTF-8; text that is not well-formed UTF-8 is refused when it is bound, so no stored row can
// make a later read fail.
//
// A statement's compiled form is kept by its server for the next Statement of the same text
// (up to Server::kMaxKeptStatements texts): SQL compiled once serves every later use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace Quillbeacon::Database {

class Connection;

class Statement {
 public:
  Statement(Connection& connection, const std::wstring& sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  virtual ~Statement();

  void BindInt(int index, std::int32_t value);
  void BindInt64(int index, std::int64_t value);
  // The bytes must be well-formed UTF-8.
  void BindUtf8(int index, const std::string& text);
  void BindText(int index, const std::wstring& text);
  // Bytes as they are; no bytes bind an empty blob, not NULL.
  void BindBlob(int index, const void* data, std::size_t size);

  // True when a row is ready, false when the statement has completed.
  bool Step();

  // Raises the connection's current error: DiskFullError when the disk had no room for a write,
  // else Exception with SQLite's text.
  [[noreturn]] void Throw() const;

 protected:
  Connection* connection_;
  sqlite3_stmt* statement_ = nullptr;

 private:
  std::wstring sql_;
};

// A statement that returns rows.
class Query : public Statement {
 public:
  using Statement::Statement;

  // NULL reads as 0.
  std::int32_t GetInt(int column);
  std::int64_t GetInt64(int column);
  // NULL reads as empty text.
  std::wstring GetText(int column);
  // The text's bytes as stored, unchecked; NULL reads as empty.
  std::string GetUtf8(int column);
  // NULL reads as no bytes.
  std::vector<std::uint8_t> GetBlob(int column);
};

// A statement stepped once for its effect.
class Command : public Statement {
 public:
  using Statement::Statement;
};

}  // namespace Quillbeacon::Database
