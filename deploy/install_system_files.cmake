# Run by `cmake --install` (deploy/CMakeLists.txt sets the TIKLO_ variables).
# Under the prefix /usr the settings go to /etc and the unit to
# /lib/systemd/system, as Debian has them; under another prefix both go
# below the prefix. DESTDIR is honoured.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc /etc)
  set(units /lib/systemd/system)
else()
  set(etc "${prefix}/etc")
  set(units "${prefix}/lib/systemd/system")
endif()
# file(INSTALL) adds DESTDIR itself; the files made here need it added.
set(root "$ENV{DESTDIR}")
set(servers "${prefix}/${TIKLO_LIBDIR}/tiklo")

# The COM stand-in's registry: a file named for the class whose first line
# is the server library's absolute path. System-wide the simulator, which
# each user may replace with tiklo-regsvr.
function(register file library)
  message(STATUS "Registering: ${root}${file}")
  file(WRITE "${root}${file}" "${servers}/${library}\n")
endfunction()
register("${etc}/xdg/tiklo/classes/${TIKLO_CLSID}" "${TIKLO_SIMSERVER}")

# The service: its settings and, being a user of its own whose settings are
# the system's ($XDG_CONFIG_HOME=/etc), its registration and sources.
set(TIKLO_CLI "${prefix}/${TIKLO_BINDIR}/tiklo-cli")
set(TIKLO_ETC "${etc}")
message(STATUS "Installing: ${root}${units}/tiklo.service")
configure_file("${TIKLO_DEPLOY_DIR}/systemd/tiklo.service.in" "${root}${units}/tiklo.service" @ONLY)
file(INSTALL "${TIKLO_DEPLOY_DIR}/systemd/tiklo.conf" DESTINATION "${etc}/tiklo")
if(TIKLO_SERVICE_SERVER)
  file(INSTALL "${TIKLO_DEPLOY_DIR}/systemd/gstserver.conf" DESTINATION "${etc}/tiklo")
  register("${etc}/tiklo/classes/${TIKLO_CLSID}" "${TIKLO_SERVICE_SERVER}")
endif()
