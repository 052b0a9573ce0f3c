/*
 * Turns errors into text and system error codes into IoError values. Error::to_string visits the
 * payload with Display, which has an overload for each alternative of the variant, so adding an
 * alternative that no overload accepts does not compile. io_kind_of_errno supplies the kind that
 * from_errno stores beside the code and the system's message. Error's operator== compares these
 * texts, so a change of wording can also change which errors count as equal.
 */
#include "error/error.hpp"

#include <cerrno>
#include <system_error>

#include "text/cat.hpp"

namespace tarnvelde::error {

// An unlisted code gives Other, but from_errno keeps the number beside it. UnexpectedEof is not
// produced here, since end of file has no errno.
IoKind io_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case EINTR: return IoKind::Interrupted;
    case EPIPE: return IoKind::BrokenPipe;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ETIMEDOUT: return IoKind::TimedOut;
    // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate label.
    case EAGAIN: return IoKind::WouldBlock;
    case ECHILD: return IoKind::ChildProcess;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

// Works from the code it is given and does not read errno, so the caller must save errno before
// another call can change it.
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind = io_kind_of_errno(code);
  e.os_code = code;
  e.message = std::system_category().message(code);
  return e;
}

IoError IoError::custom(IoKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  // Tests whether a code is present, not its value. On Linux, code 2 gives "No such file or
  // directory (os error 2)".
  if (os_code) return text::cat(message, " (os error ", *os_code, ")");
  return message;
}

namespace {

struct Display {
  std::string operator()(const Error::DimensionMismatch& e) const {
    return text::cat("dimension mismatch: ", e.what, " (expected ", e.expected, ", got ", e.got, ")");
  }
  std::string operator()(const Error::InvalidParameter& e) const {
    return text::cat("invalid parameter `", e.name, "`: ", e.message);
  }
  std::string operator()(const Error::InvalidData& e) const {
    std::string out = text::cat("invalid ", e.what);
    // The name may be attached by in_dataset after the error was made, which works because the
    // text is built on demand.
    if (e.dataset) text::append(out, " in dataset `", *e.dataset, "`");
    text::append(out, ": ", e.detail);
    return out;
  }
  std::string operator()(const Error::IncompatibleModel& e) const {
    return text::cat("incompatible model for `", e.what, "`: ", e.message);
  }
  std::string operator()(const Error::EmptyDataset& e) const {
    return text::cat("empty dataset: ", e.message);
  }
  std::string operator()(const Error::FeatureOutOfBounds& e) const {
    return text::cat("feature index ", e.index, " out of bounds (num_features = ", e.num_features, ")");
  }
  std::string operator()(const Error::Unknown& e) const {
    std::string out = text::cat("unknown ", e.kind, " `", e.name, "`");
    if (e.suggestion) text::append(out, " (did you mean `", *e.suggestion, "`?)");
    return out;
  }
  std::string operator()(const Error::Parse& e) const {
    return text::cat("parse error at line ", e.line, ": ", e.message);
  }
  std::string operator()(const Error::ModelFormat& e) const {
    return text::cat("model format error: ", e.message);
  }
  std::string operator()(const Error::Gpu& e) const {
    return text::cat("GPU backend error: ", e.message);
  }
  std::string operator()(const IoError& e) const { return e.to_string(); }
  std::string operator()(const json::JsonError& e) const { return e.to_string(); }
};

}  // namespace

std::string Error::to_string() const { return std::visit(Display{}, payload_); }

}  // namespace tarnvelde::error
