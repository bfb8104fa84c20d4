/*
 * Implements the wide-string JSON layer on top of an ordered nlohmann tree. Text comes in through
 * Parse, which turns it into UTF-8 and checks its nesting depth before the library reads it; the
 * result must be an object, and every integer in it is then made a double. The tree is handed out
 * wrapped in an Object by Access. Element changes its node in place so that it fits the access
 * asked for, while ConstElement checks the node and throws. Write walks a tree recursively to
 * build compact text, turning its UTF-8 strings back into wide ones.
 */
#include "LibCommon/JSON.h"

#include <cmath>
#include <cwchar>
#include <iterator>
#include <string>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::json {

// Access is a friend of Value, Object and Array. Make default-constructs a T and then replaces its
// tree, so the tree the default constructor set up is discarded.
struct Access {
  template <typename T>
  static T Make(Tree tree) {
    T value;
    value.tree_ = std::move(tree);
    return value;
  }
  static const Tree& TreeOf(const Value& value) { return value.tree_; }
};

namespace {

// Unqualified here, Exception names json::Exception, not the program's own Exception family.
[[noreturn]] void BadCast() {
  throw Exception("Bad cast");
}

// Any type not listed, including null, falls to Kind::Null through the default branch.
Kind KindOf(const Tree& tree) {
  switch (tree.type()) {
    case Tree::value_t::boolean:
      return Kind::Boolean;
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float:
      return Kind::Number;
    case Tree::value_t::string:
      return Kind::String;
    case Tree::value_t::object:
      return Kind::Object;
    case Tree::value_t::array:
      return Kind::Array;
    default:
      return Kind::Null;
  }
}

// Numbers are doubles throughout, whatever form the text gave them.
void NumbersToDoubles(Tree& tree) {
  // Both signed and unsigned integers are caught here, so 3 becomes 3.0. Floats are left as they
  // are. The recursion is bounded because CheckNesting has already run on the text.
  if (tree.is_number_integer()) {
    tree = tree.get<double>();
  } else if (tree.is_structured()) {
    for (Tree& child : tree)
      NumbersToDoubles(child);
  }
}

void WriteString(std::wstring_view text, std::wstring& out) {
  out += L'"';
  AppendEscapedString(text, StringEscapes::Json, out);
  out += L'"';
}

// %.20g drops the fraction of whole numbers, so 3.0 is written as "3". It writes 0.1 as
// "0.10000000000000000555". Infinity and NaN have no JSON form.
void WriteNumber(double number, std::wstring& out) {
  if (!std::isfinite(number)) {
    out += L"null";
    return;
  }
  wchar_t text[40];
  std::swprintf(text, 40, L"%.20g", number);
  out += text;
}

// `depth` counts the arrays and objects around the value; the writer recurses once per level.
void Write(const Tree& tree, std::wstring& out, std::size_t depth = 0) {
  // Only arrays and objects raise the depth, and the outermost container counts as level 1. With
  // kMaxNesting at 512, the 513th nested container throws, and scalars never count.
  if (tree.is_structured() && ++depth > kMaxNesting)
    throw Exception("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels");
  switch (KindOf(tree)) {
    case Kind::Null:
      out += L"null";
      break;
    case Kind::Boolean:
      out += tree.get<bool>() ? L"true" : L"false";
      break;
    case Kind::Number:
      WriteNumber(tree.get<double>(), out);
      break;
    case Kind::String:
      WriteString(FromUtf8(tree.get_ref<const std::string&>()), out);
      break;
    case Kind::Object: {
      out += L'{';
      bool first = true;
      for (const auto& [name, value] : tree.items()) {
        if (!first)
          out += L',';
        first = false;
        WriteString(FromUtf8(name), out);
        out += L':';
        Write(value, out, depth);
      }
      out += L'}';
      break;
    }
    case Kind::Array: {
      out += L'[';
      bool first = true;
      for (const Tree& value : tree) {
        if (!first)
          out += L',';
        first = false;
        Write(value, out, depth);
      }
      out += L']';
      break;
    }
  }
}

std::wstring Text(const Tree& tree) {
  std::wstring out;
  Write(tree, out);
  return out;
}

// Every exception that leaves the body is logged and then rethrown unchanged, whatever its type.
// This includes a failure of ToUtf8 inside the wide-text overloads.
template <typename Body>
Object LoggingParseErrors(Body body) {
  try {
    return body();
  } catch (...) {
    QB_LOG(1) << L"json::Parse error";
    throw;
  }
}

}  // namespace

