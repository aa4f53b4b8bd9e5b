# Helpers shared by every package's CMakeLists.txt.

# Sanitizers apply to everything, libraries and tests alike.
if(PV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PV_SANITIZE must be empty, 'address' or 'thread'")
endif()

# pv_package(DIR): adds DIR when it has a CMakeLists.txt and PV_PACKAGES selects it (by the
# folder's last name; "src" names the executable, "tests" and "bench" always follow the rest).
function(pv_package dir)
  get_filename_component(name "${dir}" NAME)
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    return()
  endif()
  if(PV_PACKAGES AND NOT name IN_LIST PV_PACKAGES AND NOT name STREQUAL "tests"
     AND NOT name STREQUAL "bench")
    return()
  endif()
  if(dir STREQUAL "src")
    add_subdirectory(${dir} app)
  else()
    add_subdirectory(${dir})
  endif()
endfunction()

# pv_selected(NAME OUT): OUT is true when package NAME is part of this build.
function(pv_selected name out)
  if(NOT PV_PACKAGES OR name IN_LIST PV_PACKAGES)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# pv_warnings(TARGET): our own code's warnings; errors only with PV_WERROR (our test runs).
function(pv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wnull-dereference
                                           -Wformat=2)
  if(PV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports false maybe-uninitialized warnings inside std::regex and std::function once
  # sanitizers instrument the code; the plain build keeps the warning.
  if(PV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# pv_library(NAME SOURCES ... DEPS ...): a static library parvelin_NAME with alias pv::NAME,
# including from src/ so that headers are included as "e2ecrypt/age.h".
function(pv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(parvelin_${name} STATIC ${A_SOURCES})
  add_library(pv::${name} ALIAS parvelin_${name})
  target_include_directories(parvelin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(parvelin_${name} PUBLIC ${A_DEPS})
  pv_warnings(parvelin_${name})
endfunction()

# pv_test(NAME LABEL label SOURCES ... DEPS ... [TIMEOUT s] [NOT_UNIT]): a GoogleTest
# executable registered with CTest under the label. Unit tests carry also the label "unit",
# which the sanitizer builds run; NOT_UNIT leaves it off (tests of whole processes).
function(pv_test name)
  cmake_parse_arguments(A "NOT_UNIT" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pv_warnings(${name})
  set(labels ${A_LABEL})
  if(NOT A_NOT_UNIT)
    list(APPEND labels unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()
