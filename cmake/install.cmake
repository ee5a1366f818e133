# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix DIR]   the program, man page, completion,
#                                            example configuration, sample letter
#   cd <build> && cpack -G DEB               staffsync_<version>_<arch>.deb, which
#                                            adds /etc/staffsync/config.yaml and
#                                            the systemd units (component "deb")
#
# The man page and the example configuration show the defaults this build was
# configured with (STAFFSYNC_DEFAULT_HOST/FROM/SMTP_HOST).

include(GNUInstallDirs)

set(STAFFSYNC_PACKAGE_MAINTAINER "staffsync maintainers <staffsync@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(_staffsync_generated ${CMAKE_BINARY_DIR}/generated/install)

# Put this build's defaults and version into a shipped text file. The sources
# hold the stock defaults, so they stay valid files on their own.
function(staffsync_configure_text source destination)
  file(READ ${source} _text)
  string(REPLACE "https://jira.example.com" "${STAFFSYNC_DEFAULT_HOST}" _text "${_text}")
  string(REPLACE "noreply@example.com" "${STAFFSYNC_DEFAULT_FROM}" _text "${_text}")
  string(REPLACE "mail.example.com" "${STAFFSYNC_DEFAULT_SMTP_HOST}" _text "${_text}")
  string(REGEX REPLACE "\"staffsync [0-9]+\\.[0-9]+\\.[0-9]+\"" "\"staffsync ${PROJECT_VERSION}\""
         _text "${_text}")
  # Written through a copy so that an unchanged text keeps its time stamp.
  file(WRITE ${destination}.tmp "${_text}")
  configure_file(${destination}.tmp ${destination} COPYONLY)
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/docs/staffsync.1 ${CMAKE_SOURCE_DIR}/packaging/config.example.yaml)

staffsync_configure_text(${CMAKE_SOURCE_DIR}/docs/staffsync.1 ${_staffsync_generated}/staffsync.1)
staffsync_configure_text(${CMAKE_SOURCE_DIR}/packaging/config.example.yaml
                         ${_staffsync_generated}/config.example.yaml)

# Debian ships man pages compressed.
find_program(STAFFSYNC_GZIP gzip)
if(STAFFSYNC_GZIP)
  set(_man_page ${_staffsync_generated}/man/staffsync.1.gz)
  add_custom_command(
    OUTPUT ${_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_staffsync_generated}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${_staffsync_generated}/staffsync.1 ${_staffsync_generated}/man/staffsync.1
    COMMAND ${STAFFSYNC_GZIP} -9nf ${_staffsync_generated}/man/staffsync.1
    DEPENDS ${_staffsync_generated}/staffsync.1
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(staffsync_man_page ALL DEPENDS ${_man_page})
else()
  set(_man_page ${_staffsync_generated}/staffsync.1)
endif()

# --- everywhere ---------------------------------------------------------------
install(FILES ${_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/staffsync.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME staffsync)
install(FILES ${_staffsync_generated}/config.example.yaml
              ${CMAKE_SOURCE_DIR}/packaging/staffsync.cron
              ${CMAKE_SOURCE_DIR}/packaging/staffsync-failure-mail@.service
              ${CMAKE_SOURCE_DIR}/docs/staff-file.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/staffsync)
# The sample welcome letter and its pictures (not the tools that made them).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/email/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/staffsync/email
        OPTIONAL
        FILES_MATCHING PATTERN "*.htm" PATTERN "*.html" PATTERN "*.png")

# --- Debian package only: system paths outside the prefix ----------------------
install(FILES ${_staffsync_generated}/config.example.yaml
        DESTINATION /etc/staffsync
        RENAME config.yaml
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/staffsync.service
              ${CMAKE_SOURCE_DIR}/packaging/staffsync.timer
        DESTINATION /lib/systemd/system
        COMPONENT deb EXCLUDE_FROM_ALL)

# --- CPack -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME staffsync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${STAFFSYNC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep Jira accounts in step with the HR staff list")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
# Everything of the default install plus the "deb" component, in one package.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};staffsync;ALL;/"
    "${CMAKE_BINARY_DIR};staffsync;deb;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME staffsync)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STAFFSYNC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "staffsync reads the staff list exported by the HR system once a day,\n"
    "creates Jira Data Center accounts for employees who start today, adds\n"
    "them to the groups of their office and to default groups, sends them a\n"
    "welcome mail, and deactivates the accounts of employees who have left.\n"
    "The package installs a systemd timer (disabled) for the daily run.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Shared libraries (libcurl4, libfyaml0, libfmt9, libssl3, ...) are found
# by dpkg-shlibdeps; adduser is used by the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
