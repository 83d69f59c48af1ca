// A fuzz target over one of kessor's exported XLA handlers, written once for
// all of them: a small table of per-handler facts (operand counts, attribute
// names and types, how a valid call is shaped, how its device contents are
// laid out, what its results must satisfy) drives one generic road from the
// fuzzer's bytes to a call frame of the stand-in XLA runtime.
//
// Each input is read as a sequence of decisions. Missing bytes read as zero,
// and zero always picks the ordinary choice, so a short input is a small
// valid call and every deviation costs the fuzzer a deliberate byte:
//  1. The handler's planner picks a valid call: counts, shapes, element types
//     and attribute values (k, boxsize, dim, block sizes, smem_size).
//  2. Generic deviations, each taken rarely: the frame's size, stage,
//     metadata request and stream; the numbers of arguments, results and
//     attributes; operand kinds; buffer element types (also codes that XLA's
//     header does not know), ranks and extents; attribute names, kinds,
//     scalar types and order. Everything the handler reads from the frame
//     itself is fuzzed here, whatever the planner chose.
//  3. Every buffer is backed by host memory of exactly its stated size, so
//     that AddressSanitizer sees any access past it.
//  4. The handler's filler writes device contents that keep the caller's
//     side of the contract relative to the counts the handler derives from
//     the final shapes (offsets non-decreasing within the arrays they index,
//     ids within range, keys ascending lower bounds, sane node volumes):
//     nothing on the host can check those, so the fuzzer must not break them.
//  5. The call must end in success, code 3 or code 13; a refused call
//     enqueues nothing; the calling thread's CUDA error state is clear
//     afterwards; and a valid call that succeeds must give right results.
// Any other outcome aborts, and so do AddressSanitizer, UndefinedBehavior-
// Sanitizer and LeakSanitizer findings.
//
// The handler is picked at build time by KESSOR_FUZZ_TARGET.
#include "handler_fuzzer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "xla_standin.h"

#ifndef KESSOR_FUZZ_TARGET
#error "KESSOR_FUZZ_TARGET names the handler to fuzz"
#endif

