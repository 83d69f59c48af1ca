#include "xla_standin.h"

#include <algorithm>
#include <cstring>
#include <utility>

// The stand-in's own definitions of the types that XLA's C API leaves opaque.
struct XLA_FFI_Error {
  XLA_FFI_Error_Code code;
  std::string message;
};

struct XLA_FFI_ExecutionContext {
  void* stream = nullptr;
  bool has_stream = true;
  std::string no_stream_message;
};

namespace xla_standin {
namespace {

// --- the API functions --------------------------------------------------------

thread_local int t_api_depth = 0;

// Marks the calling thread as inside XLA's own code for its lifetime.
struct ApiCall {
  ApiCall() { ++t_api_depth; }
  ~ApiCall() { --t_api_depth; }
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;
};

XLA_FFI_Error* new_error(XLA_FFI_Error_Code code, std::string message) {
  return new XLA_FFI_Error{code, std::move(message)};
}

XLA_FFI_Error* ErrorCreate(XLA_FFI_Error_Create_Args* args) {
  const ApiCall api_call;
  return new_error(args->errc, args->message != nullptr ? args->message : "");
}

void ErrorGetMessage(XLA_FFI_Error_GetMessage_Args* args) {
  args->message = args->error->message.c_str();
}

void ErrorDestroy(XLA_FFI_Error_Destroy_Args* args) { delete args->error; }

XLA_FFI_Error* StreamGet(XLA_FFI_Stream_Get_Args* args) {
  const XLA_FFI_ExecutionContext* context = args->ctx;
  if (context == nullptr) {
    return new_error(XLA_FFI_Error_Code_INTERNAL, "no execution context");
  }
  if (!context->has_stream) {
    return new_error(XLA_FFI_Error_Code_UNIMPLEMENTED, context->no_stream_message);
  }
  args->stream = context->stream;
  return nullptr;
}

// Everything else the API offers is beyond what kessor's handlers use; a call
// to it is reported rather than served.
template <typename Args>
XLA_FFI_Error* Unavailable(Args*) {
  return new_error(XLA_FFI_Error_Code_UNIMPLEMENTED,
                   "not offered by the stand-in XLA runtime");
}

XLA_FFI_Api make_api() {
  XLA_FFI_Api api{};
  api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
  api.extension_start = nullptr;
  api.api_version.struct_size = XLA_FFI_Api_Version_STRUCT_SIZE;
  api.api_version.extension_start = nullptr;
  api.api_version.major_version = XLA_FFI_API_MAJOR;
  api.api_version.minor_version = XLA_FFI_API_MINOR;
  api.internal_api = nullptr;
  api.XLA_FFI_Error_Create = ErrorCreate;
  api.XLA_FFI_Error_GetMessage = ErrorGetMessage;
  api.XLA_FFI_Error_Destroy = ErrorDestroy;
  api.XLA_FFI_Handler_Register = Unavailable<XLA_FFI_Handler_Register_Args>;
  api.XLA_FFI_Stream_Get = StreamGet;
  api.XLA_FFI_Type_Register = Unavailable<XLA_FFI_Type_Register_Args>;
  api.XLA_FFI_ExecutionContext_Get = Unavailable<XLA_FFI_ExecutionContext_Get_Args>;
  api.XLA_FFI_State_Set = Unavailable<XLA_FFI_State_Set_Args>;
  api.XLA_FFI_State_Get = Unavailable<XLA_FFI_State_Get_Args>;
  api.XLA_FFI_DeviceMemory_Allocate = Unavailable<XLA_FFI_DeviceMemory_Allocate_Args>;
  api.XLA_FFI_DeviceMemory_Free = Unavailable<XLA_FFI_DeviceMemory_Free_Args>;
  api.XLA_FFI_ThreadPool_Schedule = Unavailable<XLA_FFI_ThreadPool_Schedule_Args>;
  api.XLA_FFI_ThreadPool_NumThreads = Unavailable<XLA_FFI_ThreadPool_NumThreads_Args>;
  api.XLA_FFI_Future_Create = Unavailable<XLA_FFI_Future_Create_Args>;
  api.XLA_FFI_Future_SetAvailable = Unavailable<XLA_FFI_Future_SetAvailable_Args>;
  api.XLA_FFI_Future_SetError = Unavailable<XLA_FFI_Future_SetError_Args>;
  api.XLA_FFI_RunId_Get = Unavailable<XLA_FFI_RunId_Get_Args>;
  api.XLA_FFI_DeviceOrdinal_Get = Unavailable<XLA_FFI_DeviceOrdinal_Get_Args>;
  return api;
}

}  // namespace

bool inside_api_call() { return t_api_depth > 0; }

const XLA_FFI_Api* Api() {
  static const XLA_FFI_Api api = make_api();
  return &api;
}

// --- call frames ----------------------------------------------------------------

struct CallFrame::Storage {
  struct Attribute {
    XLA_FFI_AttrType type;
    std::string name;
    XLA_FFI_ByteSpan name_span;
    std::vector<unsigned char> bytes;  // scalar value, array data or string
    XLA_FFI_Scalar scalar;
    XLA_FFI_Array array;
    XLA_FFI_ByteSpan string_span;
    const CallFrame* dictionary = nullptr;
    void* value() {
      switch (type) {
        case XLA_FFI_AttrType_SCALAR: return &scalar;
        case XLA_FFI_AttrType_ARRAY: return &array;
        case XLA_FFI_AttrType_STRING: return &string_span;
        case XLA_FFI_AttrType_DICTIONARY: return &dictionary->storage_->frame.attrs;
      }
      return nullptr;
    }
  };

