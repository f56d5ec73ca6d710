# Packs the MCP Bundle after CPack has made the archive: manifest.json and icon.png as the build
# wrote them, the README and the licence, and the bridge under server/, zipped into
# <CPACK_PACKAGE_DIRECTORY>/<CPACK_PACKAGE_FILE_NAME>.mcpb. The bridge is stripped, as in the
# archive. The zip keeps the files' modes, so the bridge stays executable when a host unpacks the
# bundle on Linux.
# Included by the pack_bundle.cmake that the build writes, which sets bundle_cmake_command,
# bundle_files_dir, bundle_server, bundle_strip, bundle_readme and bundle_license.

foreach(file ${bundle_files_dir}/manifest.json ${bundle_files_dir}/icon.png ${bundle_server}
        ${bundle_readme} ${bundle_license})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "The bundle needs ${file}: build the project before running cpack")
  endif()
endforeach()

set(staging ${CPACK_TOPLEVEL_DIRECTORY}/mcpb)
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${staging}/server)
file(COPY ${bundle_files_dir}/manifest.json ${bundle_files_dir}/icon.png ${bundle_readme}
     ${bundle_license} DESTINATION ${staging})
file(COPY ${bundle_server} DESTINATION ${staging}/server)
get_filename_component(server_name ${bundle_server} NAME)
if(NOT bundle_strip)
  message(FATAL_ERROR "No strip program was found for the bundle's bridge")
endif()
execute_process(COMMAND ${bundle_strip} ${staging}/server/${server_name} RESULT_VARIABLE stripped)
if(NOT stripped EQUAL 0)
  message(FATAL_ERROR "Could not strip ${staging}/server/${server_name}")
endif()

set(bundle ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.mcpb)
file(REMOVE ${bundle})
execute_process(
  COMMAND ${bundle_cmake_command} -E tar cf ${bundle} --format=zip manifest.json icon.png
          README.md LICENSE server/${server_name}
  WORKING_DIRECTORY ${staging}
  RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "Could not pack ${bundle}")
endif()
message(STATUS "Bundle: ${bundle} generated.")
