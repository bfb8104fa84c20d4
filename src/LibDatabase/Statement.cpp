/*
 * Wraps SQLite prepared statements for a Connection. The constructor first asks the server for a
 * kept compiled statement of the same text and prepares one only when none is kept; the destructor
 * hands it back for the server to keep or finalize. Each bind and step reports failure through
 * Throw, which records SQLite's error code for LastFailure before raising. Query's getters read
 * the columns of the row the last Step made ready.
 */
#include "LibDatabase/Statement.h"

#include <sqlite3.h>

#include <string_view>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Server.h"

namespace Quillbeacon::Database {

Statement::Statement(Connection& connection, const std::wstring& sql)
    : connection_(&connection), sql_(sql) {
  // A kept statement comes back reset with its parameters cleared, so preparing again is skipped.
  statement_ = connection.server().TakeStatement(sql_);
  if (statement_ != nullptr)
    return;
  const std::string text = ToUtf8(sql);
  const char* tail = nullptr;
  // v3 with PERSISTENT: the statement is meant to be kept (a hint for SQLite's allocator);
  // like v2 it is prepared again by itself after a schema change.
  if (sqlite3_prepare_v3(connection.handle(), text.data(), static_cast<int>(text.size()),
                         SQLITE_PREPARE_PERSISTENT, &statement_, &tail) != SQLITE_OK) {
    Throw();
  }
  // Any byte left after the first statement, even a trailing blank, leaves the tail short of the
  // end and is refused.
  if (tail != text.data() + text.size()) {
    // Finalized here because a constructor that throws never reaches the destructor that would
    // hand it back.
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    Raise(Exception(L"Limit one SQL Statement per Statement."));
  }
}

Statement::~Statement() {
  // Runs while the Connection still holds the server's lock, which TakeStatement and KeepStatement
  // need.
  connection_->server().KeepStatement(sql_, statement_);
}

void Statement::BindInt(int index, std::int32_t value) {
  if (sqlite3_bind_int(statement_, index, value) != SQLITE_OK)
    Throw();
}

void Statement::BindInt64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
    Throw();
}

void Statement::BindUtf8(int index, const std::string& text) {
  FromUtf8(text);  // raises the conversion's error for bytes that are not UTF-8
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may die once the call returns.
  if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Throw();
  }
}

void Statement::BindText(int index, const std::wstring& text) {
  const std::string utf8 = ToUtf8(text);
  if (sqlite3_bind_text(statement_, index, utf8.data(), static_cast<int>(utf8.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Throw();
  }
}

bool Statement::Step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      // Throw never returns, so no value follows the default case.
      Throw();
  }
}

void Statement::BindBlob(int index, const void* data, std::size_t size) {
  // A null pointer would bind NULL; pointing at a real byte with size 0 binds an empty blob.
  static const unsigned char kNoBytes = 0;
  if (sqlite3_bind_blob64(statement_, index, size != 0 ? data : &kNoBytes, size,
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    Throw();
  }
}

void Statement::Throw() const {
  sqlite3* handle = connection_->handle();
  // Recorded before raising, so a caller that catches the exception can read the kind of failure.
  detail::SetLastFailure(sqlite3_extended_errcode(handle));
  if (LastFailure() == SQLITE_FULL)
    Raise(DiskFullError(GetErrorText(handle)));
  Raise(Exception(GetErrorText(handle)));
}

std::int32_t Query::GetInt(int column) {
  return sqlite3_column_int(statement_, column);
}

std::int64_t Query::GetInt64(int column) {
  return sqlite3_column_int64(statement_, column);
}

std::wstring Query::GetText(int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr)
    return {};
  // The length comes from sqlite3_column_bytes, so text holding zero bytes is read whole.
  return FromUtf8(std::string_view(text, sqlite3_column_bytes(statement_, column)));
}

std::string Query::GetUtf8(int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr)
    return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::vector<std::uint8_t> Query::GetBlob(int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (data == nullptr)
    return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(statement_, column));
}

}  // namespace Quillbeacon::Database