  XLA_FFI_CallFrame frame{};
  XLA_FFI_ExecutionContext context;
  std::deque<XLA_FFI_Buffer> buffers;  // deques keep addresses stable
  std::deque<std::vector<int64_t>> dims;
  // Kinds are kept as plain integers: a test may give a kind that the C API's
  // enumerations do not list.
  std::vector<std::underlying_type_t<XLA_FFI_ArgType>> arg_types;
  std::vector<void*> args;
  std::vector<std::underlying_type_t<XLA_FFI_RetType>> ret_types;
  std::vector<void*> rets;
  std::deque<Attribute> attributes;
  std::vector<XLA_FFI_AttrType> attr_types;
  std::vector<XLA_FFI_ByteSpan*> attr_names;
  std::vector<void*> attr_values;
  XLA_FFI_ExecutionStage stage = XLA_FFI_ExecutionStage_EXECUTE;
  size_t struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
  bool metadata_request = false;
  XLA_FFI_Metadata_Extension metadata_extension{};
  XLA_FFI_Metadata metadata_record{};
  Metadata metadata;

  XLA_FFI_Buffer* buffer(XLA_FFI_DataType type, void* data, std::vector<int64_t> extents) {
    dims.push_back(std::move(extents));
    XLA_FFI_Buffer buffer{};
    buffer.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
    buffer.dtype = type;
    buffer.data = data;
    buffer.rank = static_cast<int64_t>(dims.back().size());
    buffer.dims = dims.back().data();
    buffers.push_back(buffer);
    return &buffers.back();
  }

