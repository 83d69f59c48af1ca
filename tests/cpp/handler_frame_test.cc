// The frame that the three handlers share (ffi/handler_frame.h), on its own:
// the element count and byte count of a buffer, the saturating product, the
// chain of checks where it guards more than any one handler's call can show
// (values that the handlers' earlier checks keep away), and the error object
// made outside a handler object.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/handler_frame.h"
#include "xla_standin.h"

namespace {

using kessor::ffi::AnyBuffer;
using kessor::ffi::BufferChecks;

constexpr int64_t k2To40 = int64_t{1} << 40;

// A buffer descriptor as XLA hands it to a handler, without memory.
struct Descriptor {
  std::vector<int64_t> dims;
  XLA_FFI_Buffer buffer{};

  Descriptor(XLA_FFI_DataType type, std::vector<int64_t> extents) : dims(std::move(extents)) {
    buffer.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
    buffer.dtype = type;
    buffer.rank = static_cast<int64_t>(dims.size());
    buffer.dims = dims.data();
  }
  AnyBuffer any() const { return AnyBuffer(&buffer); }
};

TEST(HandlerFrame, ElementCountRefusesShapesNoBufferCanHave) {
  struct Case {
    std::vector<int64_t> dims;
    int64_t count;
  };
  const Case cases[] = {
      {{}, 1},
      {{3, 4}, 12},
      {{0, 7}, 0},
      {{-3}, kessor::ffi::kInvalidShape},
      {{3, -1}, kessor::ffi::kInvalidShape},   // a product of -3 otherwise
      {{0, -1}, kessor::ffi::kInvalidShape},   // a product of 0 otherwise
      {{k2To40, int64_t{1} << 23}, kessor::ffi::kInvalidShape},  // 2^63
      {{k2To40, k2To40}, kessor::ffi::kInvalidShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.dims));
    EXPECT_EQ(kessor::ffi::element_count(Descriptor(XLA_FFI_DataType_F32, c.dims).any()),
              c.count);
  }
}

TEST(HandlerFrame, BufferBytesRoundUpSaturateAndCountNothingForInvalidShapes) {
  struct Case {
    XLA_FFI_DataType type;
    std::vector<int64_t> dims;
    int64_t bytes;
  };
  const Case cases[] = {
      {XLA_FFI_DataType_F32, {5}, 20},
      {XLA_FFI_DataType_S1, {9}, 2},
      {XLA_FFI_DataType_S4, {3}, 2},
      {XLA_FFI_DataType_TOKEN, {5}, 0},
      {static_cast<XLA_FFI_DataType>(35), {5}, 0},
      // A shape no buffer can have holds nothing, whatever the element width.
      {XLA_FFI_DataType_U8, {-3}, 0},
      {XLA_FFI_DataType_F32, {-3}, 0},
      {XLA_FFI_DataType_C128, {2, -1}, 0},
      // More bytes than 64 bits count: as many as there can be.
      {XLA_FFI_DataType_U8, {int64_t{1} << 62}, INT64_MAX},
      {XLA_FFI_DataType_F64, {int64_t{1} << 58}, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << ", dims "
                                    << testing::PrintToString(c.dims));
    EXPECT_EQ(kessor::ffi::buffer_bytes(Descriptor(c.type, c.dims).any()), c.bytes);
  }
}

TEST(HandlerFrame, SaturatingProductKeepsTheSign) {
  struct Case {
    int64_t a, b, product;
  };
  const Case cases[] = {
      {3, 4, 12},
      {int64_t{1} << 61, 5, INT64_MAX},
      {int64_t{1} << 61, -5, INT64_MIN},
      {-(int64_t{1} << 62), -4, INT64_MAX},
      {-(int64_t{1} << 62), 4, INT64_MIN},
      {INT64_MIN, -1, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
    EXPECT_EQ(kessor::ffi::saturating_product(c.a, c.b), c.product);
  }
}

// Links whose refusals the handlers' earlier checks keep out of reach: a
// negative count, and a needed length of 0 or less on a shape no buffer can
// have; and a range's ends, which pass.
TEST(HandlerFrame, ChecksBeyondWhatTheHandlersReach) {
  struct Case {
    const char* why;
    BufferChecks checks;
    std::string message;  // empty: passes
  };
  const Descriptor invalid(XLA_FFI_DataType_F32, {-3}), empty(XLA_FFI_DataType_F32, {0});
  const Case cases[] = {
      {"a negative count", BufferChecks("Call").fits_int32("the count", -1),
       "Call: the count is -1; expected 0 to 2147483647"},
      {"a count of INT32_MAX", BufferChecks("Call").fits_int32("the count", INT32_MAX), ""},
      {"nothing needed of an invalid shape",
       BufferChecks("Call").at_least("the buffer", invalid.any(), -4, "k times nothing"),
       "Call: the buffer has a shape that no buffer can have (a negative extent, or more "
       "elements than 64 bits count)"},
      {"nothing needed of an empty buffer",
       BufferChecks("Call").at_least("the buffer", empty.any(), -4, "k times nothing"), ""},
      {"a value at the top of its range", BufferChecks("Call").within("k", 4, 4), ""},
      {"a value of 0", BufferChecks("Call").within("k", 0, 4), ""},
      {"the first failure is kept",
       BufferChecks("Call").within("k", 5, 4).fits_int32("the count", -1),
       "Call: k is 5; expected 0 to 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.checks.failed(), !c.message.empty());
    EXPECT_EQ(c.checks.failed() ? c.checks.error().message() : "", c.message);
  }
}

// The error object of a failure outside the handler object is made by the
// frame's API; without a frame, or a frame without an API, there is no
// way to make one and nothing is touched.
TEST(HandlerFrame, FrameErrorNeedsTheFramesApi) {
  EXPECT_EQ(kessor::ffi::frame_error(nullptr, "lost"), nullptr);
  XLA_FFI_CallFrame without_api{};
  without_api.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
  without_api.api = nullptr;
  EXPECT_EQ(kessor::ffi::frame_error(&without_api, "lost"), nullptr);

  xla_standin::CallFrame frame;
  const xla_standin::Outcome outcome =
      xla_standin::TakeOutcome(kessor::ffi::frame_error(frame.get(), "kessor: out of host memory"));
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "kessor: out of host memory");
}

}  // namespace
