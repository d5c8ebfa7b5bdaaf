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

  # The ZIP holds temvaro.exe, README.TXT (written for a Windows user, its
  # messages, addresses and statuses from the manual page) and the licence,
  # with DOS line ends; the MS-DOS build makes its own the same way.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(texts ${PROJECT_SOURCE_DIR}/packaging/texts.py)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/README.TXT
    COMMAND ${Python3_EXECUTABLE} ${texts} readme windows ${PROJECT_VERSION}
      ${PROJECT_BINARY_DIR}/README.TXT
    DEPENDS ${texts} ${PROJECT_SOURCE_DIR}/packaging/README.TXT.in
      ${PROJECT_SOURCE_DIR}/doc/temvaro.1.in VERBATIM)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/LICENSE.TXT
    COMMAND ${Python3_EXECUTABLE} ${texts} licence ${PROJECT_BINARY_DIR}/LICENSE.TXT
    DEPENDS ${texts} ${PROJECT_SOURCE_DIR}/LICENSE VERBATIM)

  # Every entry of the ZIP dated from the release (SOURCE_DATE_EPOCH, else the
  # newest changelog entry), in a fixed order, so that it too is reproducible.
  set(zip_name temvaro-${PROJECT_VERSION}-windows-x86_64)
  add_custom_target(zip
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/zip.py
      ${PROJECT_BINARY_DIR}/${zip_name}.zip "${TEMVARO_RELEASE_TIME}" ${zip_name}
      $<TARGET_FILE:temvaro> ${PROJECT_BINARY_DIR}/README.TXT ${PROJECT_BINARY_DIR}/LICENSE.TXT
    DEPENDS temvaro ${PROJECT_BINARY_DIR}/README.TXT ${PROJECT_BINARY_DIR}/LICENSE.TXT VERBATIM)
else()
  install(TARGETS temvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/temvaro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
