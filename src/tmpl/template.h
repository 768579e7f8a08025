// A small HTML template engine with contextual auto-escaping.
//
// Syntax: {{.Field}}, {{.A.B}}, {{$.Root}}, {{.}}, {{if X}}…{{else if Y}}…
// {{else}}…{{end}}, {{range X}}…{{else}}…{{end}}, {{with X}}…{{else}}…{{end}},
// {{define "name"}}…{{end}}, {{template "name" X}}, calls such as
// {{eq .A "b"}}, {{not X}}, {{and X Y}}, {{or X Y}}, parenthesised calls,
// {{/* comments */}} and {{- / -}} white-space trimming.
//
// Escaping is decided when a set is parsed, by reading the HTML around each
// action: element text, quoted attribute values and URL attributes are each
// escaped for their place, and an unsafe scheme at the start of a URL is
// replaced. An action where no escaping is safe (inside <script> or <style>,
// an event-handler or style attribute, an unquoted attribute value, a tag or
// attribute name, an HTML comment) is a parse error. HTML comments in the
// template text are stripped.
//
// Records reach templates as plain C++ structs that expose their fields
// through a static tmplType() field list; nothing is copied per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace netroster::tmpl {

class Value;

struct FieldDef {
  std::string_view name;          // as written in templates
  Value (*get)(const void* rec);  // reads the field of a record
};

struct TypeInfo {
  std::string_view name;         // type name for error texts
  std::vector<FieldDef> fields;  // exposed fields
  const FieldDef* find(std::string_view n) const {
    for (const auto& f : fields) {
      if (f.name == n) return &f;
    }
    return nullptr;
  }
};

struct ListInfo {
  std::size_t (*size)(const void* list);
  Value (*at)(const void* list, std::size_t i);
};

// A value seen by a template: nothing, a boolean, an integer, a text, a list
// or a record. Texts, lists and records are borrowed from the caller's data,
// or owned when a function made them.
class Value {
 public:
  enum class Kind { Nil, Bool, Int, String, List, Record };

  Value() = default;
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.i_ = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
  }
  static Value text(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = s;
    return v;
  }
  static Value ownedText(std::string s);
  static Value ownedWords(std::vector<std::string> words);
  static Value record(const void* p, const TypeInfo* t) {
    Value v;
    v.kind_ = p ? Kind::Record : Kind::Nil;
    v.p_ = p;
    v.t_ = t;
    return v;
  }
  static Value list(const void* p, const ListInfo* l) {
    Value v;
    v.kind_ = Kind::List;
    v.p_ = p;
    v.l_ = l;
    return v;
  }

  Kind kind() const { return kind_; }
  bool truthy() const;
  int64_t asInt() const { return i_; }
  bool asBool() const { return i_ != 0; }
  std::string_view asText() const { return s_; }
  std::size_t size() const { return kind_ == Kind::List ? l_->size(p_) : 0; }
  Value at(std::size_t i) const { return l_->at(p_, i); }
  const TypeInfo* type() const { return t_; }
  const void* ptr() const { return p_; }
  std::string_view typeName() const;

 private:
  Kind kind_ = Kind::Nil;
  int64_t i_ = 0;
  std::string_view s_;
  const void* p_ = nullptr;
  const TypeInfo* t_ = nullptr;
  const ListInfo* l_ = nullptr;
  std::shared_ptr<const void> hold_;  // keeps owned texts and lists alive
};

// Conversions from C++ values.
template <class T>
Value toValue(const T& v);

template <class T>
struct ListOf {
  static std::size_t size(const void* p) { return static_cast<const std::vector<T>*>(p)->size(); }
  static Value at(const void* p, std::size_t i) {
    return toValue((*static_cast<const std::vector<T>*>(p))[i]);
  }
  static const ListInfo* info() {
    static const ListInfo li{&size, &at};
    return &li;
  }
};

template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::text(std::string_view(v));
  } else if constexpr (requires { T::tmplType(); }) {
    return Value::record(&v, &T::tmplType());
  } else if constexpr (requires {
                         typename T::value_type;
                         v.size();
                         v[0];
                       }) {
    return Value::list(&v, ListOf<typename T::value_type>::info());
  } else {
    static_assert(sizeof(T) == 0, "type cannot be shown in a template");
  }
}

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
};

// A field definition for the member pointer M.
template <auto M>
FieldDef field(std::string_view name) {
  using C = typename MemberOf<decltype(M)>::Class;
  return FieldDef{name,
                  [](const void* p) -> Value { return toValue(static_cast<const C*>(p)->*M); }};
}

// Where the output goes; the engine writes as it executes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view s) = 0;
};

class StringWriter : public Writer {
 public:
  std::string out;
  void write(std::string_view s) override { out.append(s); }
};

using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Node;

// A set of named templates parsed together, sharing its functions.
class Set {
 public:
  explicit Set(FuncMap funcs = {});
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses `text` under the file name `file` (errors name file and line):
  // {{define}} blocks become named templates, the rest the template `file`.
  // Escaping is decided here.
  Result<void> parse(std::string_view file, std::string_view text);

  // Executes the template `name` with `data` as its value and root.
  Result<void> execute(std::string_view name, const Value& data, Writer& out) const;

  bool has(std::string_view name) const;

  struct Impl;  // the parsed templates and functions

 private:
  std::unique_ptr<Impl> impl_;
};

// Escapers, exposed for tests and the fuzz target.
void escapeHTML(std::string_view s, Writer& out);
// Writes a URL value for a quoted attribute; `atStart` filters unsafe schemes,
// `inQuery` escapes as a query component.
void escapeURL(std::string_view s, bool atStart, bool inQuery, Writer& out);

}  // namespace netroster::tmpl
