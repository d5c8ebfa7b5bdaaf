# Read by CPack when it makes a package.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_TEMVARO_STATIC)
  message(FATAL_ERROR "This build links the program statically, which a Debian package must "
    "not; packaging/build-deb builds the package as Debian expects it.")
endif()
