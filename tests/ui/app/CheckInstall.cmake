# cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P CheckInstall.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

set(program ${PREFIX}/bin/qovanta-uvo)
set(entry ${PREFIX}/share/applications/qovanta-uvo.desktop)
foreach(path ${program} ${entry} ${PREFIX}/share/icons/hicolor/scalable/apps/qovanta-uvo.svg
             ${PREFIX}/share/icons/hicolor/48x48/apps/qovanta-uvo.png
             ${PREFIX}/share/icons/hicolor/256x256/apps/qovanta-uvo.png)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND test -x ${program} RESULT_VARIABLE executable)
if(NOT executable EQUAL 0)
  message(FATAL_ERROR "not executable: ${program}")
endif()

# The installed program finds every library it needs without the build folder.
find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${LDD} ${program} OUTPUT_VARIABLE libraries ERROR_VARIABLE libraries)
  if(libraries MATCHES "not found")
    message(FATAL_ERROR "the installed program lacks libraries:\n${libraries}")
  endif()
endif()

# The entry names the installed program and icon, in English and in Japanese.
file(READ ${entry} content)
foreach(wanted "Type=Application" "Name=Qovanta Uvo" "Name[ja]=" "GenericName=" "GenericName[ja]=" "Comment="
               "Comment[ja]=" "Exec=qovanta-uvo\n" "Icon=qovanta-uvo\n" "Terminal=false" "Categories=AudioVideo;")
  string(FIND "${content}" "\n${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${entry} lacks ${wanted}")
  endif()
endforeach()

find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE valid OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT valid EQUAL 0 OR out MATCHES "error")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
  endif()
endif()
message(STATUS "installed under ${PREFIX}")
