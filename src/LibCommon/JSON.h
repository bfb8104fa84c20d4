#pragma once
// JSON values with wide strings, over nlohmann::ordered_json.
//
// Behaviour the rest of the program relies on:
// - Object members keep their insertion order, in memory and in the text.
// - Every number is a double: integers read from text become doubles, so whole numbers above
//   2^53 lose precision.
// - Const access is checked: a missing member raises json::Exception
//   "Object member not found: <name>", a value of another type "Bad cast", an array index past
//   the end "Array index out of range".
// - Non-const access never fails: a missing member is added (null) at the end, and reading a
//   value as another type first replaces it by an empty value of that type ("" for a string,
//   0 for a number, false, an empty object or array), which is what is read.
// - Element and ConstElement are views into a value, valid like iterators: until a member or
//   element is added to or removed from the container they point into.
// - json::ToString writes one line of compact JSON: no blanks between tokens, members in
//   order. Strings escape the quotation mark, the backslash, \b \f \n \r \t, every other
//   character below U+0020 as \u00XX, and U+2028 and U+2029; everything else, non-ASCII
//   included, is written unchanged. Numbers take up to 20 significant digits, whole numbers
//   without a fraction; a number that is not finite is written as null.
// - Nesting of arrays and objects is bounded by kMaxNesting levels (the outermost value is the
//   first), far above anything the service or the pages send: json::Parse refuses a deeper text
//   with json::ParseException and json::ToString a deeper value with json::Exception, so that
//   neither can exhaust the stack.
// - json::Parse reads exactly one JSON object (a text that holds anything else raises
//   json::ParseException); a failure is logged at level 1 as "json::Parse error" and rethrown.
//
// json::Exception and json::ParseException derive from std::runtime_error, not from the
// program's Exception family.

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Quillbeacon::json {

using Tree = nlohmann::ordered_json;

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParseException : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr std::size_t kMaxNesting = 512;

enum class Kind { Null, Boolean, Number, String, Object, Array };

class Object;
class Array;
struct Access;  // the views' way into the values' trees

// A JSON string value, for writing a lone string as JSON text.
class String {
 public:
  String() = default;
  explicit String(std::wstring value) : value_(std::move(value)) {}
  const std::wstring& value() const { return value_; }
  operator const std::wstring&() const { return value_; }

 private:
  std::wstring value_;
};

// Any JSON value, owned.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool value) : tree_(value) {}
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T number)
      : tree_(static_cast<double>(number)) {}
  Value(const wchar_t* text);
  Value(std::wstring_view text);
  Value(const std::wstring& text) : Value(std::wstring_view(text)) {}
  Value(const String& text) : Value(std::wstring_view(text.value())) {}
  Value(const Object& object);
  Value(const Array& array);

  Kind kind() const;
  const Tree& tree() const { return tree_; }

  friend bool operator==(const Value& a, const Value& b) { return a.tree_ == b.tree_; }

 private:
  friend struct Access;
  Tree tree_;
};

class ConstElement;

// A writable view of one value inside an Object or Array (non-const access rules).
class Element {
 public:
  explicit Element(Tree& node) : node_(&node) {}

  Kind kind() const;

  Element operator[](std::wstring_view name);  // as an object
  Element operator[](std::size_t index);       // as an array; grows it with nulls
  Element& operator=(const Value& value);

  std::wstring AsString();
  double AsNumber();
  bool AsBoolean();
  Object AsObject();  // a copy
  Array AsArray();    // a copy

  operator ConstElement() const;

 private:
  Tree* node_;
};

// A read-only view of one value (const access rules: everything checked).
class ConstElement {
 public:
  explicit ConstElement(const Tree& node) : node_(&node) {}

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }

  ConstElement operator[](std::wstring_view name) const;
  ConstElement operator[](std::size_t index) const;

  std::wstring AsString() const;
  double AsNumber() const;
  bool AsBoolean() const;
  Object AsObject() const;
  Array AsArray() const;
  Value AsValue() const;

 private:
  const Tree* node_;
};

class Object {
 public:
  Object();

  Element operator[](std::wstring_view name);
  ConstElement operator[](std::wstring_view name) const;

  bool Has(std::wstring_view name) const;
  std::size_t Size() const { return tree_.size(); }
  bool Empty() const { return tree_.empty(); }
  void Erase(std::wstring_view name);
  std::vector<std::wstring> Names() const;  // in member order

  const Tree& tree() const { return tree_; }
  friend bool operator==(const Object& a, const Object& b) { return a.tree_ == b.tree_; }

 private:
  friend struct Access;
  Tree tree_;
};

class Array {
 public:
  Array();

  Element operator[](std::size_t index);
  ConstElement operator[](std::size_t index) const;

  void Insert(const Value& value);  // at the end
  void Erase(std::size_t index);    // raises "Array index out of range" past the end
  std::size_t Size() const { return tree_.size(); }
  bool Empty() const { return tree_.empty(); }

  const Tree& tree() const { return tree_; }
  friend bool operator==(const Array& a, const Array& b) { return a.tree_ == b.tree_; }

 private:
  friend struct Access;
  Tree tree_;
};

// Reads one JSON object. The UTF-8 form converts first; a conversion failure raises before any
// parsing and is not logged as a parse error.
Object Parse(std::wistream& input);
Object Parse(const std::wstring& text);
Object Parse(const std::string& utf8);

// The value as one line of JSON text.
std::wstring ToString(const Object& object);
std::wstring ToString(const Array& array);
std::wstring ToString(const String& string);

}  // namespace Quillbeacon::json
