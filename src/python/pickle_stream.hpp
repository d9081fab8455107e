// PickleStream: a source datum written as a pickle (protocol 4) that
// pickle.loads turns into the same Python objects as value_to_py gives for
// from_ast of it. Building a large result object by object through the C API
// is slow where that API is emulated (PyPy), and building it from a pickle
// is fast everywhere: the interpreter's own loader makes every object, and
// keywords are made once per name (memoised), not once per occurrence.
//
// The stream is written here from data the reader made, never taken from
// outside: its only globals are quorvel.Keyword, fractions.Fraction and
// re.compile.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader/value.hpp"

namespace qv::py {

class PickleStream {
 public:
  // The whole pickle of the datum (spans dropped at every level, symbols
  // and keywords by their name part, the kinds the reader never makes as
  // their type names).
  static std::string of(const qv::Value& form);

 private:
  void value(const qv::Value& form);
  void integer(int64_t n);
  void floating(double d);
  void text(std::string_view s);
  void keyword(std::string_view name);
  // Pushes a global (module.name), memoised after its first use.
  void global(uint32_t& slot, std::string_view module, std::string_view name);
  void memoize() { out_ += '\x94'; ++memo_size_; }
  void get(uint32_t slot);
  void u32(uint32_t n);
  void u64(uint64_t n);

  static constexpr uint32_t kUnset = UINT32_MAX;
  std::string out_;
  uint32_t memo_size_ = 0;
  uint32_t keyword_class_ = kUnset, fraction_ = kUnset, compile_ = kUnset;
  std::unordered_map<std::string_view, uint32_t> keywords_;
};

}  // namespace qv::py
