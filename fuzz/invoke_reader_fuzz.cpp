// Any bytes as a call body: the reader either refuses them with a text or
// yields a name and arguments, and every argument kind taken from every key
// gives a value or a failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/commands/args.h"
#include "desktop/shell/invoke_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto call = velmora::shell::read_invoke(body);
  if (!call) {
    if (call.error().empty()) std::abort();
    return 0;
  }
  if (call->cmd.empty() || call->cmd.size() > velmora::shell::kMaxCommandName) std::abort();
  velmora::commands::Args args(call->cmd, call->payload);
  auto each = [&](std::string_view key) {
    auto check = [](const auto& taken) {
      if (!taken && taken.error().empty()) std::abort();
    };
    check(args.text(key));
    check(args.optional_text(key));
    check(args.optional_bool(key));
    check(args.value(key));
    check(args.optional_value(key));
    check(args.number(key));
  };
  each("level");
  each("message");
  if (call->payload.args.is_object()) {
    for (const auto& [key, value] : call->payload.args.items()) {
      each(key);
      (void)velmora::commands::describe_json(value);
    }
  }
  return 0;
}
