// PickleStream: a source datum written as a pickle (protocol 4) that
// pickle.loads turns into the same Python objects as value_to_py gives for
// from_ast of it. Building a large result object by object through the C API
// is slow where that API is emulated (PyPy), and building it from a pickle
// is fast everywhere: the interpreter's own loader makes every object, and
// keywords are made once per name (memoised), not once per occurrence.
//
// The stream is written here from data the reader made, never taken from
// outside. It names no global: the three objects it needs, quorvel.Keyword,
// fractions.Fraction and re.compile, are persistent ids 0, 1 and 2, which
// the loader's persistent_load turns into objects its caller holds.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader/value.hpp"

namespace qv::py {

class PickleStream {
 public:
  enum Ref : uint8_t { kKeywordClass = 0, kFraction = 1, kCompile = 2 };
  // Values written between two calls of the poll.
  static constexpr uint32_t kPollValues = 4096;

  struct Pickle {
    std::string bytes;
    bool uses_fraction = false;
    bool uses_compile = false;
  };

  // The whole pickle of the datum (spans dropped at every level, symbols
  // and keywords by their name part, the kinds the reader never makes as
  // their type names). The poll runs every kPollValues values; nothing when
  // it answers false.
  static std::optional<Pickle> of(const qv::Value& form, const std::function<bool()>& poll);

 private:
  explicit PickleStream(const std::function<bool()>& poll) : poll_(poll) {}
  bool value(const qv::Value& form);
  template <class Items>
  bool items(const Items& xs, char open, char close);
  void integer(int64_t n);
  void floating(double d);
  void text(std::string_view s);
  void keyword(std::string_view name);
  // Pushes one of the persistent objects, memoised after its first use.
  void persistent(uint32_t& slot, Ref ref);
  void memoize() { out_ += '\x94'; ++memo_size_; }
  void get(uint32_t slot);
  void u32(uint32_t n);
  void u64(uint64_t n);

  static constexpr uint32_t kUnset = UINT32_MAX;
  std::string out_;
  uint32_t memo_size_ = 0;
  const std::function<bool()>& poll_;
  uint32_t countdown_ = kPollValues;
  uint32_t keyword_class_ = kUnset, fraction_ = kUnset, compile_ = kUnset;
  std::unordered_map<std::string_view, uint32_t> keywords_;
};

}  // namespace qv::py
