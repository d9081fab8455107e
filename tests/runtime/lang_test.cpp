// Language tests: the files in tests/lang/*.qv hold cases, each evaluated in
// a fresh runtime. A case starts with a line ";;; <title>" and ends at the
// next case; its source text is everything in between. Its expectation is
// the last line of the case of one of these forms:
//   ;; => <readable form of the value of the last form>
//   ;; error: <display text of the evaluation error>
// A file whose name begins with "bare_" runs its cases without the stdlib.
// Cases are named by file and title, so titles are unique within a file.
//
// The files are read when the binary starts: QV_LANG_DIR names their folder
// and QV_LANG_FILE, when set, the one file to run (ctest runs one test per
// file this way, so an edited file runs as it stands without a rebuild). A
// file that breaks the format yields a failing case that says how.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

struct LangCase {
  std::string file;
  std::string name;
  int line = 0;
  std::string source;
  bool expect_error = false;
  std::string expected;
  bool bare = false;
  bool has_expectation = false;
  std::string format_error;  // the file breaks the format: the case fails
};

std::string lang_dir() {
  const char* env = std::getenv("QV_LANG_DIR");
  return env ? env : QV_LANG_DIR;
}

std::string sanitized(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return out;
}

// Adds the case being read, if one has begun, and starts a fresh one.
void finish_case(std::vector<LangCase>& out, LangCase& c, std::set<std::string>& titles) {
  if (!c.name.empty()) {
    if (!titles.insert(sanitized(c.name)).second) {
      c.format_error = "another case of this file has the same title";
      c.name += " at line " + std::to_string(c.line);
    } else if (!c.has_expectation) {
      c.format_error = "no expectation line (\";; => \" or \";; error: \")";
    }
    out.push_back(c);
  }
  c = LangCase{};
}

LangCase file_error(const std::string& file, int line, std::string what) {
  LangCase c;
  c.file = file;
  c.name = "format error at line " + std::to_string(line);
  c.line = line;
  c.format_error = std::move(what);
  return c;
}

void load_file(const std::filesystem::path& path, std::vector<LangCase>& cases) {
  const std::string file = path.filename().string();
  const size_t first = cases.size();
  std::ifstream in(path);
  if (!in) {
    cases.push_back(file_error(file, 0, "cannot read " + path.string()));
    return;
  }
  std::set<std::string> titles;
  std::string line;
  LangCase c;
  int n = 0;
  bool bare = file.rfind("bare_", 0) == 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind(";;; ", 0) == 0) {
      finish_case(cases, c, titles);
      c.file = file;
      c.name = line.substr(4);
      c.line = n;
      c.bare = bare;
      continue;
    }
    if (c.name.empty()) {
      // Before the first case only comments and blank lines may stand.
      if (line.find_first_not_of(" \t") != std::string::npos && line.rfind(";", 0) != 0) {
        cases.push_back(file_error(file, n, "source text before the first \";;; <title>\" line"));
        return;
      }
      continue;
    }
    if (line.rfind(";; => ", 0) == 0) {
      c.expect_error = false;
      c.expected = line.substr(6);
      c.has_expectation = true;
    } else if (line.rfind(";; error: ", 0) == 0) {
      c.expect_error = true;
      c.expected = line.substr(10);
      c.has_expectation = true;
    }
    c.source += line + "\n";
  }
  finish_case(cases, c, titles);
  if (cases.size() == first) cases.push_back(file_error(file, n, "no cases (each begins with \";;; <title>\")"));
}

std::vector<LangCase> load_cases() {
  std::vector<LangCase> cases;
  if (const char* only = std::getenv("QV_LANG_FILE")) {
    load_file(std::filesystem::path(lang_dir()) / only, cases);
    return cases;
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(lang_dir(), ec))
    if (e.path().extension() == ".qv") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) load_file(path, cases);
  return cases;
}

void PrintTo(const LangCase& c, std::ostream* os) { *os << c.file << ":" << c.line << " " << c.name; }

class Lang : public ::testing::TestWithParam<LangCase> {};

TEST_P(Lang, Case) {
  const LangCase& c = GetParam();
  SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
  ASSERT_TRUE(c.format_error.empty()) << c.format_error;
  std::unique_ptr<Runtime> rt;
  if (c.bare) {
    rt = std::make_unique<Runtime>();
  } else {
    auto full = Runtime::with_stdlib();
    ASSERT_TRUE(full.has_value()) << full.error().display();
    rt = std::move(*full);
  }
  auto v = rt->eval_str(c.source);
  if (c.expect_error) {
    ASSERT_FALSE(v.has_value()) << "value: " << value_to_pr_string(rt->vm, *v);
    EXPECT_EQ(v.error().display(), c.expected);
  } else {
    ASSERT_TRUE(v.has_value()) << "error: " << v.error().display();
    EXPECT_EQ(value_to_pr_string(rt->vm, *v), c.expected);
  }
  // Nothing of the evaluation stays on the machine's stacks.
  EXPECT_TRUE(rt->vm.stack.empty());
  EXPECT_TRUE(rt->vm.frames.empty());
  EXPECT_TRUE(rt->vm.handlers.empty());
  EXPECT_TRUE(rt->vm.run_bases().empty());
  // Every reference reachable from the machine's roots resolves.
  EXPECT_TRUE(rt->vm.heap.check(rt->vm.collect_roots()).empty()) << "dangling references after the case";
}

// "<file>__<title>", with every character other than a letter or digit
// made '_'.
std::string case_name(const ::testing::TestParamInfo<LangCase>& info) {
  const std::string& file = info.param.file;
  return sanitized(file.substr(0, file.rfind(".qv")) + "__" + info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Files, Lang, ::testing::ValuesIn(load_cases()), case_name);

}  // namespace
}  // namespace qv
