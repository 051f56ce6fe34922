#include "desktop/shell/invoke_reader.h"

namespace velmora::shell {

std::expected<CallEnvelope, std::string> read_invoke(std::string_view body) {
  if (body.size() > kMaxCallBytes) return std::unexpected("the call is larger than 16 MiB");
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("the call is not a JSON object");
  CallEnvelope call;
  if (auto it = json.find("client"); it != json.end()) {
    if (!it->is_string()) return std::unexpected("the call's client is not a text");
    call.client = it->get<std::string>();
  }
  auto id = json.find("id");
  // Page script counts with doubles: ids stay below 2^53.
  if (id == json.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() >= (1ull << 53)) {
    return std::unexpected("the call has no id");
  }
  call.id = id->get<std::uint64_t>();
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty() ||
      cmd->get_ref<const std::string&>().size() > kMaxCommandName) {
    return std::unexpected("the call has no command name");
  }
  call.cmd = cmd->get<std::string>();
  auto args = json.find("args");
  auto bytes = json.find("bytes");
  if (bytes != json.end()) {
    if (args != json.end() || *bytes != true) return std::unexpected("the call's bytes marker is not valid");
    call.payload.bytes = true;
  } else if (args != json.end()) {
    call.payload.args = std::move(*args);
  }
  return call;
}

}  // namespace velmora::shell
