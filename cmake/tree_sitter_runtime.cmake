# The tree-sitter C runtime, built from its official sources into a static,
# position-independent library with hidden symbols: `velm_tree_sitter`.
#
# The sources come from the `tree-sitter` crate on the Rust crate registry,
# which carries the whole C runtime. Where they come from, first found:
#   -DVELM_TREE_SITTER_SOURCE_DIR=<dir holding src/lib.c and include/>: a copy of your own;
#   third_party/tree-sitter/ of the pinned version: the copy an sdist carries;
#   otherwise `cargo fetch` puts the pinned crate in cargo's registry folder
#   and `cargo metadata` says where.
#
# Run as a script, it makes that copy for an sdist (cargo needed):
#   cmake -P cmake/tree_sitter_runtime.cmake
# copies the crate's src/ and include/, the project's license and a VERSION
# file into third_party/tree-sitter/.
include_guard(GLOBAL)

set(VELM_TREE_SITTER_VERSION "0.25.10")
get_filename_component(_velm_ts_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_velm_ts_vendored "${_velm_ts_root}/third_party/tree-sitter")
set(VELM_TREE_SITTER_SOURCE_DIR "" CACHE PATH
  "tree-sitter runtime sources (src/lib.c, include/); empty: third_party/tree-sitter, else the pinned crate fetched with cargo")

# Sets out_dir to the fetched crate's folder and license_file to the project's
# license: the crate's own, or else the one the project's other crates carry
# (the runtime crate ships none of its own).
function(_velm_fetch_tree_sitter work_dir out_dir license_file)
  find_program(VELM_CARGO cargo HINTS "$ENV{CARGO_HOME}/bin" "$ENV{HOME}/.cargo/bin")
  if(NOT VELM_CARGO)
    message(FATAL_ERROR "tree-sitter runtime: cargo not found; it fetches the pinned tree-sitter ${VELM_TREE_SITTER_VERSION} sources (install Rust's cargo, or pass -DVELM_TREE_SITTER_SOURCE_DIR)")
  endif()
  # A manifest of our own in the build tree: cargo needs a package to resolve
  # the pinned crate, and nothing of it is ever compiled.
  set(manifest_dir "${work_dir}")
  file(MAKE_DIRECTORY "${manifest_dir}/src")
  file(WRITE "${manifest_dir}/src/lib.rs" "")
  file(WRITE "${manifest_dir}/Cargo.toml"
    "[package]\nname = \"velm-tree-sitter-fetch\"\nversion = \"0.0.0\"\nedition = \"2021\"\n\n"
    "[dependencies]\ntree-sitter = { version = \"=${VELM_TREE_SITTER_VERSION}\", default-features = false }\n")
  # Offline first, so a warm registry needs no network.
  execute_process(
    COMMAND "${VELM_CARGO}" metadata --format-version 1 --offline --manifest-path "${manifest_dir}/Cargo.toml"
    OUTPUT_VARIABLE metadata RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    execute_process(
      COMMAND "${VELM_CARGO}" fetch --manifest-path "${manifest_dir}/Cargo.toml"
      RESULT_VARIABLE rc ERROR_VARIABLE fetch_error)
    if(NOT rc EQUAL 0)
      string(STRIP "${fetch_error}" fetch_error)
      message(FATAL_ERROR "tree-sitter runtime: cargo fetch of tree-sitter ${VELM_TREE_SITTER_VERSION} failed: ${fetch_error}")
    endif()
    execute_process(
      COMMAND "${VELM_CARGO}" metadata --format-version 1 --offline --manifest-path "${manifest_dir}/Cargo.toml"
      OUTPUT_VARIABLE metadata RESULT_VARIABLE rc ERROR_VARIABLE metadata_error)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "tree-sitter runtime: cargo metadata failed: ${metadata_error}")
    endif()
  endif()
  string(JSON count LENGTH "${metadata}" packages)
  math(EXPR last "${count} - 1")
  set(dir "")
  foreach(i RANGE ${last})
    string(JSON name GET "${metadata}" packages ${i} name)
    string(JSON version GET "${metadata}" packages ${i} version)
    if(name STREQUAL "tree-sitter" AND version STREQUAL VELM_TREE_SITTER_VERSION)
      string(JSON manifest GET "${metadata}" packages ${i} manifest_path)
      string(JSON repository GET "${metadata}" packages ${i} repository)
      get_filename_component(dir "${manifest}" DIRECTORY)
    endif()
  endforeach()
  if(NOT dir)
    message(FATAL_ERROR "tree-sitter runtime: cargo metadata does not list tree-sitter ${VELM_TREE_SITTER_VERSION}")
  endif()
  set(license "")
  if(EXISTS "${dir}/LICENSE")
    set(license "${dir}/LICENSE")
  else()
    foreach(i RANGE ${last})
      string(JSON other_repository ERROR_VARIABLE none GET "${metadata}" packages ${i} repository)
      string(JSON manifest GET "${metadata}" packages ${i} manifest_path)
      get_filename_component(other_dir "${manifest}" DIRECTORY)
      if(other_repository STREQUAL repository AND EXISTS "${other_dir}/LICENSE")
        set(license "${other_dir}/LICENSE")
        break()
      endif()
    endforeach()
  endif()
  set(${out_dir} "${dir}" PARENT_SCOPE)
  set(${license_file} "${license}" PARENT_SCOPE)
