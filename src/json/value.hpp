#pragma once
// The JSON value tree: null, bool, three number kinds (u64 for non-negative
// integers, i64 for negative ones, f64), string, array, and object with its
// keys in ascending byte order. Equality respects the number kind: the
// integer 4 and the float 4.0 differ.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnvelde::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // std::string orders by unsigned bytes

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  // A non-negative signed integer is held as u64.
  Value(std::int64_t i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = i;
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_u64() const noexcept { return type() == Type::U64; }
  bool is_i64() const noexcept { return type() == Type::I64; }
  bool is_f64() const noexcept { return type() == Type::F64; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number kind converted to f64 (integers round to nearest).
  double number_as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace tarnvelde::json
