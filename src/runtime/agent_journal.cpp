/*
 * Keeps a growing list of numbered revisions for each name. record creates a name's entry on first
 * use and appends to it, while the lookups go through find and never create one. Spans and
 * pointers handed out view the stored revisions, so they should not be held across a later record.
 */
#include "runtime/agent_journal.hpp"

#include <random>

#include "base/siphash.hpp"

namespace qv {

namespace {

uint64_t entropy64() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

size_t AgentJournal::NameHash::operator()(std::string_view s) const {
  return static_cast<size_t>(siphash13(s.data(), s.size(), k0, k1));
}

AgentJournal::AgentJournal() : journals_(0, NameHash{entropy64(), entropy64()}) {}

const SymbolJournal* AgentJournal::find(std::string_view name) const {
  auto it = journals_.find(name);
  return it == journals_.end() ? nullptr : &it->second;
}

std::optional<AgentJournal::Recorded> AgentJournal::record(std::string_view name, RecordedValue value,
                                                           std::optional<uint32_t> parent) {
  // In revision names the @ separates name from index, so a name holding one is refused before an
  // entry is made.
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  auto it = journals_.find(name);
  if (it == journals_.end()) it = journals_.emplace(std::string(name), SymbolJournal{std::string(name), 1, {}}).first;
  SymbolJournal& j = it->second;
  // Must come before the append, or the revision would become its own parent. Without a given
  // parent, the first revision gets index 1 and none, the second index 2 and parent 1.
  if (!parent && !j.revisions.empty()) parent = j.revisions.back().index;
  uint32_t index = j.next_index++;
  j.revisions.push_back(Revision{index, std::move(value), parent});
  return Recorded{index, parent};
}

std::optional<uint32_t> AgentJournal::latest_index(std::string_view name) const {
  const SymbolJournal* j = find(name);
  if (!j || j->revisions.empty()) return std::nullopt;
  return j->revisions.back().index;
}

std::optional<std::span<const Revision>> AgentJournal::revisions(std::string_view name) const {
  const SymbolJournal* j = find(name);
  if (!j) return std::nullopt;
  return std::span<const Revision>(j->revisions);
}

}  // namespace qv
