// EDN text and source data into embedding values.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "embed/error.hpp"
#include "embed/value.hpp"
#include "reader/reader.hpp"
#include "reader/value.hpp"

namespace qv::embed {

// A source datum as the reader gives it, without its spans: symbols and
// keywords keep only their name part (:a/b becomes the keyword b), the kinds
// the reader never makes become Opaque names.
Value from_ast(const qv::Value& form);

namespace edn {

// Reads the whole text with the language's reader: its last form (none for a
// text without forms), or Error::edn with the reader error's display text.
// The forms carry no spans (no Meta). The read pays the budget, if given, as
// it goes; when the budget says stop, the read ends with an error that the
// budget's owner knows the cause of.
Result<std::optional<qv::Value>, Error> read_last_form(std::string_view text, StepBudget* budget = nullptr);

// Every form of the text, read with the language's reader, or Error::edn with
// the reader error's display text. The budget is paid as in read_last_form;
// the forms, whole or in part, that a read stopped by it leaves behind go to
// `left`, for the caller to release where it likes.
Result<std::vector<qv::Value>, Error> read_forms(std::string_view text, StepBudget* budget,
                                                 std::vector<qv::Value>& left);

// Reads the whole text with the language's reader and gives its last form
// (nil for a text without forms); a reader error anywhere in the text gives
// Error::edn with the reader error's display text.
Result<Value, Error> parse(std::string_view text);

}  // namespace edn
}  // namespace qv::embed
