# tiklo_version_resource(TARGET FILE_NAME DESCRIPTION): on Windows, gives the
# target a version block (file and product version from project(), company,
# description, file name), which Explorer, Task Manager, installers and
# deployment tools read; elsewhere nothing.
function(tiklo_version_resource target file_name description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(file_type VFT_DLL)
  else()
    set(file_type VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
