# The Debian package of the install layout, built by ./scripts/package (cpack over the release tree):
# quillpost_<version>_amd64.deb with the program in /usr/bin and its resources in /usr/lib/quillpost, its
# binaries stripped, and as dependencies the packages of the shared libraries its binaries use (dpkg-shlibdeps)
# and those of scripts/deps/run.txt. Configuring writes CPackConfig.cmake only; nothing more is compiled.
set(QP_PACKAGE_MAINTAINER "Quillpost developers <quillpost@corvane.com>" CACHE STRING
    "The Maintainer field of the Debian package")

install(FILES ${PROJECT_SOURCE_DIR}/apps/desktop/resources/copyright DESTINATION share/doc/quillpost)

# scripts/deps/run.txt: a package a line, "#" comments, ": commands" after the name.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/deps/run.txt _qp_run_lines)
set(_qp_run_packages "")
foreach(_line ${_qp_run_lines})
  string(REGEX REPLACE "#.*$" "" _line "${_line}")
  string(REGEX REPLACE ":.*$" "" _line "${_line}")
  string(REGEX REPLACE "[?[:space:]]+$" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  if(_line)
    list(APPEND _qp_run_packages ${_line})
  endif()
endforeach()
list(JOIN _qp_run_packages ", " _qp_run_depends)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/deps/run.txt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for mail, calendars, contacts and tasks")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillpost is a desktop client for mail, calendars, contacts, tasks and notes,
for several accounts at once. It speaks IMAP, POP3 and SMTP, JMAP, Exchange Web
Services, the Gmail and Google APIs, Microsoft Graph and CalDAV, and keeps
everything in one local store, so that mail already read stays readable
offline; every account is kept up to date in the background. Its local AI
(writing help and an assistant) runs on the computer.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# llama.cpp's libraries, which the model server loads from beside its addon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/usr/lib/quillpost/ai-runtime/linux-x64-cpu/model-server/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_qp_run_depends}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_THREADS 4)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
