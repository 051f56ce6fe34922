// One in-memory file through everything the guard does to it without a
// disk: the tokenizer, the identifier and directive scans, the include rules
// for its includes and probes, and the check of its conditions against its
// own definitions. It answers once, with a line inside the file, and every
// candidate stays inside the repository.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/github/guard/guard.h"
#include "fuzz/check.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::guard;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto max_line = static_cast<std::uint32_t>(std::count(bytes.begin(), bytes.end(), '\n') + 1);
  const auto fine = [&](const Refusal& r) { return !r.reason.empty() && r.line >= 1 && r.line <= max_line; };

  Names names;
  FileFacts facts;
  if (auto refusal = scan_file(std::move(bytes), names, facts)) {
    check(fine(*refusal));
    return 0;
  }
  const Components folder = {"src", "dsp"};
  const Components project = {"src"};
  auto paths = check_file_paths(facts, folder, project, [](const Components& candidate) {
    for (const std::string& part : candidate) {
      check(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
    }
  });
  if (paths) {
    check(fine(*paths));
    return 0;
  }
  MacroTable table;
  for (MacroDef& def : facts.defines) table.add(std::move(def));
  ConditionCheck conditions(table, names);
  for (const IfCondition& condition : facts.conditions) {
    if (auto refusal = conditions.check(condition)) {
      check(fine(*refusal));
      break;
    }
  }
  return 0;
}
