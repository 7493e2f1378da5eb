# Shared build settings and the helpers every module uses.

set(PARLANDIO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

if(PARLANDIO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Where generated test data and the shared real-world fixtures live.
get_filename_component(PARLANDIO_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" ABSOLUTE)
set(PARLANDIO_FIXTURES_DIR "${PARLANDIO_SHARED_DIR}/fixtures")

# parlandio_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module; DEPS are the modules it may call.
function(parlandio_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PARLANDIO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# parlandio_test(<name> LABEL unit|integration|e2e SOURCES ... DEPS ...)
# A GoogleTest executable whose cases CTest lists one by one under the label.
function(parlandio_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PARLANDIO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PARLANDIO_FIXTURES_DIR="${PARLANDIO_FIXTURES_DIR}"
    PARLANDIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PARLANDIO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
