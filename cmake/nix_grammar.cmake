# The Nix grammar as a shared object of its own, and what the Nix module links
# to find it at run time.
#
#   velm_nix_grammar_so      libtree-sitter-nix.so (exports only tree_sitter_nix),
#                            built into ${CMAKE_BINARY_DIR}/libs, installed into
#                            the package's libs/ directory.
#   velm_nix_runtime         the tree-sitter runtime (cmake/tree_sitter_runtime.cmake)
#                            and the dynamic loader.
#   velm_nix_grammar         velm_nix_runtime plus the build-time paths the grammar
#                            loader starts from, with the grammar's absolute path in
#                            the build tree: for programs run where they are built.
#   velm_nix_grammar_module  the same, with the grammar recorded relative to the
#                            module's directory: for an extension module built into
#                            ${CMAKE_BINARY_DIR} and installed beside libs/, so that
#                            the build tree and every installed copy find their own
#                            grammar.

get_filename_component(VELM_ROOT_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VELM_NIX_GRAMMAR_DIR libs)

add_library(velm_nix_grammar_so SHARED ${VELM_ROOT_DIR}/grammar/src/parser.c)
target_include_directories(velm_nix_grammar_so PRIVATE ${VELM_ROOT_DIR}/grammar/src)
set_target_properties(velm_nix_grammar_so PROPERTIES
  OUTPUT_NAME tree-sitter-nix
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${VELM_NIX_GRAMMAR_DIR}
  C_VISIBILITY_PRESET hidden)
install(TARGETS velm_nix_grammar_so LIBRARY DESTINATION ${VELM_NIX_GRAMMAR_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/tree_sitter_runtime.cmake)
add_library(velm_nix_runtime INTERFACE)
target_link_libraries(velm_nix_runtime INTERFACE velm_tree_sitter velm ${CMAKE_DL_LIBS})

add_library(velm_nix_loader_headers INTERFACE)
target_link_libraries(velm_nix_loader_headers INTERFACE velm_nix_runtime)
target_compile_definitions(velm_nix_loader_headers INTERFACE
  VELM_NIX_READER_HEADER_PATH="${VELM_ROOT_DIR}/include/velm/nix/reader.hpp"
  VELM_LOADER_HEADER_PATH="${VELM_ROOT_DIR}/include/velm/_intern/dlopen_parser.hpp")
add_dependencies(velm_nix_loader_headers velm_nix_grammar_so)

add_library(velm_nix_grammar INTERFACE)
target_link_libraries(velm_nix_grammar INTERFACE velm_nix_loader_headers)
target_compile_definitions(velm_nix_grammar INTERFACE VELM_NIX_GRAMMAR_PATH="$<TARGET_FILE:velm_nix_grammar_so>")

add_library(velm_nix_grammar_module INTERFACE)
target_link_libraries(velm_nix_grammar_module INTERFACE velm_nix_loader_headers)
target_compile_definitions(velm_nix_grammar_module INTERFACE
  VELM_NIX_GRAMMAR_PATH="${VELM_NIX_GRAMMAR_DIR}/$<TARGET_FILE_NAME:velm_nix_grammar_so>")

# The grammar loader's tests (called from tests/cpp). Besides the test program,
# `source` is built twice more: as a stand-in grammar that exports
# tree_sitter_nix but is not ours, and as a stand-in extension module that
# records its grammar beside itself as nix_ext does, and header paths that are
# gone, as after an isolated `pip install`. The test program records the real
# grammar but no header paths that could exist.
function(velm_add_grammar_loader_test name source)
  # Deep enough that the six-level upward search stays inside it.
  set(gone "${CMAKE_CURRENT_BINARY_DIR}/${name}_gone/a/b/c")

  add_library(${name}_fake_grammar MODULE ${source})
  target_link_libraries(${name}_fake_grammar PRIVATE codec_tarn_warnings)
  target_compile_definitions(${name}_fake_grammar PRIVATE VELM_TEST_FAKE_GRAMMAR)
  target_include_directories(${name}_fake_grammar PRIVATE ${VELM_ROOT_DIR}/grammar/src)
  set_target_properties(${name}_fake_grammar PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${name}_module MODULE ${source})
  target_link_libraries(${name}_module PRIVATE velm_nix_runtime codec_tarn_warnings)
  target_compile_definitions(${name}_module PRIVATE
    VELM_TEST_EXTENSION_MODULE
    VELM_NIX_GRAMMAR_PATH="${VELM_NIX_GRAMMAR_DIR}/$<TARGET_FILE_NAME:velm_nix_grammar_so>"
    VELM_NIX_READER_HEADER_PATH="${gone}/include/velm/nix/reader.hpp"
    VELM_LOADER_HEADER_PATH="${gone}/include/velm/_intern/dlopen_parser.hpp")
  set_target_properties(${name}_module PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  codec_tarn_add_gtest(${name} ${source} velm_nix_runtime)
  target_compile_definitions(${name} PRIVATE
    VELM_NIX_GRAMMAR_PATH="$<TARGET_FILE:velm_nix_grammar_so>"
    VELM_NIX_READER_HEADER_PATH="${gone}/include/velm/nix/reader.hpp"
    VELM_LOADER_HEADER_PATH="${gone}/include/velm/_intern/dlopen_parser.hpp"
    VELM_TEST_FAKE_GRAMMAR_PATH="$<TARGET_FILE:${name}_fake_grammar>"
    VELM_TEST_MODULE_PATH="$<TARGET_FILE:${name}_module>")
  add_dependencies(${name} velm_nix_grammar_so ${name}_fake_grammar ${name}_module)
endfunction()
