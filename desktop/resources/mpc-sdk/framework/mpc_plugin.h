// The MPC plugin SDK: what a plugin built from GitHub includes. C++17 and
// header-only, since a build compiles only the project's src/*.cpp files.
// A plugin defines a factory and names it once with MPC_PLUGIN_ENTRY.
#ifndef MPC_PLUGIN_H
#define MPC_PLUGIN_H

#include <cstdint>

namespace mpc_sdk {

struct Effect;

// The host's callback, as the MPC calls it.
using HostCallback = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                       void* pointer, float option);
using Dispatcher = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                     void* pointer, float option);
using ProcessBlock = void (*)(Effect* effect, float** inputs, float** outputs, std::int32_t frames);
using SetParameter = void (*)(Effect* effect, std::int32_t index, float value);
using GetParameter = float (*)(Effect* effect, std::int32_t index);

// The plugin record the MPC reads, in the order and sizes it expects.
struct Effect {
  std::int32_t magic = 0x56737450;  // 'VstP'
  Dispatcher dispatcher = nullptr;
  ProcessBlock process_unused = nullptr;
  SetParameter set_parameter = nullptr;
  GetParameter get_parameter = nullptr;
  std::int32_t programs = 0;
  std::int32_t parameters = 0;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::int32_t flags = 0;
  std::intptr_t reserved1 = 0;
  std::intptr_t reserved2 = 0;
  std::int32_t initial_delay = 0;
  std::int32_t real_qualities = 0;
  std::int32_t off_qualities = 0;
  float io_ratio = 1.0f;
  void* object = nullptr;
  void* user = nullptr;
  std::int32_t unique_id = 0;
  std::int32_t version = 0;
  ProcessBlock process_replacing = nullptr;
  void* process_double_replacing = nullptr;
  char future[56] = {};
};

}  // namespace mpc_sdk

// Defines the one symbol the MPC looks up; everything else stays hidden.
#define MPC_PLUGIN_ENTRY(factory)                                                                        \
  extern "C" __attribute__((visibility("default"))) ::mpc_sdk::Effect* VSTPluginMain(                   \
      ::mpc_sdk::HostCallback host) {                                                                   \
    return factory(host);                                                                               \
  }

#endif