endfunction()

# Script mode: the copy an sdist carries.
if(CMAKE_SCRIPT_MODE_FILE)
  set(work "${_velm_ts_root}/build/tree-sitter-fetch")
  _velm_fetch_tree_sitter("${work}" crate license)
  if(NOT license)
    message(FATAL_ERROR "tree-sitter runtime: no license file found for tree-sitter ${VELM_TREE_SITTER_VERSION}")
  endif()
  file(REMOVE_RECURSE "${_velm_ts_vendored}")
  file(COPY "${crate}/src" "${crate}/include" DESTINATION "${_velm_ts_vendored}")
  file(COPY_FILE "${license}" "${_velm_ts_vendored}/LICENSE")
  file(WRITE "${_velm_ts_vendored}/VERSION" "${VELM_TREE_SITTER_VERSION}\n")
  message(STATUS "tree-sitter runtime ${VELM_TREE_SITTER_VERSION}: copied to ${_velm_ts_vendored}")
  return()
endif()

if(EXISTS "${_velm_ts_vendored}/VERSION")
  file(STRINGS "${_velm_ts_vendored}/VERSION" _velm_ts_vendored_version LIMIT_COUNT 1)
else()
  set(_velm_ts_vendored_version "")
endif()
if(VELM_TREE_SITTER_SOURCE_DIR)
  set(_velm_ts_dir "${VELM_TREE_SITTER_SOURCE_DIR}")
elseif(_velm_ts_vendored_version STREQUAL VELM_TREE_SITTER_VERSION)
  set(_velm_ts_dir "${_velm_ts_vendored}")
else()
  _velm_fetch_tree_sitter("${CMAKE_BINARY_DIR}/tree-sitter-fetch" _velm_ts_dir _velm_ts_license)
endif()
message(STATUS "tree-sitter runtime ${VELM_TREE_SITTER_VERSION}: ${_velm_ts_dir}")

# No existence check around the source: a missing file fails the build loudly.
add_library(velm_tree_sitter STATIC "${_velm_ts_dir}/src/lib.c")
target_include_directories(velm_tree_sitter PRIVATE "${_velm_ts_dir}/src")
target_include_directories(velm_tree_sitter SYSTEM PUBLIC "${_velm_ts_dir}/include")
target_compile_definitions(velm_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
set_target_properties(velm_tree_sitter PROPERTIES
  C_STANDARD 11
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden)
