# The Debian package (cpack -G DEB in a build configured with the prefix
# /usr; scripts/package.sh does both): everything `cmake --install` puts in
# place, its dependencies found by dpkg-shlibdeps, the files under /etc
# kept as the administrator left them (conffiles).
set(debian_dir ${PROJECT_SOURCE_DIR}/deploy/debian)
set(package_dir ${PROJECT_BINARY_DIR}/package)

# The changelog Debian asks of every package, dated by SOURCE_DATE_EPOCH
# where given so that a rebuild is the same.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(maintainer "Brenmark <tiklo@brenmark.example>")
file(WRITE ${package_dir}/changelog
  "tiklo (${PROJECT_VERSION}) bookworm; urgency=medium\n\n"
  "  * Tiklo ${PROJECT_VERSION}.\n\n"
  " -- ${maintainer}  ${changelog_date}\n")
add_custom_command(OUTPUT ${package_dir}/changelog.gz
  COMMAND ${GZIP} -9nkf ${package_dir}/changelog
  DEPENDS ${package_dir}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${package_dir}/changelog.gz)
install(FILES ${debian_dir}/copyright ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tiklo)

set(conffiles /etc/xdg/tiklo/classes/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3} /etc/tiklo/tiklo.conf)
if(TARGET tiklo_gstserver)
  list(APPEND conffiles /etc/tiklo/gstserver.conf
       /etc/tiklo/classes/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3})
endif()
list(JOIN conffiles "\n" conffile_lines)
file(WRITE ${package_dir}/conffiles "${conffile_lines}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tiklo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brenmark)
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "logs a machine's clocks beside the frame timing of its cameras")
set(CPACK_PACKAGE_DESCRIPTION "Tiklo logs, side by side, the clocks of the machine it runs on and the
frame timing of the cameras and other frame sources a device server
manages, so that when frames are late or lost one can tell which camera,
network, host or clock is at fault. A window (tiklo), a console program
(tiklo-cli, also as the systemd service tiklo), a run report (tiklo-report),
a simulated and a live-media (GStreamer, SNTP) device server, Prometheus
alert rules and a Grafana dashboard.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no library names them: the live-media server's
# sink, and the sources it is most often given.
if(TARGET tiklo_gstserver)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${package_dir}/conffiles ${debian_dir}/postinst ${debian_dir}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The install rules place /etc and the unit themselves from the prefix, so
# the package is staged with DESTDIR under the prefix the build was given.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
