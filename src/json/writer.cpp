/*
 * Turns a sequence of calls, or a whole value tree, into JSON text appended to a caller's string.
 * Each write first passes through before_value, which uses the stack of open containers and the
 * after_key_ flag to decide on a comma and a line break. Object members get theirs from key
 * instead, so the value that follows goes straight after the colon. Containers must be closed in
 * the reverse order of opening, and each member needs key followed by exactly one value.
 */
#include "json/writer.hpp"

#include <charconv>

#include "error/internal.hpp"
#include "text/number.hpp"

namespace tarnvelde::json {

// Copies unescaped bytes in runs rather than one at a time. For a"b the quote at index 1 flushes
// "a", run moves to 2, the escape is written, and the append after the loop adds "b".
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range where char is
    // signed.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

template <class T>
void append_integer(std::string& out, T v) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void Writer::newline_indent(std::size_t level) {
  out_->push_back('\n');
  out_->append(2 * level, ' ');
}

void Writer::before_value() {
  // key has already written the comma, indentation and colon; clearing the flag makes the next
  // write need a new key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  Open& top = open_.back();
  TARNVELDE_ASSERT(!top.object, "json writer: object member without a key");
  if (top.has_items) out_->push_back(',');
  top.has_items = true;
  if (layout_ == Layout::Pretty) newline_indent(open_.size());
}

// The separator belongs to the parent, so before_value must run before the new container is
// pushed.
void Writer::open(bool object) {
  before_value();
  out_->push_back(object ? '{' : '[');
  open_.push_back({object, false});
}

void Writer::close(bool object) {
  TARNVELDE_ASSERT(!open_.empty() && open_.back().object == object && !after_key_,
                   "json writer: closing a container that is not open");
  // Read before the pop discards the entry. The indentation below uses the depth after it, which
  // lines the bracket up with the enclosing level; an empty container skips the line break and
  // stays [] or {}.
  const bool had_items = open_.back().has_items;
  open_.pop_back();
  if (had_items && layout_ == Layout::Pretty) newline_indent(open_.size());
  out_->push_back(object ? '}' : ']');
}

Writer& Writer::begin_object() {
  open(true);
  return *this;
}
Writer& Writer::end_object() {
  close(true);
  return *this;
}
Writer& Writer::begin_array() {
  open(false);
  return *this;
}
Writer& Writer::end_array() {
  close(false);
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // Refusing a pending after_key_ stops two keys in a row.
  TARNVELDE_ASSERT(!open_.empty() && open_.back().object && !after_key_, "json writer: key outside an object");
  Open& top = open_.back();
  if (top.has_items) out_->push_back(',');
  top.has_items = true;
  if (layout_ == Layout::Pretty) newline_indent(open_.size());
  append_quoted(*out_, k);
  out_->append(layout_ == Layout::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::write_null() {
  before_value();
  out_->append("null");
  return *this;
}

Writer& Writer::write_bool(bool v) {
  before_value();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::write_u64(std::uint64_t v) {
  before_value();
  append_integer(*out_, v);
  return *this;
}

Writer& Writer::write_i64(std::int64_t v) {
  before_value();
  append_integer(*out_, v);
  return *this;
}

Writer& Writer::write_f32(float v) {
  before_value();
  text::append_json_f32(*out_, v);
  return *this;
}

Writer& Writer::write_f64(double v) {
  before_value();
  text::append_json_f64(*out_, v);
  return *this;
}

Writer& Writer::write_string(std::string_view s) {
  before_value();
  append_quoted(*out_, s);
  return *this;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
Writer& Writer::write_value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return write_null();
    case Value::Type::Bool: return write_bool(v.as_bool());
    case Value::Type::U64: return write_u64(v.as_u64());
    case Value::Type::I64: return write_i64(v.as_i64());
    case Value::Type::F64: return write_f64(v.as_f64());
    case Value::Type::String: return write_string(v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const Value& e : v.as_array()) write_value(e);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        write_value(e);
      }
      return end_object();
  }
  return *this;
}

Writer& Writer::write_f32_array(std::span<const float> v) {
  begin_array();
  for (const float x : v) write_f32(x);
  return end_array();
}

Writer& Writer::write_f64_array(std::span<const double> v) {
  begin_array();
  for (const double x : v) write_f64(x);
  return end_array();
}

Writer& Writer::write_u32_array(std::span<const std::uint32_t> v) {
  begin_array();
  // Widening to u64 keeps every u32 value exact.
  for (const std::uint32_t x : v) write_u64(x);
  return end_array();
}

Writer& Writer::write_u64_array(std::span<const std::uint64_t> v) {
  begin_array();
  for (const std::uint64_t x : v) write_u64(x);
  return end_array();
}

Writer& Writer::write_i32_array(std::span<const std::int32_t> v) {
  begin_array();
  for (const std::int32_t x : v) write_i64(x);
  return end_array();
}

// Text already in out stays in place; the new Writer has no open containers, so no separator
// precedes the value.
void append_compact(std::string& out, const Value& v) {
  Writer w(out, Writer::Layout::Compact);
  w.write_value(v);
}

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer w(out, Writer::Layout::Pretty);
  w.write_value(v);
  return out;
}

}  // namespace tarnvelde::json
