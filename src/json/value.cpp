#include "json/value.hpp"

namespace tarnvelde::json {

double Value::number_as_f64() const {
  switch (type()) {
    case Type::U64: return static_cast<double>(as_u64());
    case Type::I64: return static_cast<double>(as_i64());
    case Type::F64: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  // variant equality compares the index first, so number kinds never mix.
  // Floats compare by value (NaN never appears: the reader has no form for it).
  return a.v_ == b.v_;
}

}  // namespace tarnvelde::json
