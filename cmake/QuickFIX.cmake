# QuickFIX, the general engine the simulator, the interop tests and the
# benchmarks use as a counterparty and a yardstick. Its 1.15 headers use
# dynamic exception specifications, gone since C++17, so code that includes
# them is built as gnu++14 through quickfix_target().
include_guard(GLOBAL)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QUICKFIX IMPORTED_TARGET GLOBAL quickfix)
endif()
if(TARGET PkgConfig::QUICKFIX)
  set(FIX_QUICKFIX_LIB PkgConfig::QUICKFIX CACHE INTERNAL "")
else()
  find_library(FIX_QUICKFIX_LIB quickfix REQUIRED)
endif()

# Builds `target` as gnu++14 with QuickFIX linked (PUBLIC or PRIVATE as given).
function(quickfix_target target scope)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-deprecated)
  target_link_libraries(${target} ${scope} ${FIX_QUICKFIX_LIB} Threads::Threads)
endfunction()
