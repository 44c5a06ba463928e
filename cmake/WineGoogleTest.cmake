# Under Wine a test program takes a few seconds to start on a busy machine,
# longer than gtest_discover_tests' default of 5 s to list its tests. This
# wraps gtest_discover_tests (include after GoogleTest) to give every listing
# a longer default.
set(GLYPHMILL_WINE_DISCOVERY_TIMEOUT 120 CACHE STRING "Seconds a test program under Wine may take to list its tests")
function(gtest_discover_tests target)
  if("DISCOVERY_TIMEOUT" IN_LIST ARGN)
    _gtest_discover_tests(${target} ${ARGN})
  else()
    _gtest_discover_tests(${target} ${ARGN} DISCOVERY_TIMEOUT ${GLYPHMILL_WINE_DISCOVERY_TIMEOUT})
  endif()
endfunction()
