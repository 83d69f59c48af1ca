// The frame that kessor's three XLA handlers share: the exported handler
// around its handler object, the error mapping of a typed function's outcome,
// the element count of a buffer, and the checks that keep a call's buffers
// within what its device work reads and writes.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace kessor::ffi {

using xla::ffi::AnyBuffer;
using xla::ffi::DataType;
using xla::ffi::Error;
using xla::ffi::ErrorCode;
using xla::ffi::Result;

// Returned by element_count for a shape that no buffer can have: a negative
// extent, or more elements than 64 bits count. Every length check refuses it.
inline constexpr int64_t kInvalidShape = -1;

// Element count of a buffer: the product of its extents, formed in 64 bits;
// a buffer of rank 0 holds one element.
inline int64_t element_count(const AnyBuffer& buffer) {
  int64_t count = 1;
  for (const int64_t extent : buffer.dimensions()) {
    if (extent < 0 || __builtin_mul_overflow(count, extent, &count)) return kInvalidShape;
  }
  return count;
}

inline int64_t element_count(Result<AnyBuffer> buffer) {
  return element_count(*buffer);
}

// Name of an element type as XLA writes it, also for a code that this
// version of XLA's header does not know.
inline std::string type_name(DataType type) {
  switch (type) {
    case DataType::PRED: return "PRED";
    case DataType::S8: return "S8";
    case DataType::S16: return "S16";
    case DataType::S32: return "S32";
    case DataType::S64: return "S64";
    case DataType::U8: return "U8";
    case DataType::U16: return "U16";
    case DataType::U32: return "U32";
    case DataType::U64: return "U64";
    case DataType::F16: return "F16";
    case DataType::F32: return "F32";
    case DataType::F64: return "F64";
    case DataType::BF16: return "BF16";
    case DataType::C64: return "C64";
    case DataType::C128: return "C128";
    case DataType::TOKEN: return "TOKEN";
    default: return "type code " + std::to_string(static_cast<int>(type));
  }
}

// Bits per element of every element type of XLA's FFI header: sub-byte types
// take fewer than 8 bits, PRED and the 8-bit floating-point types 8; 0 for
// TOKEN, INVALID and a code that this version of the header does not know,
// so that such a buffer holds no bytes for our purposes.
inline int64_t element_bits(DataType type) {
  switch (type) {
    case DataType::S1: case DataType::U1: return 1;
    case DataType::S2: case DataType::U2: return 2;
    case DataType::S4: case DataType::U4: case DataType::F4E2M1FN: return 4;
    case DataType::PRED: case DataType::S8: case DataType::U8: case DataType::F8E5M2:
    case DataType::F8E4M3: case DataType::F8E4M3FN: case DataType::F8E4M3B11FNUZ:
    case DataType::F8E5M2FNUZ: case DataType::F8E4M3FNUZ: case DataType::F8E3M4:
    case DataType::F8E8M0FNU:
      return 8;
    case DataType::S16: case DataType::U16: case DataType::F16: case DataType::BF16: return 16;
    case DataType::S32: case DataType::U32: case DataType::F32: return 32;
    case DataType::S64: case DataType::U64: case DataType::F64: case DataType::C64: return 64;
    case DataType::C128: return 128;
    case DataType::INVALID: case DataType::TOKEN: return 0;
  }
  return 0;
}

// Bytes a buffer holds: its elements' bits rounded up to whole bytes,
// saturating at INT64_MAX; 0 for an invalid shape.
inline int64_t buffer_bytes(const AnyBuffer& buffer) {
  const int64_t count = element_count(buffer);
  const int64_t bits = element_bits(buffer.element_type());
  if (count == kInvalidShape) return 0;
  if (bits != 0 && count > (INT64_MAX - 7) / bits) return INT64_MAX;
  return (count * bits + 7) / 8;
}

inline int64_t buffer_bytes(Result<AnyBuffer> buffer) {
  return buffer_bytes(*buffer);
}

