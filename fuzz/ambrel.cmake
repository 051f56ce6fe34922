set(ambrel_dir ${PROJECT_SOURCE_DIR}/plugins/reverb)
velmora_fuzzer(ambrel_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ambrel_fuzz.cpp ${VELMORA_FRAMEWORK_SOURCES}
          ${ambrel_dir}/ambrel.cpp ${ambrel_dir}/ambrel_params.cpp ${ambrel_dir}/ambrel_mapping.cpp
          ${ambrel_dir}/ambrel_pool.cpp ${ambrel_dir}/ambrel_network.cpp
  DEPENDS ${ambrel_dir}/ambrel.h)
