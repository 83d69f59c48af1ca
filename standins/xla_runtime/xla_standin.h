// Stand-in XLA runtime for tests: builds XLA_FFI_CallFrames as XLA lays them
// out (from XLA's own C API header), supplies the XLA_FFI_Api functions that
// the binding layer calls (errors, the stream), calls an exported handler by
// its address and reports the error code and message it returned.
//
// Because it needs nothing but a handler's address, the same tests run against
// the module of either backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "xla/ffi/api/c_api.h"

namespace xla_standin {

// The API table handed to handlers in every frame.
const XLA_FFI_Api* Api();

// Whether the calling thread is inside one of the API's functions, which stand
// for XLA's own code (creating an error object allocates there, as in XLA):
// tests that make the host allocations of a handler fail let these through.
bool inside_api_call();

// What a handler call returned: code 0 (success) or an XLA error code with its
// message.
struct Outcome {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// What a handler wrote into a metadata request.
struct Metadata {
  size_t version_struct_size = 0;
  int major_version = -1;
  int minor_version = -1;
  uint32_t traits = 0xffffffffu;
};

template <typename T>
constexpr XLA_FFI_DataType data_type_of() {
  if constexpr (std::is_same_v<T, int8_t>) return XLA_FFI_DataType_S8;
  else if constexpr (std::is_same_v<T, int16_t>) return XLA_FFI_DataType_S16;
  else if constexpr (std::is_same_v<T, int32_t>) return XLA_FFI_DataType_S32;
  else if constexpr (std::is_same_v<T, int64_t>) return XLA_FFI_DataType_S64;
  else if constexpr (std::is_same_v<T, uint8_t>) return XLA_FFI_DataType_U8;
  else if constexpr (std::is_same_v<T, uint16_t>) return XLA_FFI_DataType_U16;
  else if constexpr (std::is_same_v<T, uint32_t>) return XLA_FFI_DataType_U32;
  else if constexpr (std::is_same_v<T, uint64_t>) return XLA_FFI_DataType_U64;
  else if constexpr (std::is_same_v<T, float>) return XLA_FFI_DataType_F32;
  else if constexpr (std::is_same_v<T, double>) return XLA_FFI_DataType_F64;
  else static_assert(sizeof(T) == 0, "no XLA data type for this C++ type");
}

// One call frame and everything it points to. Operands are added in frame
// order; attributes stay in the order they were added unless
// sort_attributes() orders them by name as XLA does.
class CallFrame {
 public:
  CallFrame();
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // --- operands ---
  CallFrame& arg(XLA_FFI_DataType type, void* data, std::vector<int64_t> dims);
  CallFrame& ret(XLA_FFI_DataType type, void* data, std::vector<int64_t> dims);
  template <typename T>
  CallFrame& arg(T* data, std::vector<int64_t> dims) {
    return arg(data_type_of<std::remove_const_t<T>>(), const_cast<std::remove_const_t<T>*>(data),
               std::move(dims));
  }
  template <typename T>
  CallFrame& ret(T* data, std::vector<int64_t> dims) {
    return ret(data_type_of<T>(), data, std::move(dims));
  }
  // An operand whose kind is not buffer, for tests of the binding's checks.
  CallFrame& arg_of_kind(int kind);
  CallFrame& ret_of_kind(int kind);

  // --- attributes ---
  CallFrame& scalar(const std::string& name, XLA_FFI_DataType type, const void* value,
                    size_t value_bytes);
  template <typename T>
  CallFrame& scalar(const std::string& name, T value) {
    return scalar(name, data_type_of<T>(), &value, sizeof(T));
  }
  CallFrame& string(const std::string& name, const std::string& value);
  CallFrame& array(const std::string& name, XLA_FFI_DataType type, const void* data,
                   size_t count, size_t element_bytes);
  // A dictionary attribute holding the given scalar attributes of another frame.
  CallFrame& dictionary(const std::string& name, const CallFrame& entries);
  CallFrame& sort_attributes();

  // --- the frame itself ---
  CallFrame& stage(XLA_FFI_ExecutionStage stage);
  CallFrame& struct_size(size_t size);
  CallFrame& stream(void* stream);
  // The execution context has no platform stream, as on XLA's CPU runtime;
  // the API's stream query fails with this message.
  CallFrame& without_stream(const std::string& message);
  // Makes the call a metadata request; the record sizes can be made too small.
  CallFrame& metadata_request(size_t extension_size = XLA_FFI_Metadata_Extension_STRUCT_SIZE,
                              size_t metadata_size = XLA_FFI_Metadata_STRUCT_SIZE);
  const Metadata& metadata() const;

  // The frame as XLA passes it; valid while this object lives.
  XLA_FFI_CallFrame* get();

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// Calls the handler with the frame and turns the returned error object, if
// any, into an Outcome (destroying the object, as XLA does).
Outcome Call(XLA_FFI_Handler* handler, CallFrame& frame);

// Turns an error object that a handler returned (null for success) into an
// Outcome, destroying the object.
Outcome TakeOutcome(XLA_FFI_Error* error);

}  // namespace xla_standin
