// The agent journal: for each name, the successive values that agent-mode
// evaluations recorded for it, numbered from 1. The journal belongs to its
// caller and is lent to one agent evaluation at a time; it may serve several
// runtimes in turn, so its values are kept apart from any machine's heap.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "heap/value.hpp"
#include "runtime/journal_data.hpp"

namespace qv {

// The identity of one runtime's machine. A journal holds it weakly, so a
// machine made later never passes for one that is gone.
struct MachineIdentity {};

// A recorded value: its data, converted out of the recording machine, and
// that machine's own value, which only that machine may read back.
class RecordedValue {
 public:
  RecordedValue(std::optional<JournalData> data, const std::shared_ptr<const MachineIdentity>& owner,
                VMValue local)
      : data_(std::move(data)), owner_(owner), local_(local) {}

  // The data; none for a value that means nothing outside its machine (a
  // function, an atom, an effect, ...).
  const std::optional<JournalData>& data() const { return data_; }
  // The recording machine's value, when `machine` is that machine.
  std::optional<VMValue> local_in(const std::shared_ptr<const MachineIdentity>& machine) const {
    if (owner_.owner_before(machine) || machine.owner_before(owner_)) return std::nullopt;
    return local_;
  }

 private:
  std::optional<JournalData> data_;
  std::weak_ptr<const MachineIdentity> owner_;
  VMValue local_;
};

struct Revision {
  uint32_t index = 0;
  RecordedValue value;
  std::optional<uint32_t> parent;  // none for a name's first revision
};

// The revision history of one name.
struct SymbolJournal {
  std::string root;
  uint32_t next_index = 1;
  std::vector<Revision> revisions;  // indices 1, 2, 3, ... in order
};

// The outcome of one top-level form of an agent evaluation.
struct AgentEvalResult {
  VMValue value;
  std::optional<std::string> lineage_message;  // present when the form recorded a revision
};

class AgentJournal {
 public:
  // The index of the new revision and its parent.
  struct Recorded {
    uint32_t index = 0;
    std::optional<uint32_t> parent;
  };

  // An empty journal; names are hashed with a key of its own, drawn from
  // the system's entropy.
  AgentJournal();

  // Appends the value as the name's next revision, derived from `parent`
  // or, without one, from the name's last revision. A name holding "@" (a
  // revision's own name) records nothing.
  std::optional<Recorded> record(std::string_view name, RecordedValue value, std::optional<uint32_t> parent);
  // The index of the name's last revision; none without a history.
  std::optional<uint32_t> latest_index(std::string_view name) const;
  // The name's revisions in order; none without a history.
  std::optional<std::span<const Revision>> revisions(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(std::string_view s) const;
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  const SymbolJournal* find(std::string_view name) const;

  std::unordered_map<std::string, SymbolJournal, NameHash, NameEq> journals_;
};

}  // namespace qv
