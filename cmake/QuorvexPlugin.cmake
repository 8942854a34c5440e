# QuorvexPlugin.cmake - how the sibling libraries are built and how hosts link them.
#
# A plug-in carries the SDK's shared core (the target brenholt_sdk_core, which its CMakeLists
# links) in itself, exports only its lumo* functions and declares no dependency but libc,
# libgcc_s and the loader: every other symbol
# (the SDK's options, trace file and thread table, surface methods, the C++ runtime, the
# device runtime and NPP) is resolved from the process when it loads, and a missing one fails
# the load at once (-z now). A host therefore loads the SDK, the device runtime and NPP first.
include_guard(GLOBAL)

# The version script of every plug-in (MAP names a library's own).

function(quorvex_add_plugin name)
  cmake_parse_arguments(P "" "MAP" "SOURCES" ${ARGN})
  set(QUORVEX_PLUGIN_MAP ${CMAKE_SOURCE_DIR}/cmake/plugin.map)
  if(P_MAP)
    set(QUORVEX_PLUGIN_MAP ${P_MAP})
  endif()
  add_library(${name} SHARED ${P_SOURCES})
  target_include_directories(${name} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR} ${QUORVEX_INCLUDE_DIR}
    $<TARGET_PROPERTY:cuda_cpu,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:npp_cpu,INTERFACE_INCLUDE_DIRECTORIES>)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${QUORVEX_PLUGIN_MAP})
  target_link_options(${name} PRIVATE
    -nodefaultlibs "LINKER:-z,now" "LINKER:--version-script=${QUORVEX_PLUGIN_MAP}")
  target_link_libraries(${name} PRIVATE c gcc_s)
  if(QUORVEX_SANITIZE)
    # The sanitizer runtimes come from the host process as well.
    target_link_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  # Built after what it binds to, so hosts find everything in the library folder.
  add_dependencies(${name} brenholt_sdk cuda_cpu npp_cpu)
endfunction()

# Links a host to the SDK, the device runtime, NPP and the named plug-ins, all kept as
# dependencies of the host (also those it calls no function of), in that order.
function(quorvex_link_plugins target)
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" brenholt_sdk cuda_cpu npp_cpu ${ARGN} "-Wl,--pop-state")
endfunction()
