# What gets installed, and the packages made from it with CPack: a Debian
# package on Linux (cpack -G DEB), a zip on Windows (cpack -G ZIP). The
# version comes from project() alone: --version, the manual page, the .deb
# and the zip's name all read PROJECT_VERSION. scripts/package makes both.

set(CPACK_PACKAGE_NAME trawler)
set(CPACK_PACKAGE_VENDOR "the trawler authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receive a DVD dump from a console over an FTDI USB adapter")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Text files for Windows get Windows line endings; Notepad shows them whole.
function(trawler_crlf_file out)
    set(text "")
    foreach(in ${ARGN})
        file(READ ${in} part)
        string(APPEND text "${part}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
    endforeach()
    string(REPLACE "@PROJECT_VERSION@" "${PROJECT_VERSION}" text "${text}")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${out} "${text}")
endfunction()

if(WIN32)
    # trawler-VERSION-windows-x86_64.zip: one folder holding the exe, how to
    # use it on Windows, and the licence with the notices of what the exe
    # links in statically.
    set(win ${PROJECT_BINARY_DIR}/zip)
    trawler_crlf_file(${win}/README.txt ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
    file(WRITE ${win}/separator.txt "\n\n")
    trawler_crlf_file(${win}/LICENSE.txt ${PROJECT_SOURCE_DIR}/LICENSE ${win}/separator.txt
                      ${PROJECT_SOURCE_DIR}/packaging/windows/NOTICES.txt)
    install(TARGETS trawler RUNTIME DESTINATION .)
    install(FILES ${win}/README.txt ${win}/LICENSE.txt DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME trawler-${PROJECT_VERSION}-windows-x86_64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    include(CPack)
    return()
endif()

# The manual page carries the version in its header.
set(man ${PROJECT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/man/trawler.1.in ${man}/trawler.1 @ONLY)
# Installed compressed, as Debian has it; man reads both. gzip -n keeps the
# name and time out, so the same page gives the same bytes.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog)
foreach(name man/trawler.1 changelog)
    if(name STREQUAL "changelog")
        set(from ${PROJECT_SOURCE_DIR}/packaging/changelog)
    else()
        set(from ${PROJECT_BINARY_DIR}/${name})
    endif()
    execute_process(COMMAND gzip -9nc ${from} OUTPUT_FILE ${PROJECT_BINARY_DIR}/${name}.gz
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${from} failed: ${rc}")
    endif()
endforeach()

# udev reads rules from lib/udev/rules.d under /usr; under another prefix
# (/usr/local) the rule is copied to /etc/udev/rules.d by hand.
set(TRAWLER_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Where the udev rule goes, under the prefix")

install(FILES ${man}/trawler.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/udev/ DESTINATION ${TRAWLER_UDEV_RULES_DIR}
        FILES_MATCHING PATTERN "*.rules")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# trawler_VERSION_amd64.deb, for the Debian release it is built on; Depends
# is worked out from the binary by dpkg-shlibdeps (package dpkg-dev).
# udev reads a new rule at the adapter's next plug-in, so the package needs
# no maintainer scripts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(TRAWLER_MAINTAINER "the trawler authors <trawler-authors@example.org>"
    CACHE STRING "The .deb's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TRAWLER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary above is the first line; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A program on a game console, the remote unit, reads a DVD and sends it to
the PC through a USB serial adapter built on an FTDI chip. trawler finds
the adapter by its USB serial number, offers a one-key menu of the remote
unit's commands, and on Dump receives the disc frame by frame: it checks
each frame, appends it to the image file and only then acknowledges it.
After a dump it prints the image's CRC32, MD5 and SHA-1 and can check them
against DAT files of known discs.
.
The package holds the tool, its manual page and a udev rule that gives the
adapter to the dialout group and to the user at the desktop's seat, names
it /dev/trawler, keeps ModemManager away from it and sets its latency timer
to 1 ms.")
include(CPack)
