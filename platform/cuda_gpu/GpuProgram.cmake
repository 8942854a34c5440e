# GpuProgram.cmake - the GPU build of quorvex_cli (QUORVEX_CUDA): build-cuda/gpu/bin/quorvex_cli, on the
# GPU libbrenholt_sdk, the CUDA runtime and the program's kernels compiled by nvcc
# (quorvex_program_kernels_gpu). src/ includes this file; each folder of src/ hands its program
# targets to quorvex_gpu_build() at its end. A library that runs on the CPU device layer (it links
# one of its libraries, or a library that does) gets a GPU copy <name>_gpu, built from the same
# sources with the same settings and linked to the GPU counterparts:
#   cuda_cpu            the toolkit's CUDA runtime (CUDA::cudart)
#   nvml_cpu            nvml_gpu (platform/nvml: the toolkit's NVML, or the stand-in on the runtime)
#   npp_cpu             the GPU build's NPP: the toolkit's, or the project's stand-in built for the
#                       device (brenholt_npp_standin_gpu)
#   <lib>               <lib>_gpu where the GPU build has it (libbrenholt_sdk, the NPP plug-ins, ...)
# Every other library (the camera simulation, the encoder device, the colour science, FFmpeg, Qt)
# is shared with the host build. The CPU device layer never enters the GPU program: libcuda_cpu
# defines the CUDA runtime's names and cannot share a process with libcudart.
if(NOT QUORVEX_CUDA)
  function(quorvex_gpu_build)
  endfunction()
  return()
endif()

find_package(CUDAToolkit REQUIRED)

# The NPP the plug-ins bind to in the process: the toolkit's where it has one, else the project's
# stand-in built for the device.
if(TARGET brenholt_npp_standin_gpu)
  set(QUORVEX_GPU_PROGRAM_NPP brenholt_npp_standin_gpu)
else()
  set(QUORVEX_GPU_PROGRAM_NPP CUDA::nppc CUDA::nppif CUDA::nppicc CUDA::nppig)
endif()
set(QUORVEX_GPU_PROGRAM_DIR ${CMAKE_CURRENT_LIST_DIR})

# The GPU counterpart of one link item (a target name, possibly in $<LINK_ONLY:...>); an item that
# is not a target stays as it is.
function(_quorvex_gpu_item item out)
  set(name "${item}")
  set(linkOnly FALSE)
  if(item MATCHES "^\\$<LINK_ONLY:([^<>]+)>$")
    set(name "${CMAKE_MATCH_1}")
    set(linkOnly TRUE)
  endif()
  if(NOT TARGET "${name}")
    # A library of the program that a folder defines later: its copy is made when its folder hands
    # it over.
    if(name MATCHES "^quorvex_" AND NOT name MATCHES "_gpu$")
      set_property(GLOBAL PROPERTY QUORVEX_GPU_COPY_${name} TRUE)
      set(item "${item}_gpu")
      if(linkOnly)
        set(item "$<LINK_ONLY:${name}_gpu>")
      endif()
    endif()
    set(${out} "${item}" PARENT_SCOPE)
    return()
  endif()
  _quorvex_gpu_counterpart(${name} mapped)
  if(linkOnly AND mapped)
    set(mapped "$<LINK_ONLY:${mapped}>")
  endif()
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

