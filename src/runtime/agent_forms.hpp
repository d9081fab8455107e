// How agent mode sees a top-level form: the class of its shape (a
// definition, an update of a named value, a question for a name's
// revisions, or anything else) and the lineage message of a recorded
// revision.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "reader/value.hpp"

namespace qv::agent {

// (def x ...) or (defn x ...).
struct Def {
  std::string name;
};
// A call of an updating function whose data is the named value.
struct Updater {
  std::string root;
};
// A threading form over a named value that ends in an updating step, or an
// optic threading form.
struct ThreadedUpdater {
  std::string root;
};
// (revisions 'x).
struct RevisionsQuery {
  std::string symbol;
};
struct Other {};

using FormKind = std::variant<Def, Updater, ThreadedUpdater, RevisionsQuery, Other>;

FormKind classify_form(const Value& form);

// The name of a symbol without a namespace (span wrappers removed); none
// for anything else.
std::optional<std::string_view> symbol_name(const Value& v);

// The functions whose call on a named value counts as an update of it.
bool is_whitelisted_updater(std::string_view name);
// The updating functions that take their data last.
bool is_data_last_updater(std::string_view name);

// "Recorded as x@2 (from x@1)." or, without a parent, "Recorded as x@1.".
std::string lineage_message(std::string_view name, uint32_t index, std::optional<uint32_t> parent);

}  // namespace qv::agent
