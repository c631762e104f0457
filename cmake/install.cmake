# The installed layout and the Debian package.
#
#   cmake --install build --prefix P      (or: make install PREFIX=P DESTDIR=...)
#   make package                          (build/lunvik_<version>_amd64.deb, prefix /usr)
#
# A program looks for its settings files beside its own real file (its path
# from /proc/self/exe): rivetta's default one is that path with ".ini" for
# its extension, and a relative settings name of either program is resolved
# under that folder. So the programs are real files in P/lib/lunvik/, beside
# rivetta.ini and pressova.ini, and P/bin/ holds relative links to them: a
# program started through its link still finds its settings in
# P/lib/lunvik/.
#
# Included last by the top-level CMakeLists.txt, so that every program
# target is known here.

set(LUNVIK_PROGRAM_FOLDER lib/lunvik)

# The package version is the one rivetta prints in its banner.
file(STRINGS ${PROJECT_SOURCE_DIR}/rivetta/run.cpp version_line REGEX "kVersion = \"[0-9.]+\"")
if(NOT version_line MATCHES "kVersion = \"([0-9.]+)\"")
  message(FATAL_ERROR "rivetta/run.cpp: no kVersion = \"...\" line to take the package version from")
endif()
set(LUNVIK_VERSION ${CMAKE_MATCH_1})

set(lunvik_programs rivetta)
foreach(program pressova lunvik-atoms)
  if(TARGET ${program})
    list(APPEND lunvik_programs ${program})
  endif()
endforeach()

install(TARGETS ${lunvik_programs} RUNTIME DESTINATION ${LUNVIK_PROGRAM_FOLDER})
# What `make install` and `make package` build: the installed files only, not
# the tests.
add_custom_target(installed_files DEPENDS ${lunvik_programs})

# The links of bin/ are made here once, relative, and installed as links.
set(link_folder ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${link_folder})
foreach(program ${lunvik_programs})
  file(CREATE_LINK ../${LUNVIK_PROGRAM_FOLDER}/${program} ${link_folder}/${program} SYMBOLIC)
  install(FILES ${link_folder}/${program} DESTINATION bin)
endforeach()

# The default settings files, beside the programs that read them.
install(FILES ${PROJECT_SOURCE_DIR}/examples/default/rivetta.ini DESTINATION ${LUNVIK_PROGRAM_FOLDER})
if(TARGET pressova)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/default/pressova.ini DESTINATION ${LUNVIK_PROGRAM_FOLDER})
endif()

file(GLOB example_settings CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.ini)
install(FILES ${example_settings} DESTINATION share/lunvik/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/lunvik)

# The manual pages (installed gzipped, as Debian keeps them) and their tests.
add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# The installed tree, tried from a temporary DESTDIR: the programs through
# their links, a relative settings name found in lib/lunvik/, the pages.
add_test(NAME InstallTree
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/install_test.sh ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND})

# The Debian package: its dependencies come from the libraries the programs
# link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lunvik)
set(CPACK_PACKAGE_VERSION ${LUNVIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Lunvik")
set(CPACK_PACKAGE_CONTACT "Lunvik maintainers <maintainers@lunvik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "movie atom rewriter and export front end for handsets (MP4, 3GP, MOV)")
# The long description, in lines that dpkg shows as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Two console programs of the Lunvik movie-conversion family."
  "rivetta rewrites the atom tree of an MP4, 3GP, 3G2 or QuickTime movie as an"
  "INI settings file directs: atoms deleted and inserted, iTunes or text user"
  "data, profile atoms for handsets, new edit lists and random-access indexes,"
  "with every container size and file offset corrected."
  "pressova converts a movie through an export component (3GPP, 3GPP2, MPEG-4,"
  "QuickTime, WAVE) whose settings come from a text dialog or a settings file,"
  "and flattens movies."
  "Their messages are Shift_JIS lines with CR LF ends, as the programs that"
  "call them expect; LUNVIK_CODEPAGE=UTF-8 shows them in a UTF-8 terminal.")
if(TARGET lunvik-atoms)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    "\nlunvik-atoms prints the atom tree of a movie, or of two side by side.")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lunvik.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