// ---- Value

Value::Value(const wchar_t* text) : Value(std::wstring_view(text == nullptr ? L"" : text)) {}
Value::Value(std::wstring_view text) : tree_(ToUtf8(text)) {}
Value::Value(const Object& object) : tree_(object.tree()) {}
Value::Value(const Array& array) : tree_(array.tree()) {}
Kind Value::kind() const {
  return KindOf(tree_);
}

// ---- Element

Kind Element::kind() const {
  return KindOf(*node_);
}

// Any value that is not an object, such as a number, is thrown away and replaced by an empty
// object. A missing name is appended as null at the end.
Element Element::operator[](std::wstring_view name) {
  if (!node_->is_object())
    *node_ = Tree::object();
  return Element((*node_)[ToUtf8(name)]);
}

Element Element::operator[](std::size_t index) {
  if (!node_->is_array())
    *node_ = Tree::array();
  // An index past the end grows the array with nulls. For example, index 3 on an empty array
  // leaves it with four elements.
  return Element((*node_)[index]);
}

Element& Element::operator=(const Value& value) {
  *node_ = Access::TreeOf(value);
  return *this;
}

std::wstring Element::AsString() {
  if (!node_->is_string())
    *node_ = "";
  return FromUtf8(node_->get_ref<const std::string&>());
}

double Element::AsNumber() {
  if (!node_->is_number())
    *node_ = 0.0;
  return node_->get<double>();
}

bool Element::AsBoolean() {
  if (!node_->is_boolean())
    *node_ = false;
  return node_->get<bool>();
}

Object Element::AsObject() {
  if (!node_->is_object())
    *node_ = Tree::object();
  // Make takes its tree by value, so the Object returned is a copy, and changes made to it never
  // reach this node.
  return Access::Make<Object>(*node_);
}

Array Element::AsArray() {
  if (!node_->is_array())
    *node_ = Tree::array();
  return Access::Make<Array>(*node_);
}

Element::operator ConstElement() const {
  return ConstElement(*node_);
}

// ---- ConstElement

Kind ConstElement::kind() const {
  return KindOf(*node_);
}

ConstElement ConstElement::operator[](std::wstring_view name) const {
  if (!node_->is_object())
    BadCast();
  const std::string key = ToUtf8(name);
  auto found = node_->find(key);
  if (found == node_->end())
    throw Exception("Object member not found: " + key);
  return ConstElement(*found);
}

ConstElement ConstElement::operator[](std::size_t index) const {
  if (!node_->is_array())
    BadCast();
  // The bound is checked here so that the const subscript below never reads past the end.
  if (index >= node_->size())
    throw Exception("Array index out of range");
  return ConstElement((*node_)[index]);
}

std::wstring ConstElement::AsString() const {
  if (!node_->is_string())
    BadCast();
  return FromUtf8(node_->get_ref<const std::string&>());
}

double ConstElement::AsNumber() const {
  if (!node_->is_number())
    BadCast();
  return node_->get<double>();
}

bool ConstElement::AsBoolean() const {
  if (!node_->is_boolean())
    BadCast();
  return node_->get<bool>();
}

Object ConstElement::AsObject() const {
  if (!node_->is_object())
    BadCast();
  return Access::Make<Object>(*node_);
}

Array ConstElement::AsArray() const {
  if (!node_->is_array())
    BadCast();
  return Access::Make<Array>(*node_);
}

