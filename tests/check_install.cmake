# Installs the build into PREFIX and checks that what a user needs is there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(rules lib/udev/rules.d/60-trawler.rules)
foreach(path bin/trawler share/man/man1/trawler.1.gz ${rules}
             share/doc/trawler/copyright share/doc/trawler/changelog.gz)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/trawler --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version STREQUAL "trawler ${VERSION}\n")
  message(FATAL_ERROR "installed trawler --version gave ${rc}: ${version}")
endif()
# The manual page's header names the same version.
execute_process(COMMAND gzip -dc ${PREFIX}/share/man/man1/trawler.1.gz OUTPUT_VARIABLE page RESULT_VARIABLE rc)
string(REGEX MATCH "^\\.TH [^\n]*" header "${page}")
if(NOT rc EQUAL 0 OR NOT header MATCHES "\"trawler ${VERSION}\"")
  message(FATAL_ERROR "the installed manual page's header does not name trawler ${VERSION}: ${rc}: ${header}")
endif()
# The udev rule keeps ModemManager from probing the adapter it names.
file(STRINGS ${PREFIX}/${rules} rule REGEX "SUBSYSTEM==\"tty\"")
if(NOT rule MATCHES "ATTRS{serial}==\"DODORAR0\"" OR NOT rule MATCHES "ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
  message(FATAL_ERROR "the udev rule does not keep ModemManager away from the adapter: ${rule}")
endif()
