// Language tests: the files in tests/lang/*.qv hold cases, each evaluated in
// a fresh runtime. A case starts with a line ";;; <name>" and ends at the
// next case; its source text is everything in between. Its expectation is
// the last line of the case of one of these forms:
//   ;; => <readable form of the value of the last form>
//   ;; error: <display text of the evaluation error>
// A file whose name begins with "bare_" runs its cases without the stdlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
};

std::string lang_dir() {
  const char* env = std::getenv("QV_LANG_DIR");
  return env ? env : QV_LANG_DIR;
}

void finish_case(std::vector<LangCase>& out, LangCase& c) {
  if (!c.name.empty()) out.push_back(c);
  c = LangCase{};
}

std::vector<LangCase> load_cases() {
  std::vector<LangCase> cases;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(lang_dir(), ec))
    if (e.path().extension() == ".qv") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    LangCase c;
    int n = 0;
    bool bare = path.filename().string().rfind("bare_", 0) == 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.rfind(";;; ", 0) == 0) {
        finish_case(cases, c);
        c.file = path.filename().string();
        c.name = line.substr(4);
        c.line = n;
        c.bare = bare;
        continue;
      }
      if (line.rfind(";; => ", 0) == 0) {
        c.expect_error = false;
        c.expected = line.substr(6);
      } else if (line.rfind(";; error: ", 0) == 0) {
        c.expect_error = true;
        c.expected = line.substr(10);
      }
      c.source += line + "\n";
    }
    finish_case(cases, c);
  }
  return cases;
}

void PrintTo(const LangCase& c, std::ostream* os) { *os << c.file << ":" << c.line << " " << c.name; }

class Lang : public ::testing::TestWithParam<LangCase> {};

TEST_P(Lang, Case) {
  const LangCase& c = GetParam();
  SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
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
}

std::string case_name(const ::testing::TestParamInfo<LangCase>& info) {
  std::string s = info.param.file.substr(0, info.param.file.size() - 3) + "_" + std::to_string(info.param.line);
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Files, Lang, ::testing::ValuesIn(load_cases()), case_name);

}  // namespace
}  // namespace qv