// a * b for any operands, saturating at INT64_MAX or INT64_MIN instead of
// overflowing, so that a needed length formed from extents and attributes can
// be compared with a buffer's: a product of 0 or less (k = 0, say)
// asks for nothing, which every buffer satisfies.
inline int64_t saturating_product(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
}

// Turns what a host function returned into the call's outcome: a message is
// an internal error as it stands (the CUDA error state is then left alone);
// otherwise the calling thread's CUDA error state is read and cleared, and an
// error found there is reported with the runtime's text.
inline Error to_xla_error(const std::string& host_error) {
  if (!host_error.empty()) return Error(ErrorCode::kInternal, host_error);
  const cudaError_t cuda_error = cudaGetLastError();
  if (cuda_error != cudaSuccess) {
    return Error(ErrorCode::kInternal,
                 std::string("CUDA error: ") + cudaGetErrorString(cuda_error));
  }
  return Error::Success();
}

// Checks of a call's buffers and attributes against the limits its device
// work relies on, made before anything is enqueued, written as one chain. The
// first failed check is kept; its message names the call, the buffer or
// value, what was expected and what was given, and it is an invalid argument
// (code 3), but for a (dim, element type) that the dispatch table does not
// hold (an internal error, code 13). Nothing is allocated unless a check
// fails.
class BufferChecks {
 public:
  explicit BufferChecks(const char* call) : call_(call) {}

  BufferChecks& element_type(const char* buffer_name, const AnyBuffer& buffer,
                             DataType expected) {
    if (failed() || buffer.element_type() == expected) return *this;
    return fail(buffer_name, "element type ", expected, buffer.element_type());
  }

  BufferChecks& element_type(const char* buffer_name, Result<AnyBuffer> buffer,
                             DataType expected) {
    return element_type(buffer_name, *buffer, expected);
  }

  // At least `needed` elements, `needed_what` saying where the number comes from.
  BufferChecks& at_least(const char* buffer_name, const AnyBuffer& buffer,
                         int64_t needed, const char* needed_what) {
    if (failed()) return *this;
    const int64_t count = element_count(buffer);
    if (count != kInvalidShape && count >= needed) return *this;
    std::ostringstream message;
    message << call_ << ": " << buffer_name;
    if (count == kInvalidShape) {
      message << " has a shape that no buffer can have (a negative extent, or more "
                 "elements than 64 bits count)";
    } else {
      message << " holds " << count << " elements; expected at least " << needed << " ("
              << needed_what << ")";
    }
    message_ = message.str();
    return *this;
  }

  BufferChecks& at_least(const char* buffer_name, Result<AnyBuffer> buffer,
                         int64_t needed, const char* needed_what) {
    return at_least(buffer_name, *buffer, needed, needed_what);
  }

  // A shape that a buffer can have: no negative extent, and an element count
  // that 64 bits hold.
  BufferChecks& valid_shape(const char* buffer_name, const AnyBuffer& buffer) {
    return at_least(buffer_name, buffer, 0, "");
  }

  BufferChecks& valid_shape(const char* buffer_name, Result<AnyBuffer> buffer) {
    return valid_shape(buffer_name, *buffer);
  }

  // A value, such as a count or an attribute, from 0 to `limit`.
  BufferChecks& within(const char* value_name, int64_t value, int64_t limit) {
    if (failed() || (value >= 0 && value <= limit)) return *this;
    std::ostringstream message;
    message << call_ << ": " << value_name << " is " << value << "; expected 0 to " << limit;
    message_ = message.str();
    return *this;
  }

  // A count that is passed down as a 32-bit signed integer.
  BufferChecks& fits_int32(const char* count_name, int64_t count) {
    return within(count_name, count, INT32_MAX);
  }

  // A number of a buffer's shape (its rank, an extent), named `property`,
  // that must equal `expected`, `expected_what` saying where that comes from.
  BufferChecks& equal(const char* buffer_name, const char* property, int64_t given,
                      int64_t expected, const char* expected_what) {
    if (failed() || given == expected) return *this;
    std::ostringstream message;
    message << call_ << ": " << buffer_name << " has " << property << " " << given
            << "; expected " << expected << " (" << expected_what << ")";
    message_ = message.str();
    return *this;
  }

