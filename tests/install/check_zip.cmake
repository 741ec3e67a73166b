# Fails unless `cpack` in the build tree BUILD makes the Windows zip with the programs, zuv.dll,
# its import library, the header, the README and the licence.
# Run as: cmake -DBUILD=... -DVERSION=... -P check_zip.cmake
set(output ${BUILD}/zip-check)
file(REMOVE_RECURSE ${output})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${output} WORKING_DIRECTORY ${BUILD}
                RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
set(zip ${output}/zuv-cli-${VERSION}-win64.zip)
if(failed OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${zip}:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
set(top zuv-cli-${VERSION}-win64)
foreach(entry bin/zuv-cli.exe bin/zuv.dll bin/zuv-emulator.exe bin/zuv-feed.exe bin/zuv-symbols.exe lib/libzuv.dll.a include/zuv.h
              share/doc/zuv-cli/README.md share/doc/zuv-cli/LICENSE)
  string(FIND "${listing}" "${top}/${entry}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${zip} lacks ${entry}:\n${listing}")
  endif()
endforeach()
file(REMOVE_RECURSE ${output})
message(STATUS "${zip} holds the programs, the library, the header and the documents")
