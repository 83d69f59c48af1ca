// The frame that kessor's three XLA handlers share: the exported handler
// around its handler object, the error mapping of a typed function's outcome,
// the element count of a buffer, and the checks that keep a call's buffers
// within what its device work reads and writes.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace kessor::ffi {

using xla::ffi::AnyBuffer;
using xla::ffi::DataType;
using xla::ffi::Error;
using xla::ffi::ErrorCode;
using xla::ffi::Result;

// Element count of a buffer: the product of its extents, formed in 64 bits;
// a buffer of rank 0 holds one element.
inline int64_t element_count(const AnyBuffer& buffer) {
  int64_t count = 1;
  for (const int64_t extent : buffer.dimensions()) count *= extent;
  return count;
}

inline int64_t element_count(Result<AnyBuffer> buffer) {
  return element_count(*buffer);
}

// a * b for a non-negative element count a, saturating instead of
// overflowing, so that a needed length formed from extents can be compared
// with a buffer's; b <= 0 gives 0 or less, which every buffer satisfies.
inline int64_t saturating_product(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX / b) return INT64_MAX;
  return a * b;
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

// Checks of a call's buffers against the limits its device work relies on,
// made before anything is enqueued. The first failed check is kept; its
// message names the call, the buffer, what was expected and what was given.
// Nothing is allocated unless a check fails.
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
    const int64_t count = element_count(buffer);
    if (failed() || count >= needed) return *this;
    std::ostringstream message;
    message << call_ << ": " << buffer_name << " holds " << count
            << " elements; expected at least " << needed << " (" << needed_what << ")";
    message_ = message.str();
    return *this;
  }

  BufferChecks& at_least(const char* buffer_name, Result<AnyBuffer> buffer,
                         int64_t needed, const char* needed_what) {
    return at_least(buffer_name, *buffer, needed, needed_what);
  }

  // A count that is passed down as a 32-bit signed integer.
  BufferChecks& fits_int32(const char* count_name, int64_t count) {
    if (failed() || (count >= 0 && count <= INT32_MAX)) return *this;
    std::ostringstream message;
    message << call_ << ": " << count_name << " is " << count
            << "; expected 0 to " << INT32_MAX;
    message_ = message.str();
    return *this;
  }

  // Any other rule, with the message to give when it is broken.
  BufferChecks& require(bool holds, const std::string& what) {
    if (failed() || holds) return *this;
    message_ = std::string(call_) + ": " + what;
    return *this;
  }

  bool failed() const { return !message_.empty(); }
  Error error() const { return Error(ErrorCode::kInvalidArgument, message_); }

 private:
  template <typename Expected, typename Given>
  BufferChecks& fail(const char* buffer_name, const char* what, Expected expected,
                     Given given) {
    std::ostringstream message;
    message << call_ << ": " << buffer_name << " has " << what
            << static_cast<XLA_FFI_DataType>(given) << "; expected "
            << static_cast<XLA_FFI_DataType>(expected);
    message_ = message.str();
    return *this;
  }

  const char* call_;
  std::string message_;
};

// Creates an error object through the call frame's API, for failures that
// happen outside the handler object.
inline XLA_FFI_Error* frame_error(XLA_FFI_CallFrame* call_frame, const char* message) {
  if (call_frame == nullptr || call_frame->api == nullptr) return nullptr;
  return xla::ffi::internal::CreateError(call_frame->api,
                                         Error(ErrorCode::kInternal, message));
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