  BufferChecks& rank(const char* buffer_name, const AnyBuffer& buffer, int64_t expected,
                     const char* expected_what) {
    return equal(buffer_name, "rank", static_cast<int64_t>(buffer.dimensions().size()),
                 expected, expected_what);
  }

  // At least `needed` bytes, as buffer_bytes counts them. `needed_what`,
  // saying where the number comes from, is a string or a function that
  // builds one; it is called only when the check fails.
  template <typename NeededWhat>
  BufferChecks& bytes_at_least(const char* buffer_name, const AnyBuffer& buffer, int64_t needed,
                               const NeededWhat& needed_what) {
    if (failed()) return *this;
    const int64_t bytes = buffer_bytes(buffer);
    if (bytes >= needed) return *this;
    std::ostringstream message;
    message << call_ << ": " << buffer_name << " holds " << bytes << " bytes; expected at least "
            << needed << " (";
    if constexpr (std::is_invocable_v<const NeededWhat&>) {
      message << needed_what();
    } else {
      message << needed_what;
    }
    message << ")";
    message_ = message.str();
    return *this;
  }

  template <typename NeededWhat>
  BufferChecks& bytes_at_least(const char* buffer_name, Result<AnyBuffer> buffer, int64_t needed,
                               const NeededWhat& needed_what) {
    return bytes_at_least(buffer_name, *buffer, needed, needed_what);
  }

  // The dispatch table's verdict on the call's (dim, element type): a pair it
  // does not hold is an internal error with the table's message, a constant.
  BufferChecks& supported(bool found, const char* unsupported_message) {
    if (failed() || found) return *this;
    unsupported_ = unsupported_message;
    return *this;
  }

  bool failed() const { return unsupported_ != nullptr || !message_.empty(); }
  Error error() const {
    if (unsupported_ != nullptr) return Error(ErrorCode::kInternal, unsupported_);
    return Error(ErrorCode::kInvalidArgument, message_);
  }

 private:
  BufferChecks& fail(const char* buffer_name, const char* what, DataType expected,
                     DataType given) {
    message_ = std::string(call_) + ": " + buffer_name + " has " + what + type_name(given) +
               "; expected " + type_name(expected);
    return *this;
  }

  const char* call_;
  std::string message_;
  const char* unsupported_ = nullptr;  // the dispatch table's message, a constant
};

// Creates an internal error object through the call frame's API, for
// failures that happen outside the handler object. Nothing is allocated on
// this side: the API copies the message into the object it creates, so this
// also serves when host memory has run out.
inline XLA_FFI_Error* frame_error(XLA_FFI_CallFrame* call_frame, const char* message) noexcept {
  if (call_frame == nullptr || call_frame->api == nullptr) return nullptr;
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.message = message;
  args.errc = XLA_FFI_Error_Code_INTERNAL;
  return call_frame->api->XLA_FFI_Error_Create(&args);
}

// The body of an exported handler: builds the handler object on the first call
// (it is never destroyed) and hands it the call frame. An exception (host
// memory exhausted while building the handler object, a dispatch table or a
// message, or one thrown by the device libraries) becomes an internal error
// instead of leaving the C boundary; a handler object whose construction threw
// counts as not built, and the next call builds it anew.
template <typename MakeHandler>
XLA_FFI_Error* call_handler(XLA_FFI_CallFrame* call_frame,
                            MakeHandler make_handler) noexcept {
  try {
    static auto* const handler = make_handler().release();
    return handler->Call(call_frame);
  } catch (const std::exception& exception) {
    try {
      return frame_error(call_frame, (std::string("kessor: ") + exception.what()).c_str());
    } catch (...) {
      return frame_error(call_frame, "kessor: out of host memory");
    }
  } catch (...) {
    return frame_error(call_frame, "kessor: unknown exception");
  }
}

}  // namespace kessor::ffi
