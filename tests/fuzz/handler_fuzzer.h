// What the handler fuzz target shares between its generic road
// (handler_fuzzer.cc) and the table of per-handler facts (handler_facts.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xla/ffi/api/c_api.h"
#include "xla_standin.h"

namespace kessor_fuzz {

// Decisions read from the fuzzer's input. Missing bytes read as zero, and
// zero always means the ordinary choice.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }

  // A number in [0, n); 0 when the input is used up.
  uint32_t below(uint32_t n) {
    if (n <= 1) return 0;
    const uint32_t v = n <= 256 ? byte() : n <= 65536 ? u16() : u32();
    return v % n;
  }
  // A deviation from the ordinary choice: about one time in sixteen.
  bool rarely() { return byte() >= 0xF0; }
  // About one time in four.
  bool sometimes() { return byte() >= 0xC0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Device contents come from a generator seeded by the input, so that they
// cost the input a few bytes only.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  int64_t in(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }

 private:
  uint64_t state_;
};

// One argument or result as the frame will carry it.
struct Buffer {
  int kind = XLA_FFI_ArgType_BUFFER;  // operand kind; only 1 (buffer) is valid
  int type = XLA_FFI_DataType_S32;    // element type code
  std::vector<int64_t> dims;
  bool null_when_empty = false;       // a zero-byte buffer without data, as XLA may pass it
  // Filled in once the buffer is backed: exactly the stated size.
  void* data = nullptr;
  size_t bytes = 0;

  // Product of the extents; -1 for a negative extent or one no memory holds.
  int64_t count() const;
  template <typename E>
  E* as() const { return static_cast<E*>(data); }
  // Whole elements of E that the backing holds.
  template <typename E>
  size_t fits() const { return data == nullptr ? 0 : bytes / sizeof(E); }
};

// One attribute as the frame will carry it.
struct Attribute {
  std::string name;
  int kind = XLA_FFI_AttrType_SCALAR;
  int type = XLA_FFI_DataType_S32;  // scalar (or array element) type
  uint64_t bits = 0;                // the scalar's value, little end first
};

struct HandlerFacts;

// One call, from its plan to its outcome.
struct Call {
  const HandlerFacts* facts = nullptr;
  std::vector<Buffer> args, rets;
  std::vector<Attribute> attrs;  // handed over sorted by name unless deviated
  size_t struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
  int stage = XLA_FFI_ExecutionStage_EXECUTE;
  bool metadata = false;
  size_t metadata_extension_size = XLA_FFI_Metadata_Extension_STRUCT_SIZE;
  size_t metadata_record_size = XLA_FFI_Metadata_STRUCT_SIZE;
  bool stream = true;
  bool deviated = false;    // something beyond the planner's valid call
  bool impossible = false;  // a shape that no memory can back
  // Knobs of the planner for the filler (key scale, point spread, ...).
  double spread = 10.0;
  int key_mode = 0;
  int value_mode = 0;
  // Filled in by the call.
  bool done = false;
  xla_standin::Outcome outcome;
  size_t work_records = 0;

  // The value of a scalar attribute of that name and type as the frame
  // carries it, or `otherwise`.
  double attr_f32(const char* name, double otherwise) const;
  int64_t attr_int(const char* name, int type, int64_t otherwise) const;
};

struct AttributeFact {
  const char* name;
  XLA_FFI_DataType type;
};

// What the generic road needs to know of one handler.
struct HandlerFacts {
  const char* name;
  XLA_FFI_Handler* handler;
  std::vector<AttributeFact> attrs;  // in binding order
  // A valid call: buffers (type and dims) and attribute values.
  void (*plan)(Bytes& in, Call& call);
  // Device contents, valid relative to the counts the handler derives from
  // the final (possibly deviated) shapes, within the backed bytes.
  void (*fill)(Bytes& in, Rng& rng, Call& call);
  // Results of a valid call that succeeded; calls fail_check on a wrong one.
  void (*check)(const Call& call);
};

const std::vector<HandlerFacts>& handler_table();

// Reports a wrong result of `call` and aborts.
[[noreturn]] void fail_check(const Call& call, const std::string& what);
void describe(const Call& call, FILE* out);

// What the last input did, for the replay driver.
struct LastRun {
  bool ran = false;
  int code = -1;
  size_t work_records = 0;
  bool deviated = false;
};
const LastRun& last_run();
const HandlerFacts* target_facts();
int run_input(const uint8_t* data, size_t size, bool print);

}  // namespace kessor_fuzz
