# Shared build settings and the helpers every module uses.

set(PARLANDIO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Line tables are all a failing test's backtrace needs; full debug information took a third of a
# heavy file's compile time (a quarter of a test file's) and made its object 2.7 times larger.
option(PARLANDIO_LINE_TABLES "RelWithDebInfo with line tables only (-g1), as CI builds it" OFF)
if(PARLANDIO_LINE_TABLES)
  string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT}")
  string(REPLACE "-g" "-g1" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO_INIT}")
endif()

if(PARLANDIO_SANITIZE)
  # Line tables are all a sanitizer report needs, at a fraction of the size to link and load.
  # The product's code at -O1: the instrumented tests run far faster than at -O0, and the sanitizers
  # still see every access and operation the program keeps (a planted heap overflow, use after free,
  # signed overflow, bad shift and leak are all reported). The test code stays at -O0 (below).
  set(PARLANDIO_SANITIZE_OPTIMIZE -O1 CACHE STRING "Optimization of the product's code in the sanitizer build")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -g1 ${PARLANDIO_SANITIZE_OPTIMIZE})
  add_link_options(-fsanitize=address,undefined)
  # Under the sanitizers' instrumentation GCC 12 takes values inside the standard library's regex,
  # optional and variant for uninitialised where they are set; the -O2 build still checks our own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# Unity build: each target's sources are compiled a batch at a time, so the headers they share (the