Value ConstElement::AsValue() const {
  return Access::Make<Value>(*node_);
}

// ---- Object

Object::Object() : tree_(Tree::object()) {}

// A missing name is appended as null, just as the Element subscript does.
Element Object::operator[](std::wstring_view name) {
  return Element(tree_[ToUtf8(name)]);
}

ConstElement Object::operator[](std::wstring_view name) const {
  // This goes through ConstElement, so a missing name raises instead of adding a member.
  return ConstElement(tree_)[name];
}

bool Object::Has(std::wstring_view name) const {
  return tree_.contains(ToUtf8(name));
}

// Erasing a name that is not present leaves the object unchanged.
void Object::Erase(std::wstring_view name) {
  tree_.erase(ToUtf8(name));
}

std::vector<std::wstring> Object::Names() const {
  std::vector<std::wstring> names;
  names.reserve(tree_.size());
  for (const auto& [name, value] : tree_.items())
    names.push_back(FromUtf8(name));
  return names;
}

// ---- Array

Array::Array() : tree_(Tree::array()) {}

Element Array::operator[](std::size_t index) {
  return Element(tree_[index]);
}

ConstElement Array::operator[](std::size_t index) const {
  return ConstElement(tree_)[index];
}

// The value's tree is copied in, so the caller's Value stays independent of the array.
void Array::Insert(const Value& value) {
  tree_.push_back(value.tree());
}

void Array::Erase(std::size_t index) {
  if (index >= tree_.size())
    throw Exception("Array index out of range");
  tree_.erase(tree_.begin() + static_cast<std::ptrdiff_t>(index));
}

// ---- Parse and ToString

namespace {

// Refuses a text whose arrays and objects nest deeper than kMaxNesting levels. The reader
// itself keeps its own stack, but the rest of this layer recurses once per level. The levels
// are counted on the text before it is read: the reader's own hook for this walks the
// enclosing container at the end of every object, which makes a long list of objects take
// time in the square of its length.
void CheckNesting(const std::string& utf8) {
  // The count is taken over raw bytes. A backslash inside a string skips the byte after it, so an
  // escaped quote does not end the string. Brackets inside strings are ignored, so {"a":"[[["}
  // only reaches depth 1. A closer seen at depth 0 is left for the parser to reject.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        throw ParseException("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Object ParseUtf8(const std::string& utf8) {
  CheckNesting(utf8);
  Tree tree;
  try {
    // The library's errors become ParseException, carrying the library's message.
    tree = Tree::parse(utf8);
  } catch (const nlohmann::json::exception& error) {
    throw ParseException(error.what());
  }
  // A valid text whose top level is not an object, such as [1] or "x", is refused here.
  if (!tree.is_object())
    throw ParseException("Expected a JSON object");
  NumbersToDoubles(tree);
  return Access::Make<Object>(std::move(tree));
}

}  // namespace

Object Parse(std::wistream& input) {
  return LoggingParseErrors([&] {
    // The whole stream is read to its end before any parsing begins.
    const std::wstring text{std::istreambuf_iterator<wchar_t>(input),
                            std::istreambuf_iterator<wchar_t>()};
    return ParseUtf8(ToUtf8(text));
  });
}

Object Parse(const std::wstring& text) {
  return LoggingParseErrors([&] { return ParseUtf8(ToUtf8(text)); });
}

Object Parse(const std::string& utf8) {
  FromUtf8(utf8);  // ill-formed UTF-8 raises the conversion error, not a parse error
  return LoggingParseErrors([&] { return ParseUtf8(utf8); });
}

std::wstring ToString(const Object& object) {
  return Text(object.tree());
}
std::wstring ToString(const Array& array) {
  return Text(array.tree());
}
// A lone string needs no depth check, since it is only quoted and escaped.
std::wstring ToString(const String& string) {
  std::wstring out;
  WriteString(string.value(), out);
  return out;
}

}  // namespace Quillbeacon::json
