# What tests and benchmarks share: the fake clock and temporary folders
# (test_support.h) and a scripted device server (fake_server.h).
add_library(tiklo_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_support_${TIKLO_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp)
if(TIKLO_OS STREQUAL "linux")
  target_sources(tiklo_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/small_disk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loopback_port.cpp)
endif()
target_include_directories(tiklo_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tiklo_test_support PUBLIC tiklo_analysis tiklo_devices tiklo_platform)

# A UDP relay on loopback that loses, reorders, duplicates and shifts RTP
# packets and records what it did (udp_relay.h).
if(TIKLO_OS STREQUAL "linux")
  find_package(Threads REQUIRED)
  add_library(tiklo_udp_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/udp_relay.cpp)
  target_include_directories(tiklo_udp_relay PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tiklo_udp_relay PUBLIC Threads::Threads)
endif()

# A day's run folder of 8 devices (bench/day_run.h), for the report's speed
# in a browser and its benchmarks; built only for those.
add_library(tiklo_day_run STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/day_run.cpp)
target_include_directories(tiklo_day_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tiklo_day_run PUBLIC tiklo_logger)
