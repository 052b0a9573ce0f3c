/*
 * Keeps a failure as one variant alternative holding its facts; the display text is built when
 * to_string is called. The static factories create the payload, fail wraps the Error for returning
 * from a function that yields a Result or Status, and callers read it back through kind, get_if or
 * payload. The numbers of Kind and the alternatives of Payload must stay in the same order.
 * Several payloads hold string_view fields, so the text behind those must outlive the error.
 */
#pragma once
// The one error type of the core. Every operation that can fail on its input
// returns Result<T>: its value or one Error. Conditions that no input can
// reach are asserted instead (error/internal.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.hpp"

namespace tarnvelde::error {

// Kind of an operating-system or I/O failure, used to pick the matching
// Python OSError subclass.
enum class IoKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  IsADirectory,
  NotADirectory,
  Interrupted,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  TimedOut,
  WouldBlock,
  ChildProcess,
  OutOfMemory,
  UnexpectedEof,
};

// An I/O failure: either an operating-system error (errno code) or a failure
// with its own text.
struct IoError {
  IoKind kind = IoKind::Other;
  // Empty for a failure with its own text. The kind cannot tell the two forms apart, since custom
  // accepts any kind.
  std::optional<int> os_code;
  std::string message;  // own text; for OS errors the system message

  static IoError from_errno(int code);
  static IoError custom(IoKind kind, std::string message);
  std::string to_string() const;
};

IoKind io_kind_of_errno(int code);

class Error {
 public:
  // Each value must equal the index of its payload in Payload, because kind() casts that index
  // directly. ModelFormat, for instance, is 8 and is alternative 8 counted from 0. Inserting an
  // entry in the middle of one list alone would shift the later kinds without a compile error.
  enum class Kind : std::uint8_t {
    DimensionMismatch = 0,
    InvalidParameter = 1,
    InvalidData = 2,
    IncompatibleModel = 3,
    EmptyDataset = 4,
    FeatureOutOfBounds = 5,
    Unknown = 6,
    Parse = 7,
    ModelFormat = 8,
    Gpu = 9,
    Io = 10,
    Json = 11,
  };

  struct DimensionMismatch {
    // A view, not a copy. Pass a string literal or other lasting text, because to_string reads it
    // later, perhaps far up the call chain. The same goes for the other string_view fields of the
    // payloads.
    std::string_view what;
    std::size_t expected;
    std::size_t got;
  };
  struct InvalidParameter {
    std::string_view name;
    std::string message;
  };
  struct InvalidData {
    std::string_view what;
    // Empty when the failing check did not name the set; in_dataset can fill it later but does not
    // replace a name.
    std::optional<std::string> dataset;
    std::string detail;
  };
  struct IncompatibleModel {
    std::string_view what;
    std::string message;
  };
  struct EmptyDataset {
    std::string_view message;
  };
  struct FeatureOutOfBounds {
    std::size_t index;
    std::size_t num_features;
  };
  struct Unknown {
    std::string_view kind;
    std::string name;
    // Must point into names that live on, such as a static table, not into a temporary string.
    std::optional<std::string_view> suggestion;
  };
  struct Parse {
    std::size_t line;
    std::string message;
  };
  struct ModelFormat {
    std::string message;
  };
  struct Gpu {
    std::string message;
  };
  using Io = IoError;
  using Json = json::JsonError;

  using Payload = std::variant<DimensionMismatch, InvalidParameter, InvalidData, IncompatibleModel,
                               EmptyDataset, FeatureOutOfBounds, Unknown, Parse, ModelFormat, Gpu,
                               Io, Json>;

  // Without the constraint, T&& would be a better match than the copy constructor for a non-const
  // Error and would try to build the variant from it. The implicit conversion lets a bare payload
  // be passed where an Error is expected.
  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  Error(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  static Error dimension_mismatch(std::string_view what, std::size_t expected, std::size_t got) {
    return Error(DimensionMismatch{what, expected, got});
  }
  static Error invalid_parameter(std::string_view name, std::string message) {
    return Error(InvalidParameter{name, std::move(message)});
  }
  // Leaves the data set unnamed; invalid_data_in is for callers that already know the name.
  static Error invalid_data(std::string_view what, std::string detail) {
    return Error(InvalidData{what, std::nullopt, std::move(detail)});
  }
  static Error invalid_data_in(std::string_view what, std::string dataset, std::string detail) {
    return Error(InvalidData{what, std::move(dataset), std::move(detail)});
  }
  static Error incompatible_model(std::string_view what, std::string message) {
    return Error(IncompatibleModel{what, std::move(message)});
  }
  static Error empty_dataset(std::string_view message) { return Error(EmptyDataset{message}); }
  static Error feature_out_of_bounds(std::size_t index, std::size_t num_features) {
    return Error(FeatureOutOfBounds{index, num_features});
  }
  static Error unknown(std::string_view kind, std::string name,
                       std::optional<std::string_view> suggestion = std::nullopt) {
    return Error(Unknown{kind, std::move(name), suggestion});
  }
  static Error parse(std::size_t line, std::string message) {
    return Error(Parse{line, std::move(message)});
  }
  static Error model_format(std::string message) { return Error(ModelFormat{std::move(message)}); }
  static Error gpu(std::string message) { return Error(Gpu{std::move(message)}); }
  static Error io(IoError e) { return Error(std::move(e)); }
  static Error io_errno(int code) { return Error(IoError::from_errno(code)); }
  static Error json(json::JsonError e) { return Error(std::move(e)); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  Payload& payload() noexcept { return payload_; }

  // Null when the error holds another alternative. T must be one of the types in Payload, or
  // std::get_if does not compile.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }
  // The mutable form lets a caller complete a payload in place, as in_dataset does.
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&payload_);
  }

  // The error's display text.
  std::string to_string() const;

  // Compares what is displayed, plus the kind in case two kinds print alike. Fields missing from
  // the text do not count: two I/O errors with the same text but different IoKind are equal. Each
  // comparison builds both strings.
  friend bool operator==(const Error& a, const Error& b) { return a.to_string() == b.to_string() && a.kind() == b.kind(); }

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// Taking the Error by value lets a caller move one in: fail(std::move(r.error())) hands an error
// from one Result type on to another without a copy.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tarnvelde::error

namespace tarnvelde {
using error::Error;
using error::fail;
using error::Result;
using error::Status;
}  // namespace tarnvelde
