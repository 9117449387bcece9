# nlohmann-json (Debian's nlohmann-json3-dev), header only, as the target
# tiklo_json. Its headers are copied into the build folder, so that a cross
# build includes them without the build machine's /usr/include.
find_path(TIKLO_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT TIKLO_JSON_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp is missing: run scripts/setup.sh")
endif()
file(COPY ${TIKLO_JSON_DIR}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/json-include)
add_library(tiklo_json INTERFACE)
target_include_directories(tiklo_json SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/json-include)
