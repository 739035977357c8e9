# HA_CODE_LAYOUT: the functions a running engine executes (start, the engines' handshake,
# file-level synchronisations on both sides) sit together in the programs' code, listed
# in cmake/code_order.txt (scripts/code_order.sh makes it in first-call order;
# scripts/code_order_calls.sh puts first what runs after the start, whose pages a started
# engine gives back). The kernel maps 64 KiB of page cache around each page
# of a file a process touches, so code run once in a while, scattered among code never
# run, keeps most of a program's code resident. A stale list costs pages, never
# correctness: names it lacks go after it, names the build lacks are ignored.
# Release builds only (run.sh's build turns it on); sanitizer and CI builds keep the
# compiler's own layout.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT HA_SANITIZE AND NOT HA_FUZZ)
  set(_ha_layout_default ON)
else()
  set(_ha_layout_default OFF)
endif()
option(HA_CODE_LAYOUT "Order the programs' functions by a run's first calls (lld)" ${_ha_layout_default})
set(HA_CODE_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/code_order.txt)
if(HA_CODE_LAYOUT AND HA_HAVE_LLD)
  add_compile_options(-ffunction-sections)
  # Static constructors (.text.startup) and cold paths (.text.unlikely) stay apart
  # from the listed code too, the constructors together.
  add_link_options(LINKER:--symbol-ordering-file=${HA_CODE_ORDER_FILE} LINKER:--no-warn-symbol-ordering
                   LINKER:-z,keep-text-section-prefix)
endif()

# ha_code_layout_depends(<targets...>): the targets link again when the list changes.
function(ha_code_layout_depends)
  if(HA_CODE_LAYOUT AND HA_HAVE_LLD)
    set_property(TARGET ${ARGN} APPEND PROPERTY LINK_DEPENDS ${HA_CODE_ORDER_FILE})
  endif()
endfunction()

# HA_STATIC_SUPPORT (with the layout by default): platform, mtk, tlog and txnshim become
# static libraries linked into each program, their code part of the program's layout,
# without their own relocations, symbol tables and data pages. They are shared
# elsewhere so that their per-process state (the last error, the host root) exists once
# in a process: a static copy keeps that only while no shared library of the tree
# links them.
option(HA_STATIC_SUPPORT "Link the support libraries into each program" ${HA_CODE_LAYOUT})
if(HA_STATIC_SUPPORT)
  set(HA_SUPPORT_KIND STATIC)
  # What a program never calls of them stays out of it.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>)
else()
  set(HA_SUPPORT_KIND SHARED)
endif()

# HA_STATIC_SYSTEM_LIBS (with HA_STATIC_SUPPORT by default): programs link libcrypto,
# libssl, zlib, expat, libstdc++ and libgcc from their archives and position-dependent, so
# the loader neither maps those libraries nor relocates their pointer tables at every
# start (a few MiB of each engine's resident pages), and --gc-sections drops what no
# program calls. The price: a security update of one of them needs a rebuild.
# libxml2 and libxslt (which ships no archive) stay shared, loaded on their first
# call (platform/xml_on_demand).
option(HA_STATIC_SYSTEM_LIBS "Link libcrypto, libssl, zlib, expat and the C++ runtime into each program" ${HA_STATIC_SUPPORT})
# A tree configured before keeps the libraries found then: found again when the kind
# differs.
foreach(_ha_lib OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG
                EXPAT_LIBRARY)
  if(DEFINED CACHE{${_ha_lib}} AND ${_ha_lib})
    if(HA_STATIC_SYSTEM_LIBS AND NOT ${_ha_lib} MATCHES "\\.a$")
      unset(${_ha_lib} CACHE)
    elseif(NOT HA_STATIC_SYSTEM_LIBS AND ${_ha_lib} MATCHES "\\.a$")
      unset(${_ha_lib} CACHE)
    endif()
  endif()
endforeach()
if(HA_STATIC_SYSTEM_LIBS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  # FindEXPAT has no switch for its archive: found here first, it keeps this one.
  find_library(EXPAT_LIBRARY NAMES libexpat.a)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--as-needed>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libstdc++>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libgcc>)
endif()

# ha_system_library(<var> <name>): <var> names lib<name>.a for the programs where they link
# the system's libraries from their archives and the archive is installed, else (and for
# shared libraries, which cannot take the archives' position-dependent code) the shared
# library. gSOAP's shared run time alone pulls the shared C++ runtime, libssl, libcrypto
# and zlib into every engine (3.5 MiB of resident pages) for the VMware client.
function(ha_system_library var name)
  find_library(${var}_SHARED NAMES ${name} REQUIRED)
  if(HA_STATIC_SYSTEM_LIBS)
    find_library(${var}_ARCHIVE NAMES lib${name}.a)
  endif()
  if(HA_STATIC_SYSTEM_LIBS AND ${var}_ARCHIVE)
    set(${var} "$<IF:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,${${var}_ARCHIVE},${${var}_SHARED}>"
        PARENT_SCOPE)
  else()
    set(${var} ${${var}_SHARED} PARENT_SCOPE)
  endif()
endfunction()