  Attribute& attribute(XLA_FFI_AttrType type, const std::string& name) {
    attributes.emplace_back();
    Attribute& attribute = attributes.back();
    attribute.type = type;
    attribute.name = name;
    return attribute;
  }
};

CallFrame::CallFrame() : storage_(std::make_unique<Storage>()) {}

CallFrame::~CallFrame() = default;

CallFrame& CallFrame::arg(XLA_FFI_DataType type, void* data, std::vector<int64_t> dims) {
  storage_->arg_types.push_back(XLA_FFI_ArgType_BUFFER);
  storage_->args.push_back(storage_->buffer(type, data, std::move(dims)));
  return *this;
}

CallFrame& CallFrame::ret(XLA_FFI_DataType type, void* data, std::vector<int64_t> dims) {
  storage_->ret_types.push_back(XLA_FFI_RetType_BUFFER);
  storage_->rets.push_back(storage_->buffer(type, data, std::move(dims)));
  return *this;
}

CallFrame& CallFrame::arg_of_kind(int kind) {
  storage_->arg_types.push_back(kind);
  storage_->args.push_back(storage_->buffer(XLA_FFI_DataType_INVALID, nullptr, {}));
  return *this;
}

CallFrame& CallFrame::ret_of_kind(int kind) {
  storage_->ret_types.push_back(kind);
  storage_->rets.push_back(storage_->buffer(XLA_FFI_DataType_INVALID, nullptr, {}));
  return *this;
}

CallFrame& CallFrame::scalar(const std::string& name, XLA_FFI_DataType type,
                             const void* value, size_t value_bytes) {
  Storage::Attribute& attribute = storage_->attribute(XLA_FFI_AttrType_SCALAR, name);
  const auto* bytes = static_cast<const unsigned char*>(value);
  // At least 8 bytes, so that a handler reading a wider type than given stays
  // inside the stand-in's memory.
  attribute.bytes.assign(std::max<size_t>(value_bytes, 8), 0);
  std::copy(bytes, bytes + value_bytes, attribute.bytes.begin());
  attribute.scalar = {type, attribute.bytes.data()};
  return *this;
}

CallFrame& CallFrame::string(const std::string& name, const std::string& value) {
  Storage::Attribute& attribute = storage_->attribute(XLA_FFI_AttrType_STRING, name);
  attribute.bytes.assign(value.begin(), value.end());
  attribute.string_span = {reinterpret_cast<const char*>(attribute.bytes.data()),
                           attribute.bytes.size()};
  return *this;
}

CallFrame& CallFrame::array(const std::string& name, XLA_FFI_DataType type,
                            const void* data, size_t count, size_t element_bytes) {
  Storage::Attribute& attribute = storage_->attribute(XLA_FFI_AttrType_ARRAY, name);
  const auto* bytes = static_cast<const unsigned char*>(data);
  attribute.bytes.assign(bytes, bytes + count * element_bytes);
  attribute.array = {type, count, attribute.bytes.data()};
  return *this;
}

CallFrame& CallFrame::dictionary(const std::string& name, const CallFrame& entries) {
  Storage::Attribute& attribute = storage_->attribute(XLA_FFI_AttrType_DICTIONARY, name);
  attribute.dictionary = &entries;
  const_cast<CallFrame&>(entries).get();
  return *this;
}

CallFrame& CallFrame::sort_attributes() {
  std::stable_sort(storage_->attributes.begin(), storage_->attributes.end(),
                   [](const Storage::Attribute& a, const Storage::Attribute& b) {
                     return a.name < b.name;
                   });
  return *this;
}

CallFrame& CallFrame::stage(XLA_FFI_ExecutionStage stage) {
  storage_->stage = stage;
  return *this;
}

CallFrame& CallFrame::struct_size(size_t size) {
  storage_->struct_size = size;
  return *this;
}

CallFrame& CallFrame::stream(void* stream) {
  storage_->context.stream = stream;
  storage_->context.has_stream = true;
  return *this;
}

CallFrame& CallFrame::without_stream(const std::string& message) {
  storage_->context.has_stream = false;
  storage_->context.no_stream_message = message;
  return *this;
}

CallFrame& CallFrame::metadata_request(size_t extension_size, size_t metadata_size) {
  storage_->metadata_request = true;
  storage_->metadata_extension.extension_base.struct_size = extension_size;
  storage_->metadata_extension.extension_base.type = XLA_FFI_Extension_Metadata;
  storage_->metadata_extension.extension_base.next = nullptr;
  storage_->metadata_extension.metadata = &storage_->metadata_record;
  storage_->metadata_record = XLA_FFI_Metadata{};
  storage_->metadata_record.struct_size = metadata_size;
  storage_->metadata_record.traits = 0xffffffffu;
  return *this;
}

const Metadata& CallFrame::metadata() const {
  const XLA_FFI_Metadata& record = storage_->metadata_record;
  storage_->metadata = {record.api_version.struct_size, record.api_version.major_version,
                        record.api_version.minor_version, record.traits};
  return storage_->metadata;
}

XLA_FFI_CallFrame* CallFrame::get() {
  Storage& s = *storage_;
  s.attr_types.clear();
  s.attr_names.clear();
  s.attr_values.clear();
  for (Storage::Attribute& attribute : s.attributes) {
    attribute.name_span = {attribute.name.data(), attribute.name.size()};
    s.attr_types.push_back(attribute.type);
    s.attr_names.push_back(&attribute.name_span);
    s.attr_values.push_back(attribute.value());
  }

  XLA_FFI_CallFrame& frame = s.frame;
  frame = XLA_FFI_CallFrame{};
  frame.struct_size = s.struct_size;
  frame.extension_start =
      s.metadata_request ? &s.metadata_extension.extension_base : nullptr;
  frame.api = Api();
  frame.ctx = &s.context;
  frame.stage = s.stage;
  frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr, static_cast<int64_t>(s.args.size()),
                reinterpret_cast<XLA_FFI_ArgType*>(s.arg_types.data()), s.args.data()};
  frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr, static_cast<int64_t>(s.rets.size()),
                reinterpret_cast<XLA_FFI_RetType*>(s.ret_types.data()), s.rets.data()};
  frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr,
                 static_cast<int64_t>(s.attributes.size()), s.attr_types.data(),
                 s.attr_names.data(), s.attr_values.data()};
  frame.future = nullptr;
  return &frame;
}

Outcome Call(XLA_FFI_Handler* handler, CallFrame& frame) {
  return TakeOutcome(handler(frame.get()));
}

Outcome TakeOutcome(XLA_FFI_Error* error) {
  if (error == nullptr) return {};
  Outcome outcome{static_cast<int>(error->code), error->message};
  XLA_FFI_Error_Destroy_Args destroy{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE, nullptr, error};
  Api()->XLA_FFI_Error_Destroy(&destroy);
  return outcome;
}

}  // namespace xla_standin