namespace kessor_fuzz {
namespace {

// ---------------------------------------------------------------------------
// Element types.

constexpr XLA_FFI_DataType kKnownTypes[] = {
    XLA_FFI_DataType_INVALID, XLA_FFI_DataType_PRED,   XLA_FFI_DataType_S1,
    XLA_FFI_DataType_S2,      XLA_FFI_DataType_S4,     XLA_FFI_DataType_S8,
    XLA_FFI_DataType_S16,     XLA_FFI_DataType_S32,    XLA_FFI_DataType_S64,
    XLA_FFI_DataType_U1,      XLA_FFI_DataType_U2,     XLA_FFI_DataType_U4,
    XLA_FFI_DataType_U8,      XLA_FFI_DataType_U16,    XLA_FFI_DataType_U32,
    XLA_FFI_DataType_U64,     XLA_FFI_DataType_F16,    XLA_FFI_DataType_F32,
    XLA_FFI_DataType_F64,     XLA_FFI_DataType_BF16,   XLA_FFI_DataType_C64,
    XLA_FFI_DataType_C128,    XLA_FFI_DataType_TOKEN,  XLA_FFI_DataType_F8E5M2,
    XLA_FFI_DataType_F8E3M4,  XLA_FFI_DataType_F8E4M3, XLA_FFI_DataType_F8E4M3FN,
    XLA_FFI_DataType_F8E4M3B11FNUZ, XLA_FFI_DataType_F8E5M2FNUZ,
    XLA_FFI_DataType_F8E4M3FNUZ,    XLA_FFI_DataType_F4E2M1FN,
    XLA_FFI_DataType_F8E8M0FNU};

// Bytes per element as XLA lays buffers out; a code this header does not know
// (a type of a newer XLA) is taken as one byte.
size_t type_width(int code) {
  switch (code) {
    case XLA_FFI_DataType_INVALID:
    case XLA_FFI_DataType_TOKEN: return 0;
    case XLA_FFI_DataType_S16:
    case XLA_FFI_DataType_U16:
    case XLA_FFI_DataType_F16:
    case XLA_FFI_DataType_BF16: return 2;
    case XLA_FFI_DataType_S32:
    case XLA_FFI_DataType_U32:
    case XLA_FFI_DataType_F32: return 4;
    case XLA_FFI_DataType_S64:
    case XLA_FFI_DataType_U64:
    case XLA_FFI_DataType_F64:
    case XLA_FFI_DataType_C64: return 8;
    case XLA_FFI_DataType_C128: return 16;
    default: return 1;
  }
}

// A type code for a deviation: usually one XLA's header lists, sometimes one
// from a newer XLA that it does not (gaps and codes past the last).
int fuzzed_type(Bytes& in) {
  static constexpr int kUnknown[] = {13, 14, 34, 35, 64, 127, 200, 255};
  if (in.rarely()) return kUnknown[in.below(std::size(kUnknown))];
  return kKnownTypes[in.below(std::size(kKnownTypes))];
}

// ---------------------------------------------------------------------------
// Buffers: shape arithmetic without overflow.

constexpr int64_t kImpossible = -1;
// Larger buffers are not backed: the planner and the deviations stay below.
constexpr int64_t kMaxBackedBytes = int64_t{1} << 24;

// Element count as a 64-bit product; kImpossible for a negative extent or a
// product past what any buffer could hold.
int64_t checked_count(const std::vector<int64_t>& dims) {
  int64_t count = 1;
  for (const int64_t d : dims) {
    if (d < 0) return kImpossible;
    if (d != 0 && count > (int64_t{1} << 48) / d) return kImpossible;
    count *= d;
  }
  return count;
}

}  // namespace

int64_t Buffer::count() const { return checked_count(dims); }

namespace {

// ---------------------------------------------------------------------------
// The generic deviations of step 2.

// Shape deviations, most of which keep the buffer backable.
void deviate_shape(Bytes& in, Buffer& b, bool& impossible) {
  const int64_t count = b.count();
  switch (in.below(9)) {
    case 0:  // one more leading extent of 1
      b.dims.insert(b.dims.begin(), 1);
      break;
    case 1:  // flattened
      b.dims = {count < 0 ? 0 : count};
      break;
    case 2:  // rank 0
      b.dims.clear();
      break;
    case 3:  // an extent one smaller
      if (!b.dims.empty()) {
        int64_t& d = b.dims[in.below(static_cast<uint32_t>(b.dims.size()))];
        d = d > 0 ? d - 1 : 0;
      }
      break;
    case 4:  // an extent one larger
      if (!b.dims.empty()) ++b.dims[in.below(static_cast<uint32_t>(b.dims.size()))];
      break;
    case 5:  // an extent of 0
      if (!b.dims.empty()) b.dims[in.below(static_cast<uint32_t>(b.dims.size()))] = 0;
      break;
    case 6:  // an extent picked at random
      if (!b.dims.empty()) {
        b.dims[in.below(static_cast<uint32_t>(b.dims.size()))] = in.below(70);
      }
      break;
    case 7:  // a trailing extent of 1, or one dropped
      if (in.byte() & 1) {
        b.dims.push_back(1);
      } else if (!b.dims.empty()) {
        b.dims.pop_back();
      }
      break;
    case 8: {  // a shape that no buffer can have: only when asked for again
      if (!in.rarely()) break;
      static constexpr int64_t kExtents[] = {-1, -7, INT64_MIN, int64_t{1} << 40,
                                             int64_t{1} << 32, INT64_MAX};
      const int64_t e = kExtents[in.below(std::size(kExtents))];
      if (b.dims.empty()) b.dims.push_back(1);
      b.dims[in.below(static_cast<uint32_t>(b.dims.size()))] = e;
      // A large extent comes twice, so that the element count leaves 64 bits
      // (unless another extent is 0). A single large extent would describe a
      // buffer that exists in principle, whose memory the handler has to
      // trust and this harness cannot back.
      if (e > 0 || (in.byte() & 1)) b.dims.push_back(e);
      impossible = true;
      break;
    }
  }
}

const char* const kStrayNames[] = {"", "K", "kk", "dim ", "boxsize\0", "smem", "zzz"};

void deviate_attribute(Bytes& in, Attribute& a, const HandlerFacts& facts) {
  switch (in.below(4)) {
    case 0: {  // renamed
      const uint32_t pick = in.below(static_cast<uint32_t>(facts.attrs.size() + 3));
      if (pick < facts.attrs.size()) {
        a.name = facts.attrs[pick].name;
      } else if (pick == facts.attrs.size() && !a.name.empty()) {
        a.name[in.below(static_cast<uint32_t>(a.name.size()))] ^= 0x20;
      } else {
        a.name = kStrayNames[in.below(std::size(kStrayNames))];
      }
      break;
    }
    case 1:  // another scalar type, same bits
      a.type = kKnownTypes[in.below(std::size(kKnownTypes))];
      break;
    case 2:  // another kind
      a.kind = 1 + static_cast<int>(in.below(4));  // array, dictionary, scalar, string
      break;
    case 3:  // other bits: a small value, or all 64 bits at random with the
             // low 32 kept at or above 2^31 - 31, since a count in between (a k
             // of millions with no query points, a block size of millions)
             // makes a valid call that only takes long
      if (in.byte() & 1) {
        a.bits = in.below(256);
      } else {
        a.bits = in.u64() | uint64_t{0x7fffffe1};
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Backing memory and the frame.

struct Backing {
  void* data = nullptr;
  size_t bytes = 0;
  Backing() = default;
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  ~Backing() { std::free(data); }
};

size_t scalar_bytes(int type) {
  const size_t w = type_width(type);
  return w == 0 ? 1 : w;
}

void add_attribute(xla_standin::CallFrame& frame, const Attribute& a,
                   std::vector<std::unique_ptr<xla_standin::CallFrame>>& nested) {
  unsigned char value[16] = {};
  std::memcpy(value, &a.bits, sizeof a.bits);
  switch (a.kind) {
    case XLA_FFI_AttrType_ARRAY:
      frame.array(a.name, static_cast<XLA_FFI_DataType>(a.type), value,
                  a.bits % 3, scalar_bytes(a.type) > 4 ? 4 : scalar_bytes(a.type));
      break;
    case XLA_FFI_AttrType_DICTIONARY: {
      nested.push_back(std::make_unique<xla_standin::CallFrame>());
      if (a.bits & 1) nested.back()->scalar("k", int32_t{3});
      frame.dictionary(a.name, *nested.back());
      break;
    }
    case XLA_FFI_AttrType_STRING:
      frame.string(a.name, a.name + "-text");
      break;
    default:
      frame.scalar(a.name, static_cast<XLA_FFI_DataType>(a.type), value,
                   scalar_bytes(a.type));
      break;
  }
}

const HandlerFacts* facts_for(const char* name) {
  for (const HandlerFacts& f : handler_table()) {
    if (std::strcmp(f.name, name) == 0) return &f;
  }
  return nullptr;
}

[[noreturn]] void fail_input(const Call& call, const std::string& what) {
  std::fprintf(stderr, "kessor fuzz: %s: %s\n", call.facts->name, what.c_str());
  describe(call, stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the handler entries.

double Call::attr_f32(const char* name, double otherwise) const {
  for (const Attribute& a : attrs) {
    if (a.name == name && a.kind == XLA_FFI_AttrType_SCALAR &&
        a.type == XLA_FFI_DataType_F32) {
      float f;
      const uint32_t bits = static_cast<uint32_t>(a.bits);
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
  }
  return otherwise;
}

int64_t Call::attr_int(const char* name, int type, int64_t otherwise) const {
  for (const Attribute& a : attrs) {
    if (a.name == name && a.kind == XLA_FFI_AttrType_SCALAR && a.type == type) {
      if (type == XLA_FFI_DataType_S32) return static_cast<int32_t>(a.bits);
      return static_cast<int64_t>(a.bits);
    }
  }
  return otherwise;
}

void describe(const Call& call, FILE* out) {
  std::fprintf(out, "  %s%s%s frame: size %zu, stage %d, %s%s\n", call.facts->name,
               call.deviated ? " (deviated)" : "", call.impossible ? " (impossible shape)" : "",
               call.struct_size, call.stage, call.metadata ? "metadata request, " : "",
               call.stream ? "stream" : "no stream");
  const auto buffers = [&](const char* what, const std::vector<Buffer>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Buffer& b = list[i];
      std::fprintf(out, "  %s %zu: kind %d, type %d, dims [", what, i, b.kind, b.type);
      for (size_t j = 0; j < b.dims.size(); ++j) {
        std::fprintf(out, "%s%" PRId64, j ? ", " : "", b.dims[j]);
      }
      std::fprintf(out, "], %zu bytes backed%s\n", b.bytes, b.data ? "" : ", null data");
    }
  };
  buffers("arg", call.args);
  buffers("ret", call.rets);
  for (const Attribute& a : call.attrs) {
    std::fprintf(out, "  attr \"%s\": kind %d, type %d, bits 0x%" PRIx64 "\n", a.name.c_str(),
                 a.kind, a.type, a.bits);
  }
  if (call.done) {
    std::fprintf(out, "  outcome: code %d, \"%s\", %zu work records\n", call.outcome.code,
                 call.outcome.message.c_str(), call.work_records);
  }
}

void fail_check(const Call& call, const std::string& what) { fail_input(call, what); }

// ---------------------------------------------------------------------------
// The road from bytes to a call.

namespace {

const HandlerFacts* g_facts = nullptr;
LastRun g_last;

void setup() {
  if (g_facts != nullptr) return;
  g_facts = facts_for(KESSOR_FUZZ_TARGET);
  if (g_facts == nullptr) {
    std::fprintf(stderr, "kessor fuzz: no table entry for %s\n", KESSOR_FUZZ_TARGET);
    std::abort();
  }
  // Every block runs on the calling thread: the fuzzer's runs are then
  // deterministic and need no helper threads.
  kessor_cpu::set_worker_threads(0);
}

int run_one(const uint8_t* data, size_t size, bool print) {
  setup();
  const HandlerFacts& facts = *g_facts;

  Bytes in(data, size);
  Call call;
  call.facts = &facts;
  Rng rng(in.u64());

  // 1. A valid call.
  facts.plan(in, call);

  // 2. Deviations.
  bool deviated = false;
  if (in.rarely()) {
    static constexpr size_t kSizes[] = {0, 8, 160, 167, 169, 176, 4096};
    call.struct_size = kSizes[in.below(std::size(kSizes))];
    deviated = true;
  }
  if (in.rarely()) {
    call.stage = static_cast<int>(in.below(4));  // the C API's four stages
    deviated = true;
  }
  if (in.rarely()) {
    call.metadata = true;
    if (in.sometimes()) {
      call.metadata_extension_size = in.below(XLA_FFI_Metadata_Extension_STRUCT_SIZE + 8);
      call.metadata_record_size = in.below(XLA_FFI_Metadata_STRUCT_SIZE + 8);
    }
    deviated = true;
  }
  if (in.rarely()) {
    call.stream = false;
    deviated = true;
  }
  for (std::vector<Buffer>* list : {&call.args, &call.rets}) {
    if (in.rarely()) {  // one operand more or less
      deviated = true;
      const uint32_t at = in.below(static_cast<uint32_t>(list->size() + 1));
      if (in.byte() & 1 || list->empty()) {
        Buffer extra = list->empty() ? Buffer{} : (*list)[at % list->size()];
        if (list->empty()) extra.dims = {1};
        list->insert(list->begin() + at, extra);
      } else {
        list->erase(list->begin() + at % list->size());
      }
    }
    for (Buffer& b : *list) {
      if (in.rarely()) {
        b.type = fuzzed_type(in);
        deviated = true;
      }
      if (in.rarely()) {
        deviate_shape(in, b, call.impossible);
        deviated = true;
      }
      if (in.rarely()) {
        static constexpr int kKinds[] = {0, 2, 3, 255, -1};
        b.kind = kKinds[in.below(std::size(kKinds))];
        deviated = true;
      }
      if (in.rarely()) b.null_when_empty = true;
    }
  }
  if (in.rarely()) {  // one attribute more or less
    deviated = true;
    if (in.byte() & 1 || call.attrs.empty()) {
      Attribute extra;
      extra.name = kStrayNames[in.below(std::size(kStrayNames))];
      extra.type = XLA_FFI_DataType_S32;
      if (!call.attrs.empty() && in.byte() & 1) {
        extra = call.attrs[in.below(static_cast<uint32_t>(call.attrs.size()))];
      }
      call.attrs.push_back(extra);
    } else {
      call.attrs.erase(call.attrs.begin() +
                       in.below(static_cast<uint32_t>(call.attrs.size())));
    }
  }
  for (Attribute& a : call.attrs) {
    if (in.rarely()) {
      deviate_attribute(in, a, facts);
      deviated = true;
    }
  }
  // XLA hands attributes over sorted by name.
  std::stable_sort(call.attrs.begin(), call.attrs.end(),
                   [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
  if (in.rarely()) {
    std::reverse(call.attrs.begin(), call.attrs.end());
    deviated = deviated || call.attrs.size() > 1;
  }
  call.deviated = deviated;

  // 3. Backing of exactly the stated size.
  std::vector<std::unique_ptr<Backing>> backings;
  for (std::vector<Buffer>* list : {&call.args, &call.rets}) {
    for (Buffer& b : *list) {
      backings.push_back(std::make_unique<Backing>());
      const int64_t count = b.count();
      int64_t bytes = count == kImpossible ? 0 : count * static_cast<int64_t>(type_width(b.type));
      if (count == kImpossible) call.impossible = true;
      if (bytes > kMaxBackedBytes) {  // only reachable through a deviation
        bytes = 0;
        call.impossible = true;
      }
      b.bytes = static_cast<size_t>(bytes);
      if (b.bytes == 0 && b.null_when_empty) {
        b.data = nullptr;
      } else {
        backings.back()->data = std::malloc(b.bytes);
        backings.back()->bytes = b.bytes;
        b.data = backings.back()->data;
        if (b.data == nullptr && b.bytes > 0) std::abort();
        // Result buffers start as garbage, as device memory does.
        std::memset(b.data, 0xA5, b.bytes);
      }
    }
  }

  // 4. Device contents.
  facts.fill(in, rng, call);

  // 5. The call.
  xla_standin::CallFrame frame;
  std::vector<std::unique_ptr<xla_standin::CallFrame>> nested;
  for (const Buffer& b : call.args) {
    if (b.kind == XLA_FFI_ArgType_BUFFER) {
      frame.arg(static_cast<XLA_FFI_DataType>(b.type), b.data, b.dims);
    } else {
      frame.arg_of_kind(b.kind);
    }
  }
  for (const Buffer& b : call.rets) {
    if (b.kind == XLA_FFI_RetType_BUFFER) {
      frame.ret(static_cast<XLA_FFI_DataType>(b.type), b.data, b.dims);
    } else {
      frame.ret_of_kind(b.kind);
    }
  }
  for (const Attribute& a : call.attrs) add_attribute(frame, a, nested);
  frame.struct_size(call.struct_size);
  frame.stage(static_cast<XLA_FFI_ExecutionStage>(call.stage));
  if (call.metadata) {
    frame.metadata_request(call.metadata_extension_size, call.metadata_record_size);
  }
  int stream_token = 0;
  if (call.stream) {
    frame.stream(&stream_token);
  } else {
    frame.without_stream("no platform stream in this context");
  }

  if (print) {  // before the call, so that a crash still shows what was called
    describe(call, stdout);
    std::fflush(stdout);
  }
  (void)cudaGetLastError();
  kessor_cpu::clear_recorded_work();
  call.outcome = xla_standin::Call(facts.handler, frame);
  call.work_records = kessor_cpu::recorded_work().size();
  call.done = true;
  const cudaError_t pending = cudaPeekAtLastError();
  if (print) {
    std::printf("  outcome: code %d, \"%s\", %zu work records\n", call.outcome.code,
                call.outcome.message.c_str(), call.work_records);
  }

  g_last = {true, call.outcome.code, call.work_records, call.deviated};

  const int code = call.outcome.code;
  if (code != 0 && code != 3 && code != 13) {
    fail_input(call, "the call ended with code " + std::to_string(code));
  }
  if (pending != cudaSuccess) {
    fail_input(call, std::string("the call left a CUDA error pending: ") +
                         cudaGetErrorString(pending));
  }
  if (code == 3 && call.work_records != 0) {
    fail_input(call, "a call refused with code 3 enqueued work");
  }
  if (call.metadata && code == 0 && call.work_records != 0) {
    fail_input(call, "a metadata request enqueued work");
  }
  if (code == 0 && !call.metadata && call.outcome.message.size() != 0) {
    fail_input(call, "success with a message");
  }
  // 6. Results of a valid call.
  if (code == 0 && !call.metadata && !call.deviated && !call.impossible && facts.check) {
    facts.check(call);
  }
  return 0;
}

}  // namespace

const LastRun& last_run() { return g_last; }
const HandlerFacts* target_facts() {
  setup();
  return g_facts;
}

int run_input(const uint8_t* data, size_t size, bool print) { return run_one(data, size, print); }

}  // namespace kessor_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kessor_fuzz::run_input(data, size, false);
}
