// UBJSON writer: the value tree as the fixed marker subset XGBoost reads.
//
// Integers take the smallest of i, I, l, L whose range holds them, where each
// range leaves out both end values of its type; floats take d when they
// survive the trip through binary32, else D. Strings, keys and counts carry
// an L length. Arrays are counted ([ # L n ...) with no end marker; objects
// are uncounted ({ ... }). An array stored under an object key that the
// policy names is written as a typed container ([ $ t # L n payloads).
// Every payload is big-endian.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/writer.hpp"
#include "model/xgboost/fields.hpp"
#include "model/xgboost/ubjson.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::ubjson {

namespace {

// Sends the highest byte first: 0x0102 as a 16-bit value gives 01 at shift 8, then 02 at shift 0.
// The shift is a signed int so that the loop can end below zero. Signed values are cast to the
// unsigned type of the wanted width first, which fixes the byte count.
template <class U>
void put_be(std::vector<std::uint8_t>& out, U bits) {
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// A count takes nine bytes whatever its size, the marker and a 64-bit value.
void put_count(std::vector<std::uint8_t>& out, std::size_t n) {
  out.push_back('L');
  put_be(out, static_cast<std::uint64_t>(n));
}

// The length is in bytes, not characters. Object keys are written through here without the S
// marker that a string value gets first.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_count(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

std::string_view type_name(UbjsonNumberType t) {
  switch (t) {
    case UbjsonNumberType::F32: return "F32";
    case UbjsonNumberType::F64: return "F64";
    case UbjsonNumberType::I8: return "I8";
    case UbjsonNumberType::U8: return "U8";
    case UbjsonNumberType::I16: return "I16";
    case UbjsonNumberType::I32: return "I32";
    case UbjsonNumberType::I64: return "I64";
  }
  return "?";
}

// The marker is written once for a whole typed array, so it has to agree with the payload width
// that write_typed_number uses for the same type.
std::uint8_t type_marker(UbjsonNumberType t) {
  switch (t) {
    case UbjsonNumberType::F32: return 'd';
    case UbjsonNumberType::F64: return 'D';
    case UbjsonNumberType::I8: return 'i';
    case UbjsonNumberType::U8: return 'U';
    case UbjsonNumberType::I16: return 'I';
    case UbjsonNumberType::I32: return 'l';
    case UbjsonNumberType::I64: return 'L';
  }
  return 0;
}

// The f64 of `d` as f32 when that is exact (NaN never is).
std::optional<float> exact_f32(double d) {
  const float f = xgboost::f64_to_f32(d);
  // 0.5 comes back equal and is kept; 0.1 comes back changed and gives no value, so an untyped
  // entry is then written as D.
  if (static_cast<double>(f) != d) return std::nullopt;
  return f;
}

// A whole number (the integer a value holds, as a wide signed value).
struct Whole {
  bool negative;
  std::uint64_t u;  // the value when not negative
  std::int64_t i;   // the value when negative
};

// Each I64 value is tagged negative without a look at its sign, which counts on json::Value
// keeping non-negative integers as U64. Floats and non-numbers give no value.
std::optional<Whole> whole_of(const json::Value& v) {
  if (v.is_u64()) return Whole{false, v.as_u64(), 0};
  if (v.is_i64()) return Whole{true, 0, v.as_i64()};
  return std::nullopt;
}

// Whether the integer survives the trip through a float of type F exactly.
template <class F>
bool integer_fits_float(const Whole& w) {
  // 2^64 and -2^63 are exact in every binary float format.
  constexpr F two64 = static_cast<F>(18446744073709551616.0);
  constexpr F minus_two63 = static_cast<F>(-9223372036854775808.0);
  if (!w.negative) {
    const F f = static_cast<F>(w.u);
    // The bound is tested first because rounding can reach 2^64, as 2^64 - 1 does in f32, and
    // casting that back to uint64 is undefined. For 16777217 the f32 is 16777216, so the
    // comparison fails.
    return f < two64 && static_cast<std::uint64_t>(f) == w.u;
  }
  const F f = static_cast<F>(w.i);
  return f >= minus_two63 && static_cast<std::int64_t>(f) == w.i;
}

// Tests one bound per sign, which is enough only while lo <= 0 <= hi. The upper test is unsigned,
// so values above the int64 maximum are refused and not wrapped.
bool in_range(const Whole& w, std::int64_t lo, std::int64_t hi) {
  if (w.negative) return w.i >= lo;
  return w.u <= static_cast<std::uint64_t>(hi);
}

// The range has to be checked before this call, since a value above the int64 maximum would turn
// negative.
std::int64_t as_signed(const Whole& w) { return w.negative ? w.i : static_cast<std::int64_t>(w.u); }

Status write_at(const json::Value& v, std::vector<std::uint8_t>& out, UbjsonArrayPolicy policy);

// Entries follow the header as bare payloads. When one does not fit, the header and earlier
// entries are already in `out`; write_value cuts them off again.
Status write_typed_array(std::string_view key, const json::Array& items, UbjsonNumberType type,
                         std::vector<std::uint8_t>& out) {
  out.push_back('[');
  out.push_back('$');
  out.push_back(type_marker(type));
  out.push_back('#');
  put_count(out, items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!write_typed_number(type, items[k], out)) {
      return fail(Error::model_format(text::cat("UBJSON: `", key, "[", k, "]` = ", json::to_compact(items[k]),
                                                " does not fit a ", type_name(type), " typed array")));
    }
  }
  return {};
}

Status write_at(const json::Value& v, std::vector<std::uint8_t>& out, UbjsonArrayPolicy policy) {
  switch (v.type()) {
    case json::Value::Type::Null:
      out.push_back('Z');
      return {};
    case json::Value::Type::Bool:
      out.push_back(v.as_bool() ? 'T' : 'F');
      return {};
    case json::Value::Type::U64:
    case json::Value::Type::I64: {
      const Whole w = *whole_of(v);
      // No marker used here holds more than int64, so 2^63 and above are refused, even though JSON
      // text could carry them.
      if (!w.negative && w.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(Error::model_format(text::cat("UBJSON: integer ", w.u, " exceeds the int64 range")));
      }
      const std::int64_t s = as_signed(w);
      // With the end values left out, 126 is written as i but 127 as I, with payload 00 7F. The
      // unsigned casts keep the two's complement bits: -5 becomes FB.
      if (s >= -127 && s <= 126) {
        out.push_back('i');
        put_be(out, static_cast<std::uint8_t>(s));
      } else if (s >= -32767 && s <= 32766) {
        out.push_back('I');
        put_be(out, static_cast<std::uint16_t>(s));
      } else if (s >= -2147483647 && s <= 2147483646) {
        out.push_back('l');
        put_be(out, static_cast<std::uint32_t>(s));
      } else {
        out.push_back('L');
        put_be(out, static_cast<std::uint64_t>(s));
      }
      return {};
    }
    case json::Value::Type::F64: {
      const double d = v.as_f64();
      if (const std::optional<float> f = exact_f32(d)) {
        out.push_back('d');
        put_be(out, std::bit_cast<std::uint32_t>(*f));
      } else {
        out.push_back('D');
        put_be(out, std::bit_cast<std::uint64_t>(d));
      }
      return {};
    }
    case json::Value::Type::String:
      out.push_back('S');
      put_text(out, v.as_string());
      return {};
    case json::Value::Type::Array: {
      const json::Array& items = v.as_array();
      out.push_back('[');
      out.push_back('#');
      put_count(out, items.size());
      for (const json::Value& item : items) {
        // An array directly inside an array has no key and so stays untyped, but the policy is
        // passed on for objects nested in it.
        if (auto ok = write_at(item, out, policy); !ok) return ok;
      }
      return {};
    }
    case json::Value::Type::Object: {
      const json::Object& members = v.as_object();
      out.push_back('{');
      for (const auto& [key, value] : members) {
        put_text(out, key);
        // A null policy leaves every array in the counted form, with a marker on each entry.
        if (value.is_array() && policy != nullptr) {
          // The policy sees the sibling members as well, because a key such as `values` does not
          // settle the type alone.
          if (const std::optional<UbjsonNumberType> type = policy(key, members)) {
            if (auto ok = write_typed_array(key, value.as_array(), *type, out); !ok) return ok;
            continue;
          }
        }
        if (auto ok = write_at(value, out, policy); !ok) return ok;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

// Appends the payload without a marker. Every refusal comes before the first byte is put, so a
// false result leaves `out` unchanged.
bool write_typed_number(UbjsonNumberType type, const json::Value& v, std::vector<std::uint8_t>& out) {
  // This also refuses null, the form the tree writer gives a non-finite float.
  if (!v.is_number()) return false;
  const std::optional<Whole> w = whole_of(v);
  switch (type) {
    case UbjsonNumberType::F32: {
      float f;
      if (w) {
        if (!integer_fits_float<float>(*w)) return false;
        f = w->negative ? static_cast<float>(w->i) : static_cast<float>(w->u);
      } else {
        const std::optional<float> e = exact_f32(v.as_f64());
        if (!e) return false;
        f = *e;
      }
      put_be(out, std::bit_cast<std::uint32_t>(f));
      return true;
    }
    case UbjsonNumberType::F64: {
      double d;
      if (w) {
        if (!integer_fits_float<double>(*w)) return false;
        d = w->negative ? static_cast<double>(w->i) : static_cast<double>(w->u);
      } else {
        // A float needs no exactness test here, so NaN passes as F64 while the F32 case refuses
        // it.
        d = v.as_f64();
      }
      put_be(out, std::bit_cast<std::uint64_t>(d));
      return true;
    }
    case UbjsonNumberType::I8:
      // Typed integers use the full range of their type, end values included. A value held as a
      // float is refused even when whole, such as 3.0, because whole_of gives nothing for it.
      if (!w || !in_range(*w, -128, 127)) return false;
      put_be(out, static_cast<std::uint8_t>(as_signed(*w)));
      return true;
    case UbjsonNumberType::U8:
      // The sign is tested first because a negative Whole has u = 0 and would otherwise pass as
      // zero.
      if (!w || w->negative || w->u > 255) return false;
      put_be(out, static_cast<std::uint8_t>(w->u));
      return true;
    case UbjsonNumberType::I16:
      if (!w || !in_range(*w, -32768, 32767)) return false;
      put_be(out, static_cast<std::uint16_t>(as_signed(*w)));
      return true;
    case UbjsonNumberType::I32:
      if (!w || !in_range(*w, -2147483648LL, 2147483647)) return false;
      put_be(out, static_cast<std::uint32_t>(as_signed(*w)));
      return true;
    case UbjsonNumberType::I64:
      // Only a U64 value above the int64 maximum can fail this range.
      if (!w || !in_range(*w, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
        return false;
      put_be(out, static_cast<std::uint64_t>(as_signed(*w)));
      return true;
  }
  return false;
}

Status write_value(const json::Value& value, std::vector<std::uint8_t>& out, UbjsonArrayPolicy policy) {
  // `out` may already hold earlier output, so a failure cuts back to this point and not to empty.
  const std::size_t start = out.size();
  auto ok = write_at(value, out, policy);
  if (!ok) out.resize(start);  // a failed encoding leaves the buffer as it was
  return ok;
}

}  // namespace tarnvelde::model::ubjson

namespace tarnvelde::model::xgboost {

// Serves as the UbjsonArrayPolicy for XGBoost documents; `holder` is the object that contains
// `key`. No value means write_at uses the untyped counted form.
std::optional<ubjson::UbjsonNumberType> xgboost_array_type(std::string_view key, const json::Object& holder) {
  using T = ubjson::UbjsonNumberType;
  if (key == "base_weights" || key == "leaf_weights" || key == "loss_changes" || key == "split_conditions" ||
      key == "sum_hessian" || key == "weights") {
    return T::F32;
  }
  if (key == "default_left" || key == "split_type") return T::U8;
  // I32 is just wide enough for `parents`: the scalar root's 2147483647 is the largest int32, and
  // the -1 of a vector-leaf root fits too.
  if (key == "left_children" || key == "right_children" || key == "parents" || key == "categories" ||
      key == "categories_nodes" || key == "feature_segments" || key == "offsets" || key == "sorted_idx") {
    return T::I32;
  }
  if (key == "split_indices") {
    const auto param = holder.find("tree_param");
    if (param != holder.end() && param->second.is_object()) {
      if (const json::Value* n = param->second.find("num_feature")) {
        const std::optional<double> features = value_as_number(*n);
        // With 2147483647 features the largest index is 2147483646, which still fits I32; only a
        // greater count needs I64. A missing or unreadable num_feature also gives I32.
        if (features && *features > 2147483647.0) return T::I64;
      }
    }
    return T::I32;
  }
  if (key == "categories_segments" || key == "categories_sizes") return T::I64;
  if (key == "values") {
    // A sibling `offsets` decides before `type` is looked at, so I8 wins when both are present.
    if (holder.contains("offsets")) return T::I8;
    const auto type = holder.find("type");
    // A missing type, one not held as U64 or a code outside the list ends in no value, and the
    // array is written untyped.
    if (type != holder.end() && type->second.is_u64()) {
      switch (type->second.as_u64()) {
        case 7: return T::F32;
        case 8: return T::F64;
        case 9: return T::I8;
        case 10: return T::U8;
        case 11:
        case 12: return T::I16;
        case 13:
        case 14: return T::I32;
        case 15:
        case 16: return T::I64;
        default: break;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarnvelde::model::xgboost
