# Install rules, the Debian package (CPack) and the tests of the installed
# documentation.
#
#   cmake --install build/release --prefix /usr/local
#       bin/quarvel, share/man/man1/quarvel.1,
#       share/bash-completion/completions/quarvel, and the library:
#       LIBDIR/libquarvel.a, include/quarvel/quarvel.h and outcome.h,
#       LIBDIR/pkgconfig/quarvel.pc (LIBDIR: lib/<triplet> on a multiarch system, else lib)
#   (cd build/release && cpack -G DEB)
#       quarvel_<version>_<arch>.deb (the tool, installing into /usr, man
#       page and changelog gzipped) and quarvel-dev_<version>_<arch>.deb (the
#       library, its header and quarvel.pc)

include(GNUInstallDirs)
# On a multiarch system (Debian) the library goes where the system's own
# libraries of the architecture go, lib/<triplet>, for an install of any
# prefix: pkg-config finds it there, cross builds included.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(CMAKE_INSTALL_FULL_LIBDIR "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()

# Installed directories are world-readable whatever the umask of the machine
# that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The library for programs that embed the unpacker (component "library"):
# lib/libquarvel.a, include/quarvel/quarvel.h (with the outcome.h it
# includes) and lib/pkgconfig/quarvel.pc.
# The .pc file finds the prefix from its own place, so the installation can
# be moved. A sanitizer build's library needs the sanitizer's runtime in the
# program that links it.
install(TARGETS quarvel_core ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(FILES ${CMAKE_SOURCE_DIR}/include/quarvel/quarvel.h ${CMAKE_SOURCE_DIR}/include/quarvel/outcome.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel COMPONENT library)
file(RELATIVE_PATH QUARVEL_PC_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
     "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QUARVEL_PC_PREFIX "${QUARVEL_PC_PREFIX}")
set(QUARVEL_PC_LINK_FLAGS "")
set(QUARVEL_PC_CRYPTO "")
if(QUARVEL_STATIC_BINARY)
  set(QUARVEL_PC_CRYPTO " -l:libcrypto.a -Wl,--wrap=OPENSSL_cpuid_setup")
endif()
if(QUARVEL_SANITIZE)
  string(APPEND QUARVEL_PC_LINK_FLAGS " -fsanitize=address,undefined")
endif()
if(QUARVEL_TSAN)
  string(APPEND QUARVEL_PC_LINK_FLAGS " -fsanitize=thread")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/quarvel.pc.in ${CMAKE_BINARY_DIR}/quarvel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quarvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)
install(FILES ${CMAKE_SOURCE_DIR}/man/quarvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion from this directory, by the
# command's name, the first time the command is completed.
install(FILES ${CMAKE_SOURCE_DIR}/completion/quarvel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarvel)
# What a Debian package holds beside its files: the copyright (machine
# readable) in each package's documentation directory, the changelog (gzipped
# when the package is built), and the lintian override of the static binary.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarvel)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarvel-dev COMPONENT library)
if(QUARVEL_STATIC_BINARY)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quarvel.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quarvel)
endif()

# --- Debian package ---------------------------------------------------------

set(CPACK_PACKAGE_NAME "quarvel")
set(CPACK_PACKAGE_VENDOR "Quarvel developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line mail unpacker")
set(CPACK_PACKAGE_DESCRIPTION
    "Quarvel reads one MIME message, or an mbox of many, and writes every body part
and attachment into an output directory as a file of its own, decoded: base64,
quoted-printable, uuencoded sections, TNEF (winmail.dat) containers, RFC 2047
encoded names, AppleDouble pairs, MHT archives, nested messages and bounce
reports. It is made for mail filters, forensic analysis and archive processing:
it never writes outside its output directory.")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
# Two packages: the tool (the files of no named component) and, for
# developers, the library (component "library").
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified library)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME "quarvel")
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "quarvel-dev")
set(CPACK_DEBIAN_LIBRARY_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libdevel")
# Each description below follows the one summary line of both packages.
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "This package holds the library of quarvel, for programs that embed the
mail unpacker: the static library libquarvel.a, its header quarvel/quarvel.h
and quarvel.pc for pkg-config. It links libcrypto, from libssl-dev, for the
hashes of the manifest.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_PACKAGE_NAME "quarvel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quarvel developers <quarvel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The static binary (see QUARVEL_STATIC in CMakeLists.txt) has the C library,
# the C++ runtime and libcrypto linked in: the package depends on nothing.
# Otherwise the dependencies are computed from the binary when the tools for
# it are there (dpkg-shlibdeps from dpkg-dev, and file, which CPack uses to
# find the ELF files), else the libraries the binary links are named.
find_program(QUARVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUARVEL_FILE_PROGRAM file)
if(QUARVEL_STATIC_BINARY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
else()
  if(QUARVEL_DPKG_SHLIBDEPS AND QUARVEL_FILE_PROGRAM)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUARVEL_SANITIZE AND NOT QUARVEL_FUZZ)
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6") # the C++ runtime is linked in
    else()
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
    endif()
  endif()
  # libcrypto is loaded by the runs that write a manifest (--json), so no
  # computed dependency names it.
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
  endif()
endif()

# Debian wants man pages compressed: after CPack has installed into its
# staging directory, and before it builds the package, each page there is
# gzipped (by gzip -9n where it exists, so that the result does not depend on
# the time of the build; else by CMake itself). A plain `cmake --install`
# keeps the page as it is.
find_program(QUARVEL_GZIP gzip)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/cpack_gzip_man_pages.cmake @ONLY CONTENT [=[
# Run by CPack before it builds a package: gzips the staged man pages and
# changelogs.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "(/man/man[1-9]/[^/]+\\.[1-9]|/doc/[^/]+/changelog)$")
set(gzip "@QUARVEL_GZIP@")
foreach(page IN LISTS staged)
  if(gzip)
    execute_process(COMMAND "${gzip}" -9 -n -f "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Cannot gzip the man page ${page}")
    endif()
  else()
    file(ARCHIVE_CREATE OUTPUT "${page}.gz" PATHS "${page}" FORMAT raw COMPRESSION GZip)
    file(REMOVE "${page}")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/cpack_gzip_man_pages.cmake)

include(CPack)

# --- Documentation tests ----------------------------------------------------

if(QUARVEL_TESTS)
  enable_testing()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)

  # The man page renders without a warning and documents every option that
  # the program accepts. Exit status 77 (no groff on the machine) is a skip.
  add_test(NAME man_page
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/man/check_manpage.py
            --binary $<TARGET_FILE:quarvel>
            --page ${CMAKE_SOURCE_DIR}/man/quarvel.1
            --options-source ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
  set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77)

  # The bash completion offers every option the program accepts, and only
  # those, and completes file and directory values. Exit status 77 (no bash)
  # is a skip.
  add_test(NAME completion_options
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/cli/check_completion.py
            --binary $<TARGET_FILE:quarvel>
            --script ${CMAKE_SOURCE_DIR}/completion/quarvel.bash
            --options-source ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
  set_tests_properties(completion_options PROPERTIES SKIP_RETURN_CODE 77)

  # The parallel-unpack examples of the README and of the man page (on one
  # machine, and over many hosts) are, character for character, the commands
  # the end-to-end cases run.
  add_test(NAME doc_examples
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/man/check_examples.py
            --readme ${CMAKE_SOURCE_DIR}/README.md
            --page ${CMAKE_SOURCE_DIR}/man/quarvel.1
            --case ${CMAKE_SOURCE_DIR}/tests/cli/cases/scale/parallel-shards.case
            --case ${CMAKE_SOURCE_DIR}/tests/cli/cases/scale/parallel-hosts.case)
  set_tests_properties(doc_examples PROPERTIES SKIP_RETURN_CODE 77)
endif()
