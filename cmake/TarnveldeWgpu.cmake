# The GPU layer speaks wgpu-native through its C headers (webgpu.h, wgpu.h)
# and opens the library at run time with dlopen, so nothing links against it.
# Headers and library come from the `wgpu` Python package's resources
# directory (or TARNVELDE_WGPU_DIR). Without the headers the GPU layer is
# compiled to report that no adapter was found.

set(TARNVELDE_WGPU_DIR "" CACHE PATH
    "Directory with webgpu.h, wgpu.h and libwgpu_native-release.so (default: the wgpu Python package's resources)")

set(_tarnvelde_wgpu_dir "${TARNVELDE_WGPU_DIR}")
if(NOT _tarnvelde_wgpu_dir)
  if(Python_EXECUTABLE)
    set(_tarnvelde_wgpu_python "${Python_EXECUTABLE}")
  elseif(EXISTS "${PROJECT_SOURCE_DIR}/.venv/bin/python")
    set(_tarnvelde_wgpu_python "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  else()
    find_program(_tarnvelde_wgpu_python NAMES python3 python)
  endif()
  if(_tarnvelde_wgpu_python)
    # find_spec locates the package without importing (running) it.
    execute_process(
      COMMAND "${_tarnvelde_wgpu_python}" -c
        "import importlib.util, os; s = importlib.util.find_spec('wgpu'); print(os.path.join(os.path.dirname(s.origin), 'resources') if s and s.origin else '')"
      OUTPUT_VARIABLE _tarnvelde_wgpu_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _tarnvelde_wgpu_rc ERROR_QUIET)
    if(NOT _tarnvelde_wgpu_rc EQUAL 0)
      set(_tarnvelde_wgpu_dir "")
    endif()
  endif()
endif()

if(_tarnvelde_wgpu_dir AND EXISTS "${_tarnvelde_wgpu_dir}/webgpu.h" AND EXISTS "${_tarnvelde_wgpu_dir}/wgpu.h")
  message(STATUS "GPU backend: wgpu-native headers in ${_tarnvelde_wgpu_dir}")
  target_include_directories(tarnvelde_core SYSTEM PUBLIC "${_tarnvelde_wgpu_dir}")
  target_compile_definitions(tarnvelde_core PUBLIC TARNVELDE_HAVE_WGPU=1)
  set(_tarnvelde_wgpu_library "${_tarnvelde_wgpu_dir}/libwgpu_native-release.so")
  if(EXISTS "${_tarnvelde_wgpu_library}")
    set_property(SOURCE "${PROJECT_SOURCE_DIR}/src/backend/gpu/wgpu_api.cpp" APPEND PROPERTY
                 COMPILE_DEFINITIONS "TARNVELDE_WGPU_LIBRARY=\"${_tarnvelde_wgpu_library}\"")
  endif()
else()
  message(STATUS "GPU backend: no wgpu-native headers found; GPU use reports no adapter")
  target_compile_definitions(tarnvelde_core PUBLIC TARNVELDE_HAVE_WGPU=0)
endif()

target_link_libraries(tarnvelde_core PUBLIC ${CMAKE_DL_LIBS})
