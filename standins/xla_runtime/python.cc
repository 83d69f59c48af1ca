// Python face of the stand-in XLA runtime: frames described with plain
// numbers and bytes (xla_standin.py turns NumPy arrays and scalars into them).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "xla_standin.h"

namespace nb = nanobind;

namespace {

// (kind, data type, data address, extents); kind 1 is a buffer.
using Operand = std::tuple<int, int, uintptr_t, std::vector<int64_t>>;
// (name, attribute kind, data type, bytes, element count)
using Attribute = std::tuple<std::string, int, int, nb::bytes, size_t>;

nb::tuple call(uintptr_t handler, const std::vector<Operand>& args,
               const std::vector<Operand>& rets, const std::vector<Attribute>& attrs,
               int stage, std::optional<size_t> struct_size, uintptr_t stream,
               std::optional<std::string> no_stream,
               std::optional<std::pair<size_t, size_t>> metadata) {
  xla_standin::CallFrame frame;
  for (const auto& [kind, type, data, dims] : args) {
    if (kind == XLA_FFI_ArgType_BUFFER) {
      frame.arg(static_cast<XLA_FFI_DataType>(type), reinterpret_cast<void*>(data), dims);
    } else {
      frame.arg_of_kind(kind);
    }
  }
  for (const auto& [kind, type, data, dims] : rets) {
    if (kind == XLA_FFI_RetType_BUFFER) {
      frame.ret(static_cast<XLA_FFI_DataType>(type), reinterpret_cast<void*>(data), dims);
    } else {
      frame.ret_of_kind(kind);
    }
  }
  for (const auto& [name, kind, type, bytes, count] : attrs) {
    const auto data_type = static_cast<XLA_FFI_DataType>(type);
    switch (kind) {
      case XLA_FFI_AttrType_SCALAR:
        frame.scalar(name, data_type, bytes.c_str(), bytes.size());
        break;
      case XLA_FFI_AttrType_STRING:
        frame.string(name, std::string(bytes.c_str(), bytes.size()));
        break;
      case XLA_FFI_AttrType_ARRAY:
        frame.array(name, data_type, bytes.c_str(), count, count == 0 ? 0 : bytes.size() / count);
        break;
      default:
        throw nb::value_error("attribute kind must be scalar (3), string (4) or array (1)");
    }
  }
  frame.stage(static_cast<XLA_FFI_ExecutionStage>(stage));
  if (struct_size) frame.struct_size(*struct_size);
  frame.stream(reinterpret_cast<void*>(stream));
  if (no_stream) frame.without_stream(*no_stream);
  if (metadata) frame.metadata_request(metadata->first, metadata->second);

  xla_standin::Outcome outcome;
  {
    nb::gil_scoped_release release;
    outcome = xla_standin::Call(reinterpret_cast<XLA_FFI_Handler*>(handler), frame);
  }
  nb::object answer = nb::none();
  if (metadata) {
    const xla_standin::Metadata& m = frame.metadata();
    answer = nb::make_tuple(m.version_struct_size, m.major_version, m.minor_version, m.traits);
  }
  return nb::make_tuple(outcome.code, outcome.message, answer);
}

}  // namespace

NB_MODULE(_xla_standin, m) {
  m.def("call", &call, nb::arg("handler"), nb::arg("args"), nb::arg("rets"),
        nb::arg("attrs"), nb::arg("stage"), nb::arg("struct_size").none(),
        nb::arg("stream"), nb::arg("no_stream").none(), nb::arg("metadata").none());
  m.attr("CALL_FRAME_STRUCT_SIZE") = static_cast<size_t>(XLA_FFI_CallFrame_STRUCT_SIZE);
  m.attr("METADATA_EXTENSION_STRUCT_SIZE") =
      static_cast<size_t>(XLA_FFI_Metadata_Extension_STRUCT_SIZE);
  m.attr("METADATA_STRUCT_SIZE") = static_cast<size_t>(XLA_FFI_Metadata_STRUCT_SIZE);
  m.attr("API_MAJOR") = XLA_FFI_API_MAJOR;
  m.attr("API_MINOR") = XLA_FFI_API_MINOR;
  // Operand and attribute kinds as `call` reads them, in XLA's numbering; a
  // buffer has one number as argument and as result.
  static_assert(static_cast<int>(XLA_FFI_ArgType_BUFFER) ==
                static_cast<int>(XLA_FFI_RetType_BUFFER));
  m.attr("BUFFER") = static_cast<int>(XLA_FFI_ArgType_BUFFER);
  m.attr("ATTR_ARRAY") = static_cast<int>(XLA_FFI_AttrType_ARRAY);
  m.attr("ATTR_SCALAR") = static_cast<int>(XLA_FFI_AttrType_SCALAR);
  m.attr("ATTR_STRING") = static_cast<int>(XLA_FFI_AttrType_STRING);
  m.attr("EXECUTE") = static_cast<int>(XLA_FFI_ExecutionStage_EXECUTE);
}
