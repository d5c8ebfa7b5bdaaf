# Installation and packages: `cmake --install`, the Debian package
# (packaging/build-deb, which builds the program as Debian expects it) and, for
# the Windows program, a ZIP (`cpack -G ZIP` in the Windows build).
include(GNUInstallDirs)

# The Debian package's Maintainer field. Whoever publishes the package sets it
# to their own name and address: -DTEMVARO_MAINTAINER="Name <address>".
set(TEMVARO_MAINTAINER "TEMVARO maintainers <temvaro@users.noreply.example>"
  CACHE STRING "The Debian package's Maintainer field: the name and address of its publisher")

# The manual page, its header naming this version.
configure_file(doc/temvaro.1.in ${PROJECT_BINARY_DIR}/temvaro.1 @ONLY)

if(WIN32)
  # The program's version resource.
  enable_language(RC)
  configure_file(packaging/temvaro.rc.in ${PROJECT_BINARY_DIR}/temvaro.rc @ONLY)
  target_sources(temvaro PRIVATE ${PROJECT_BINARY_DIR}/temvaro.rc)

  # The ZIP holds temvaro.exe, README.TXT (the README, then what it says of
  # the Windows and MS-DOS programs) and the licence, with DOS line ends.
  set(to_text "README.TXT:README.md docs/ports.md" "LICENSE.TXT:LICENSE")
  foreach(pair ${to_text})
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 to)
    list(GET pair 1 from)
    string(REPLACE " " ";" from "${from}")
    set(text "")
    foreach(part ${from})
      file(READ ${PROJECT_SOURCE_DIR}/${part} piece)
      if(text)
        string(APPEND text "\n")
      endif()
      string(APPEND text "${piece}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${part})
    endforeach()
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/${to} "${text}")
  endforeach()
  install(TARGETS temvaro RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.TXT ${PROJECT_BINARY_DIR}/LICENSE.TXT DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME temvaro-${PROJECT_VERSION}-windows-x86_64)
else()
  install(TARGETS temvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The manual page and the changelog compressed as Debian has them (gzip -9n:
  # the same bytes on every build); the licence as Debian's copyright file.
  find_program(TEMVARO_GZIP gzip)
  # The changelog's entries are signed by the Maintainer.
  configure_file(packaging/changelog ${PROJECT_BINARY_DIR}/changelog @ONLY)
  if(TEMVARO_GZIP)
    foreach(file temvaro.1 changelog)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${file}.gz
        COMMAND ${TEMVARO_GZIP} -9n -c ${PROJECT_BINARY_DIR}/${file} > ${PROJECT_BINARY_DIR}/${file}.gz
        DEPENDS ${PROJECT_BINARY_DIR}/${file} VERBATIM)
    endforeach()
    add_custom_target(compressed_docs ALL
      DEPENDS ${PROJECT_BINARY_DIR}/temvaro.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/temvaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${PROJECT_BINARY_DIR}/temvaro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The latest changelog entry names this version.
  file(STRINGS packaging/changelog top LIMIT_COUNT 1)
  if(NOT top MATCHES "^temvaro \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/changelog does not begin with an entry for ${PROJECT_VERSION}")
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TEMVARO_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"temvaro reads the first line of a file, takes its sixth blank-separated
field as a number of minutes, converts it to whole seconds (times 60,
rounded half to even) and writes the file back as that one line, ended by
CR LF. A file that cannot be opened gives a short usage block and is left
alone; any failure is one report, the file left as it was.
.
It follows the rules of the MS-DOS program it comes from: only a carriage
return ends a line, file names follow the 8.3 rules and are upper-cased,
and reports go to standard output.")
  # A package of the static program is refused: packaging/build-deb builds
  # the program as Debian expects it (linked dynamically, hardened).
  set(CPACK_TEMVARO_STATIC ${TEMVARO_STATIC})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)
endif()

set(CPACK_PACKAGE_NAME temvaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TEMVARO authors")
set(CPACK_PACKAGE_CONTACT "${TEMVARO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite a file's sixth field from minutes to seconds")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