# The link items `items` with each target replaced by its GPU counterpart.
function(_quorvex_gpu_items items out)
  set(result)
  foreach(item IN LISTS items)
    _quorvex_gpu_item("${item}" mapped)
    list(APPEND result ${mapped})
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The GPU counterpart of target `name`: decided once per target (quorvex_gpu_build decides the
# program's own); a library that is neither the device layer's nor links it is its own counterpart.
function(_quorvex_gpu_counterpart name out)
  get_property(known GLOBAL PROPERTY QUORVEX_GPU_OF_${name} SET)
  if(known)
    get_property(mapped GLOBAL PROPERTY QUORVEX_GPU_OF_${name})
  elseif(name STREQUAL "cuda_cpu")
    set(mapped CUDA::cudart)
  elseif(name STREQUAL "nvml_cpu")
    set(mapped nvml_gpu)
  elseif(name STREQUAL "npp_cpu")
    set(mapped ${QUORVEX_GPU_PROGRAM_NPP})
  elseif(TARGET ${name}_gpu)
    set(mapped ${name}_gpu)
  else()
    get_target_property(imported ${name} IMPORTED)
    set(mapped ${name})
    if(NOT imported)
      get_target_property(links ${name} LINK_LIBRARIES)
      get_target_property(interface ${name} INTERFACE_LINK_LIBRARIES)
      foreach(item IN LISTS links interface)
        _quorvex_gpu_item("${item}" other)
        if(NOT "${other}" STREQUAL "${item}")
          message(FATAL_ERROR "GPU build of quorvex_cli: ${name} runs on the CPU device layer (through ${item}) "
                              "and has no GPU build")
        endif()
      endforeach()
    endif()
  endif()
  set_property(GLOBAL PROPERTY QUORVEX_GPU_OF_${name} "${mapped}")
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

# quorvex_gpu_build(<target>...): decides the GPU counterpart of each of the program's targets (in
# the folder that defines them, once their links are set) and defines the copies that need one:
# <name>_gpu, the program itself gpu/bin/quorvex_cli.
function(quorvex_gpu_build)
  get_target_property(kernelSources quorvex_program_kernels_gpu SOURCES)
  foreach(name IN LISTS ARGN)
    get_target_property(links ${name} LINK_LIBRARIES)
    get_target_property(interface ${name} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links)
    endif()
    if(NOT interface)
      set(interface)
    endif()
    _quorvex_gpu_items("${links}" gpuLinks)
    _quorvex_gpu_items("${interface}" gpuInterface)
    get_target_property(type ${name} TYPE)
    get_property(wanted GLOBAL PROPERTY QUORVEX_GPU_COPY_${name})
    if("${gpuLinks}" STREQUAL "${links}" AND "${gpuInterface}" STREQUAL "${interface}" AND NOT wanted
       AND NOT type STREQUAL "EXECUTABLE")
      set_property(GLOBAL PROPERTY QUORVEX_GPU_OF_${name} ${name})
      continue()
    endif()

    # The same sources; the kernel sources come as the objects nvcc made of them.
    get_target_property(dir ${name} SOURCE_DIR)
    get_target_property(sources ${name} SOURCES)
    set(gpuSources)
    set(kernels FALSE)
    foreach(source IN LISTS sources)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
      if(source IN_LIST kernelSources)
        set(kernels TRUE)
      else()
        list(APPEND gpuSources ${source})
      endif()
    endforeach()
    if(kernels)
      list(APPEND gpuSources $<TARGET_OBJECTS:quorvex_program_kernels_gpu>)
    endif()
    set(copy ${name}_gpu)
    if(type STREQUAL "EXECUTABLE")
      add_executable(${copy} ${gpuSources})
      # gpu/bin/<name>, finding gpu/lib (the GPU libbrenholt_sdk) before lib (the host build's).
      set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/gpu/bin
                                               BUILD_RPATH ${CMAKE_BINARY_DIR}/gpu/lib)
    elseif(type STREQUAL "STATIC_LIBRARY")
      add_library(${copy} STATIC ${gpuSources})
    else()
      message(FATAL_ERROR "GPU build of quorvex_cli: ${name} (${type}) runs on the CPU device layer")
    endif()
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                     INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS COMPILE_FEATURES
                     INTERFACE_COMPILE_FEATURES LINK_OPTIONS INTERFACE_LINK_OPTIONS AUTOMOC AUTOUIC AUTORCC)
      get_target_property(value ${name} ${property})
      if(value)
        set_property(TARGET ${copy} PROPERTY ${property} "${value}")
      else()
        set_property(TARGET ${copy} PROPERTY ${property})
      endif()
    endforeach()
    # The CUDA runtime is the shared libcudart the GPU libbrenholt_sdk links (never a static copy
    # beside it).
    set_property(TARGET ${copy} PROPERTY CUDA_RUNTIME_LIBRARY None)
    # The GPU kernel headers take the place of the CPU device layer's (which only its own
    # libraries bring).
    target_include_directories(${copy} BEFORE PRIVATE ${QUORVEX_GPU_PROGRAM_DIR}/include)
    set_property(TARGET ${copy} PROPERTY LINK_LIBRARIES "${gpuLinks}")
    set_property(TARGET ${copy} PROPERTY INTERFACE_LINK_LIBRARIES "${gpuInterface}")
    set_property(GLOBAL PROPERTY QUORVEX_GPU_OF_${name} ${copy})
  endforeach()
endfunction()
