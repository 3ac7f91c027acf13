# The tree-sitter C runtime, built from its official sources into a static,
# position-independent library with hidden symbols: `velm_tree_sitter`.
#
# The sources come from the `tree-sitter` crate on the Rust crate registry,
# which carries the whole C runtime. `cargo fetch` puts the pinned version in
# cargo's registry folder and `cargo metadata` says where. Pass
# -DVELM_TREE_SITTER_SOURCE_DIR=<dir holding src/lib.c and include/> to build
# from a copy of your own instead.
include_guard(GLOBAL)

set(VELM_TREE_SITTER_VERSION "0.25.10")
set(VELM_TREE_SITTER_SOURCE_DIR "" CACHE PATH
  "tree-sitter runtime sources (src/lib.c, include/); empty: fetch the pinned crate with cargo")

function(_velm_fetch_tree_sitter out_dir)
  find_program(VELM_CARGO cargo HINTS "$ENV{CARGO_HOME}/bin" "$ENV{HOME}/.cargo/bin")
  if(NOT VELM_CARGO)
    message(FATAL_ERROR "tree-sitter runtime: cargo not found; it fetches the pinned tree-sitter ${VELM_TREE_SITTER_VERSION} sources (install Rust's cargo, or pass -DVELM_TREE_SITTER_SOURCE_DIR)")
  endif()
  # A manifest of our own in the build tree: cargo needs a package to resolve
  # the pinned crate, and nothing of it is ever compiled.
  set(manifest_dir "${CMAKE_BINARY_DIR}/tree-sitter-fetch")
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
  foreach(i RANGE ${last})
    string(JSON name GET "${metadata}" packages ${i} name)
    string(JSON version GET "${metadata}" packages ${i} version)
    if(name STREQUAL "tree-sitter" AND version STREQUAL VELM_TREE_SITTER_VERSION)
      string(JSON manifest GET "${metadata}" packages ${i} manifest_path)
      get_filename_component(dir "${manifest}" DIRECTORY)
      set(${out_dir} "${dir}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "tree-sitter runtime: cargo metadata does not list tree-sitter ${VELM_TREE_SITTER_VERSION}")
endfunction()

if(VELM_TREE_SITTER_SOURCE_DIR)
  set(_velm_ts_dir "${VELM_TREE_SITTER_SOURCE_DIR}")
else()
  _velm_fetch_tree_sitter(_velm_ts_dir)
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
