# The compiler archives' published SHA-256 and size are product data the
# build is given, one pair per host: VELMORA_ZIG_<HOST>_SHA256 (64 hex
# digits) and VELMORA_ZIG_<HOST>_SIZE (bytes), <HOST> being X86_64_WINDOWS,
# AARCH64_WINDOWS, X86_64_MACOS, AARCH64_MACOS, X86_64_LINUX or
# AARCH64_LINUX. A pair left empty makes that host's program refuse to build
# from source.

set(VELMORA_ZIG_HOSTS X86_64_WINDOWS AARCH64_WINDOWS X86_64_MACOS AARCH64_MACOS X86_64_LINUX AARCH64_LINUX)

# Writes the table's source OUT from TEMPLATE and the variables above;
# malformed values stop the configuration.
function(velmora_zig_archives template out)
  foreach(host ${VELMORA_ZIG_HOSTS})
    set(sha "${VELMORA_ZIG_${host}_SHA256}")
    set(size "${VELMORA_ZIG_${host}_SIZE}")
    string(STRIP "${sha}" sha)
    string(STRIP "${size}" size)
    string(TOLOWER "${sha}" sha)
    if(sha STREQUAL "" AND size STREQUAL "")
      set(size 0)
    else()
      string(LENGTH "${sha}" sha_length)
      string(LENGTH "${size}" size_length)
      if(NOT sha_length EQUAL 64 OR NOT sha MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "VELMORA_ZIG_${host}_SHA256 must be the archive's SHA-256 as 64 hex digits, not '${sha}'")
      endif()
      if(size_length GREATER 19 OR NOT size MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "VELMORA_ZIG_${host}_SIZE must be the archive's size in bytes, not '${size}'")
      endif()
    endif()
    set(ZIG_${host}_SHA256 "${sha}")
    set(ZIG_${host}_SIZE "${size}")
  endforeach()
  configure_file(${template} ${out} @ONLY)
endfunction()