# standard library, Qt, fmt, Google Test) are read and their templates instantiated once per batch
# instead of once per file. It halves the compile time; names a source keeps to itself (an anonymous
# namespace, static) must therefore be unique within its target.
option(PARLANDIO_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${PARLANDIO_UNITY})
if(PARLANDIO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A test fixture in one file's anonymous namespace, seen beside another file's, is no fault.
  list(APPEND PARLANDIO_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: all of a target's)")

# parlandio_unity_guard(<target>): GLib's headers name struct members after Qt's keyword macros
# (`signals`), so a source that includes them is compiled on its own, away from the Qt sources.
function(parlandio_unity_guard target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    if(path MATCHES "\\.cpp$" AND EXISTS ${path})
      file(STRINGS ${path} glib REGEX "^#include <(gio|glib|atspi)")
      if(glib)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Test code (test programs, their support libraries, the test-only tools and programs, the fuzz
# corpus replays) is compiled for a quick build: its own speed matters little to the tests' run
# time, which the product's code (-O2, or the sanitizer build's level) carries. GCC's -Og warns of
# many uninitialized values it cannot see through; the -O2 build of the product still checks those.
if(PARLANDIO_SANITIZE)
  set(PARLANDIO_TEST_OPTIMIZE_DEFAULT -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(PARLANDIO_TEST_OPTIMIZE_DEFAULT -Og $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
else()
  set(PARLANDIO_TEST_OPTIMIZE_DEFAULT)
endif()
set(PARLANDIO_TEST_OPTIMIZE "${PARLANDIO_TEST_OPTIMIZE_DEFAULT}" CACHE STRING "Optimization of the test code")

# parlandio_test_code(<target>...): the target is test code (see above).
function(parlandio_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${PARLANDIO_TEST_OPTIMIZE})
  endforeach()
endfunction()

if(PARLANDIO_FUZZ)
  # Every library a fuzz target reaches is instrumented, so the fuzzer follows its coverage and the
  # sanitizers see its faults. RapidJSON's stack offsets a null pointer on first use (harmless, and
  # not ours to change), so its headers are left out of the undefined-behaviour checks.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/ubsan-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

# Real files from public model repositories (tokenizers, chat templates, a tiny speech model).
set(PARLANDIO_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures")

# parlandio_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per module; DEPS are the modules it may call. The sanitizer build links shared
# libraries: statically, every instrumented test executable carried its own 150 MB copy.
function(parlandio_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(PARLANDIO_SANITIZE)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PARLANDIO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  parlandio_unity_guard(${name})
endfunction()

# Test executables labelled unit or integration, and the tools they run: what the sanitizer build
# compiles (target parlandio-checked-tests).
function(parlandio_checked_test target)
  set_property(GLOBAL APPEND PROPERTY PARLANDIO_CHECKED_TESTS ${target})
endfunction()

# parlandio_test(<name> LABEL unit|integration|e2e SOURCES ... DEPS ...)
# A GoogleTest executable whose cases CTest lists one by one under the label.
function(parlandio_test name)
  cmake_parse_arguments(ARG "ALONE" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PARLANDIO_WARNINGS})
  parlandio_test_code(${name})
  parlandio_unity_guard(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_SOURCE_DIR}/tools)
  target_compile_definitions(${name} PRIVATE
    PARLANDIO_FIXTURES_DIR="${PARLANDIO_FIXTURES_DIR}"
    PARLANDIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PARLANDIO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Whatever the test starts ends with it, also when it fails or is killed.
  if(TARGET TestProcessGuard)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:TestProcessGuard>)
  endif()
  if(NOT ARG_LABEL STREQUAL "e2e")
    parlandio_checked_test(${name})
  endif()
  # An end-to-end case runs a whole desktop (X server or compositor with XWayland, sound server,
  # the application transcribing, the windows it types into): counted as four processors, so that
  # a parallel run does not start more of them than the machine can carry. Their rows time what a
  # user sees (words said 0.3 s after a press, a main thread that answers), which holds beside a
  # few busy processes, not beside four other desktops and the tests around them.
  set(processors 1)
  if(ARG_LABEL STREQUAL "e2e")
    set(processors 4)
  endif()
  # Listing the cases runs the executable; on a loaded machine a sanitizer build can take far
  # longer than the default five seconds just to start.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors} RUN_SERIAL ${ARG_ALONE})
endfunction()

# parlandio_module(<name> [DEPS ...] [PRIVATE_DEPS ...])
# The module's library from every .cpp below the calling folder. DEPS are the modules and
# libraries it may call; a module not yet in the tree is skipped.
function(parlandio_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps $<TARGET_NAME_IF_EXISTS:${dep}>)
  endforeach()
  parlandio_library(${name} SOURCES ${sources} DEPS ${deps} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
endfunction()

# parlandio_module_tests(<prefix> DEPS ...)
# The *Tests.cpp files below the calling folder become one test executable per label:
# <prefix>UnitTests, <prefix>IntegrationTests (files ending in IntegrationTests.cpp) and
# <prefix>E2ETests (E2ETests.cpp). Each case is still its own CTest test, run in its own process.
# One program per label instead of one per file: linking and listing 150 programs was a tenth of
# CI's processor time. The files of one program share one namespace of external names, so what a
# test file defines for itself belongs in an anonymous namespace, and a test suite name in one file.
# A file that sets up the whole process (a global test environment, its own main) stays a program
# of its own, <prefix><File>, so that its set-up does not run for the other files' cases.
# Other .cpp files in the folder are shared support linked into each of them.
function(parlandio_module_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests)
  set(support)
  foreach(file IN LISTS all)
    if(file MATCHES "Tests\\.cpp$")
      list(APPEND tests ${file})
    else()
      list(APPEND support ${file})
    endif()
  endforeach()
  if(support)
    add_library(${prefix}TestSupport STATIC ${support})
    target_include_directories(${prefix}TestSupport PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${prefix}TestSupport PRIVATE ${PARLANDIO_WARNINGS})
    parlandio_test_code(${prefix}TestSupport)
    parlandio_unity_guard(${prefix}TestSupport)
    target_compile_definitions(${prefix}TestSupport PUBLIC
      PARLANDIO_FIXTURES_DIR="${PARLANDIO_FIXTURES_DIR}"
      PARLANDIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      PARLANDIO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(${prefix}TestSupport PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    set(ARG_DEPS ${ARG_DEPS} ${prefix}TestSupport)
  endif()
  set(grouped_unit)
  set(grouped_integration)
  set(grouped_e2e)
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    if(stem MATCHES "E2ETests$")
      set(label e2e)
    elseif(stem MATCHES "IntegrationTests$")
      set(label integration)
    else()
      set(label unit)
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} whole_process REGEX "AddGlobalTestEnvironment|^int main\\(")
    if(whole_process)
      parlandio_test(${prefix}${stem} LABEL ${label} SOURCES ${file} DEPS ${ARG_DEPS})
    else()
      list(APPEND grouped_${label} ${file})
    endif()
  endforeach()
  foreach(label unit integration e2e)
    if(grouped_${label})
      string(REPLACE "unit" "Unit" name ${label})
      string(REPLACE "integration" "Integration" name ${name})
      string(REPLACE "e2e" "E2E" name ${name})
      parlandio_test(${prefix}${name}Tests LABEL ${label} SOURCES ${grouped_${label}} DEPS ${ARG_DEPS})
    endif()
  endforeach()
endfunction()

# parlandio_fuzzer(<name> SOURCES ... DEPS ... [CORPUS dir])
# A fuzz target defines LLVMFuzzerTestOneInput. With PARLANDIO_FUZZ (configure with clang) it
# becomes a libFuzzer executable; with the tests on, <name>Regression replays every file of
# CORPUS (the inputs that once crashed or hung) as a unit test.
# The leak suppressions go into every fuzz target itself, so a target started by hand stops only
# at leaks of our own code, not at once at a system library's (libvorbis keeps state on a corrupt
# stream, the first seed of the audio target).
if(PARLANDIO_FUZZ)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lsan.supp)
  file(READ ${PROJECT_SOURCE_DIR}/cmake/lsan.supp PARLANDIO_LSAN_SUPPRESSIONS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/LsanSuppressions.cpp
       CONTENT "extern \"C\" const char* __lsan_default_suppressions() {\n    return R\"supp(${PARLANDIO_LSAN_SUPPRESSIONS})supp\";\n}\n"
       @ONLY)
endif()

function(parlandio_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(PARLANDIO_FUZZ)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_BINARY_DIR}/LsanSuppressions.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
  if(PARLANDIO_TESTS AND ARG_CORPUS)
    add_executable(${name}Regression ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/FuzzReplay.cpp)
    target_link_libraries(${name}Regression PRIVATE ${ARG_DEPS})
    parlandio_test_code(${name}Regression)
    add_test(NAME ${name}Regression COMMAND ${name}Regression ${ARG_CORPUS})
    set_tests_properties(${name}Regression PROPERTIES LABELS unit TIMEOUT 300)
    parlandio_checked_test(${name}Regression)
  endif()
endfunction()
