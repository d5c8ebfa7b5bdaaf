# Installation: the program and its manual page (`cmake --install`; the
# Debian package is built from debian/ with dpkg-buildpackage) and, in the
# Windows build, the ZIP for Windows users (target `zip`).
include(GNUInstallDirs)

# The manual page, its header naming this version.
configure_file(doc/temvaro.1.in ${PROJECT_BINARY_DIR}/temvaro.1 @ONLY)

if(WIN32)
  # The program's version resource; no time stamp in the program, so that
  # two builds of one source are the same bytes.
  enable_language(RC)
  configure_file(packaging/temvaro.rc.in ${PROJECT_BINARY_DIR}/temvaro.rc @ONLY)
  target_sources(temvaro PRIVATE ${PROJECT_BINARY_DIR}/temvaro.rc)
  target_link_options(temvaro PRIVATE -Wl,--no-insert-timestamp)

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

  # Every entry of the ZIP dated from the release (SOURCE_DATE_EPOCH, else the
  # newest changelog entry), in a fixed order, so that it too is reproducible.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(zip_name temvaro-${PROJECT_VERSION}-windows-x86_64)
  add_custom_target(zip
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/zip.py
      ${PROJECT_BINARY_DIR}/${zip_name}.zip "${TEMVARO_RELEASE_TIME}" ${zip_name}
      $<TARGET_FILE:temvaro> ${PROJECT_BINARY_DIR}/README.TXT ${PROJECT_BINARY_DIR}/LICENSE.TXT
    DEPENDS temvaro ${PROJECT_BINARY_DIR}/README.TXT VERBATIM)
else()
  install(TARGETS temvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/temvaro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
