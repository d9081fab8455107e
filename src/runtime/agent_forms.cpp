/*
 * Classifies a top-level form by its shape alone, evaluating nothing. classify_form reads the head
 * symbol and passes the list to the classifier for that head, which answers Other when the operand
 * it needs is absent or is not a plain symbol. Span wrappers are removed at each level looked at,
 * so a form classifies alike with and without them. Names are copied into the result, which may
 * therefore outlive the form.
 */
#include "runtime/agent_forms.hpp"

#include <algorithm>
#include <array>

namespace qv::agent {

namespace {

// The size is written out: a name added without raising it fails to compile, and a size too large
// leaves empty names that an empty text would match.
constexpr std::array<std::string_view, 13> kUpdaters = {
    "pop", "conj", "disj", "into", "over", "sett", "assoc", "merge", "update", "dissoc", "assoc-in", "update-in",
    "merge-with",
};

// The name of a threading form's last step: the step itself when it is a
// symbol, else the head of a list step.
std::optional<std::string_view> step_name(const Value& step) {
  const Value& s = step.strip_meta();
  if (s.as_symbol()) return symbol_name(s);
  const List* list = s.as_list();
  if (!list || list->is_empty()) return std::nullopt;
  return symbol_name(*list->first());
}

FormKind classify_def(const List& form) {
  if (form.len() < 2) return Other{};
  if (auto name = symbol_name(*form.get(1))) return Def{std::string(*name)};
  return Other{};
}

// (revisions (quote x)), as the reader gives (revisions 'x).
FormKind classify_revisions(const List& form) {
  if (form.len() != 2) return Other{};
  const List* quoted = form.get(1)->strip_meta().as_list();
  if (!quoted || quoted->len() != 2) return Other{};
  auto head = symbol_name(*quoted->first());
  if (!head || *head != "quote") return Other{};
  if (auto name = symbol_name(*quoted->get(1))) return RevisionsQuery{std::string(*name)};
  return Other{};
}

// Only the last step decides: (-> x f (assoc :a 1)) updates x, while (-> x (assoc :a 1) f) is
// Other.
FormKind classify_threading(const List& form) {
  if (form.len() < 3) return Other{};
  auto root = symbol_name(*form.get(1));
  if (!root) return Other{};
  auto last = step_name(*form.get(form.len() - 1));
  if (!last || !is_whitelisted_updater(*last)) return Other{};
  return ThreadedUpdater{std::string(*root)};
}

// The data comes last here and the steps are not looked at: (+>> a b x) gives root x.
FormKind classify_optic_threading(const List& form) {
  if (form.len() < 3) return Other{};
  if (auto data = symbol_name(*form.get(form.len() - 1))) return ThreadedUpdater{std::string(*data)};
  return Other{};
}

FormKind classify_update(const List& form, std::string_view head) {
  if (form.len() < 2) return Other{};
  // (assoc m :k 1) has its data at 1; (over o f m) has length 4, so its data is at 3.
  size_t data = is_data_last_updater(head) ? form.len() - 1 : 1;
  if (auto root = symbol_name(*form.get(data))) return Updater{std::string(*root)};
  return Other{};
}

}  // namespace

// The view points into the symbol's own text, so it must not be used after the value is gone.
std::optional<std::string_view> symbol_name(const Value& v) {
  const Symbol* s = v.strip_meta().as_symbol();
  if (!s || s->ns) return std::nullopt;
  return s->name.view();
}

bool is_whitelisted_updater(std::string_view name) {
  return std::find(kUpdaters.begin(), kUpdaters.end(), name) != kUpdaters.end();
}

bool is_data_last_updater(std::string_view name) { return name == "over" || name == "sett"; }

FormKind classify_form(const Value& form) {
  const List* list = form.strip_meta().as_list();
  if (!list || list->is_empty()) return Other{};
  // A head with a namespace yields no name, so such a call is Other even if its bare name is
  // listed.
  auto head = symbol_name(*list->first());
  if (!head) return Other{};
  if (*head == "def" || *head == "defn") return classify_def(*list);
  if (*head == "revisions") return classify_revisions(*list);
  if (*head == "->" || *head == "->>") return classify_threading(*list);
  if (*head == "+>>") return classify_optic_threading(*list);
  if (is_whitelisted_updater(*head)) return classify_update(*list, *head);
  return Other{};
}

std::string lineage_message(std::string_view name, uint32_t index, std::optional<uint32_t> parent) {
  std::string msg = "Recorded as ";
  msg.append(name).append("@").append(std::to_string(index));
  if (parent) msg.append(" (from ").append(name).append("@").append(std::to_string(*parent)).append(")");
  msg.append(".");
  return msg;
}

}  // namespace qv::agent
