# The linker: mold when installed, else lld, else the compiler's default. The test, fuzz and benchmark
# programs each link most of the libraries, sanitized; the GNU linker spends minutes on them where
# mold spends seconds. SONVEK_LINKER names one (mold, lld, gold, bfd) or "default" to keep the
# compiler's choice.
include_guard(GLOBAL)
include(CheckLinkerFlag)

set(SONVEK_LINKER "" CACHE STRING "Linker for -fuse-ld= (mold, lld, ...); empty: mold, else lld, when found")

function(_sv_choose_linker)
  if(SONVEK_LINKER STREQUAL "default")
    return()
  endif()
  set(_candidates ${SONVEK_LINKER})
  if(NOT _candidates)
    set(_candidates mold lld)
  endif()
  foreach(_ld IN LISTS _candidates)
    string(MAKE_C_IDENTIFIER "SV_LINKER_WORKS_${_ld}" _var)
    check_linker_flag(CXX "-fuse-ld=${_ld}" ${_var})
    if(${_var})
      add_link_options("-fuse-ld=${_ld}")
      message(STATUS "Linking with ${_ld}")
      return()
    endif()
  endforeach()
  if(SONVEK_LINKER)
    message(FATAL_ERROR "SONVEK_LINKER=${SONVEK_LINKER}: the compiler cannot link with it")
  endif()
endfunction()
_sv_choose_linker()
