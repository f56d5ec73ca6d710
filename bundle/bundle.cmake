# The MCP Bundle, which desktop hosts install with one click: a zip holding manifest.json at its
# root, the bridge under server/, the README, the licence and an icon. The build writes the
# manifest (from the tool catalogue) and the icon with tessor-bundle-files; `cpack` packs the
# bundle beside the archive, as <package file name>.mcpb. Included from the top-level
# CMakeLists before CPack.

if(WIN32)
  set(tessor_bundle_platform win32)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(tessor_bundle_platform linux)
else()
  return()  # no bundle for a system the bridge is not packaged for
endif()

if(CMAKE_CROSSCOMPILING)
  # The program runs during the build, so a cross build makes it for the build machine, in a
  # nested build of this project that compiles only the program and the bridge's library, without
  # optimisation: it runs once, and builds in half the time.
  include(ExternalProject)
  set(host_tools_dir ${CMAKE_BINARY_DIR}/host-tools)
  set(host_tools_arguments -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=Debug
                           -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTESSOR_TESTS=OFF)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND host_tools_arguments -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(tessor_host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${host_tools_dir}
    PREFIX ${host_tools_dir}/prefix
    CMAKE_ARGS ${host_tools_arguments}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tessor-bundle-files
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${host_tools_dir}/tessor-bundle-files
    INSTALL_COMMAND "")
  set(bundle_files_program ${host_tools_dir}/tessor-bundle-files)
  set(bundle_files_dependencies tessor_host_tools ${host_tools_dir}/tessor-bundle-files)
else()
  add_executable(tessor-bundle-files bundle/bundle_files.cpp)
  target_link_libraries(tessor-bundle-files PRIVATE tessor_bridge tessor_warnings)
  set(bundle_files_program tessor-bundle-files)
  set(bundle_files_dependencies tessor-bundle-files)
endif()

set(tessor_bundle_files_dir ${CMAKE_BINARY_DIR}/bundle)
add_custom_command(
  OUTPUT ${tessor_bundle_files_dir}/manifest.json ${tessor_bundle_files_dir}/icon.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tessor_bundle_files_dir}
  COMMAND ${bundle_files_program} ${tessor_bundle_files_dir} ${PROJECT_VERSION}
          ${tessor_bundle_platform} server/$<TARGET_FILE_NAME:tessor-mcp-bridge>
  DEPENDS ${bundle_files_dependencies}
  COMMENT "Writing the bundle's manifest and icon"
  VERBATIM)
add_custom_target(tessor_bundle_files ALL
  DEPENDS ${tessor_bundle_files_dir}/manifest.json ${tessor_bundle_files_dir}/icon.png)

# CPack runs this after the archive is made; it names the bundle as the archive is named.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pack_bundle.cmake CONTENT "\
set(bundle_cmake_command [[${CMAKE_COMMAND}]])
set(bundle_files_dir [[${tessor_bundle_files_dir}]])
set(bundle_server [[$<TARGET_FILE:tessor-mcp-bridge>]])
set(bundle_strip [[${CMAKE_STRIP}]])
set(bundle_readme [[${CMAKE_SOURCE_DIR}/README.md]])
set(bundle_license [[${CMAKE_SOURCE_DIR}/LICENSE]])
include([[${CMAKE_SOURCE_DIR}/bundle/pack_bundle.cmake]])
")
list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/pack_bundle.cmake)
