# The Windows flavour's tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# The core's tests are those of Linux; the rest are Windows' own. Each entry
# starts in UTC: FileTimeToLocalFileTime follows the system's zone, which
# Wine takes from TZ at the start of the process.
set(tiklo_windows_tests "")
macro(tiklo_windows_test path)
  tiklo_test(${path} ${ARGN})
  get_filename_component(test_name ${path} NAME)
  list(APPEND tiklo_windows_tests ${test_name})
endmacro()

tiklo_windows_test(unit/test_output_file LIBS tiklo_platform)
tiklo_windows_test(windows/test_output_file_windows LIBS tiklo_logger)
tiklo_windows_test(unit/test_local_time LIBS tiklo_platform)
tiklo_windows_test(unit/test_process_stats LIBS tiklo_platform)
tiklo_windows_test(unit/test_device_contract LIBS tiklo_devices)
tiklo_windows_test(unit/test_stall_detector LIBS tiklo_devices)
tiklo_windows_test(unit/test_device_file LIBS tiklo_analysis)
tiklo_windows_test(unit/test_step_stats LIBS tiklo_analysis)
tiklo_windows_test(unit/test_step_capture LIBS tiklo_analysis)
tiklo_windows_test(unit/test_time_text LIBS tiklo_logger)
tiklo_windows_test(unit/test_clock_watch LIBS tiklo_logger)
tiklo_windows_test(unit/test_settings_tables LIBS tiklo_logger)
tiklo_windows_test(unit/test_logger_setup LIBS tiklo_logger)
tiklo_windows_test(unit/test_logger_tick LIBS tiklo_logger)
tiklo_windows_test(unit/test_logger_gold LIBS tiklo_logger)
# Wine reaches the Linux file system through drive Z:.
target_compile_definitions(test_logger_gold PRIVATE GOLD_DIR="Z:${CMAKE_CURRENT_SOURCE_DIR}/gold")
tiklo_windows_test(unit/test_logger_alloc LIBS tiklo_logger)
tiklo_windows_test(unit/test_logger_journal LIBS tiklo_logger)


# The simulator through regsvr32 and the real COM runtime, and tiklo-cli.exe
# finding it. The registry is machine-wide: tests that register hold a lock.
tiklo_windows_test(windows/test_simserver_windows LIBS tiklo_devices)
target_sources(test_simserver_windows PRIVATE windows/windows_process.cpp)
target_compile_definitions(test_simserver_windows PRIVATE
  SIMSERVER_PATH="$<TARGET_FILE:tiklo_simserver>"
  TIKLO_CLI_PATH="$<TARGET_FILE:tiklo-cli>")
add_dependencies(test_simserver_windows tiklo_simserver tiklo-cli)
set_tests_properties(test_simserver_windows PROPERTIES RESOURCE_LOCK registry)

# tiklo-cli.exe's status text on a console (a pseudo-terminal gives Wine
# one) and redirected to a file.
add_test(NAME console_windows
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/console_windows.sh
    $<TARGET_FILE:tiklo-cli> $<TARGET_FILE:tiklo_simserver>)
set_tests_properties(console_windows PROPERTIES RESOURCE_LOCK registry TIMEOUT 60)

tiklo_windows_test(unit/test_dialog_controller LIBS tiklo_dialog)
tiklo_windows_test(unit/test_console_output LIBS tiklo_platform)

if(TIKLO_GUI)
  tiklo_windows_test(windows/test_registry_profile_windows LIBS tiklo_win32_shell)
  target_link_libraries(test_registry_profile_windows PRIVATE advapi32)
  tiklo_windows_test(windows/test_log_folder_windows LIBS tiklo_win32_shell)
endif()

# Icon 128 read back from the built .ico.
if(TIKLO_GUI)
  add_test(NAME icon_windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/icon_windows.sh
    ${PROJECT_BINARY_DIR}/app/win32/tiklo.ico)
endif()

# Tiklo.exe itself: needs an X display for Wine (xvfb-run).
if(TIKLO_GUI)
  tiklo_windows_test(windows/test_tiklo_windows LIBS tiklo_platform)
  target_sources(test_tiklo_windows PRIVATE windows/windows_process.cpp)
  target_link_libraries(test_tiklo_windows PRIVATE advapi32 gdi32)
  target_compile_definitions(test_tiklo_windows PRIVATE
    TIKLO_PATH="$<TARGET_FILE:tiklo>"
    SIMSERVER_PATH="$<TARGET_FILE:tiklo_simserver>")
  add_dependencies(test_tiklo_windows tiklo tiklo_simserver)
  set_tests_properties(test_tiklo_windows PROPERTIES RESOURCE_LOCK registry TIMEOUT 180)
endif()

set_tests_properties(${tiklo_windows_tests} PROPERTIES ENVIRONMENT "TZ=UTC")
# The zone at an instant in a zone with daylight saving: an entry of its own,
# since the system's zone is fixed when the process starts. Wine matches a
# named zone to one of Windows'; a POSIX TZ rule it takes as a zone without
# changes, at the offset in force at the start.
add_test(NAME test_local_time_berlin
  COMMAND test_local_time --gtest_filter=LocalTime.TheZoneAtAnInstant*)
set_tests_properties(test_local_time_berlin PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")
# A logger test without a fake server would find a simulator registered meanwhile.
set_tests_properties(test_output_file_windows test_logger_setup test_logger_tick test_logger_gold
  test_logger_alloc test_logger_journal PROPERTIES RESOURCE_LOCK registry)

# The installer end to end in a Wine prefix of its own (needs the installer
# target built first, and a display for Tiklo.exe).
if(TIKLO_GUI AND TARGET installer)
  # The version block of everything it ships, and its own.
  tiklo_test(windows/test_version_resources_windows)
  target_sources(test_version_resources_windows PRIVATE windows/windows_process.cpp)
  target_link_libraries(test_version_resources_windows PRIVATE version)
  target_compile_definitions(test_version_resources_windows PRIVATE
    TIKLO_VERSION="${PROJECT_VERSION}" TIKLO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    TIKLO_VERSION_MINOR=${PROJECT_VERSION_MINOR} TIKLO_VERSION_PATCH=${PROJECT_VERSION_PATCH}
    TIKLO_VERSION_TWEAK=${PROJECT_VERSION_TWEAK}
    TIKLO_PATH="$<TARGET_FILE:tiklo>" TIKLO_CLI_PATH="$<TARGET_FILE:tiklo-cli>"
    SIMSERVER_PATH="$<TARGET_FILE:tiklo_simserver>" UNINSTALL_PATH="$<TARGET_FILE:tiklo_uninstall>"
    SETUP_PATH="${PROJECT_BINARY_DIR}/Tiklo-${PROJECT_VERSION}-setup.exe")
  add_dependencies(test_version_resources_windows installer)

  add_test(NAME installer_windows
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_windows.sh ${PROJECT_BINARY_DIR}
      ${MAKENSIS} ${PROJECT_SOURCE_DIR}/installer/tiklo.nsi)
  set_tests_properties(installer_windows PROPERTIES TIMEOUT 300)
endif()
