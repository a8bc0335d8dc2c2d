# Libraries that only some commands need (HTTP, SSH, the SQL client, archives,
# TLS and hashes, compression, zip, Unicode names) are
# loaded when a command first calls them, not at start-up: the program links
# generated stubs in their place (gen_stubs.cmake, lazy_resolve.cpp). Libraries
# with a C++ interface or data symbols a caller uses, and small ones that
# plug-in code in forked workers calls, are linked from their static archives
# (vxdiag_static_libs); `--version` then maps only the C and C++ runtimes.
# Defines the targets vxdiag_deferred_libs (the stubs, or the libraries
# themselves when VXDIAG_LAZY_LIBS is off) and vxdiag_static_libs, and, when
# on, lazy_probe_driver (the mechanism's test) in <build>/lazy_probe.
set(VXDIAG_LAZY_LIBS_SUPPORTED OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(VXDIAG_LAZY_LIBS_SUPPORTED ON)
endif()
option(VXDIAG_LAZY_LIBS "Load libcurl, libssh, libmariadb, libarchive, OpenSSL, zlib, minizip and ICU on first use"
  ${VXDIAG_LAZY_LIBS_SUPPORTED})
if(VXDIAG_LAZY_LIBS AND NOT VXDIAG_LAZY_LIBS_SUPPORTED)
  message(FATAL_ERROR "VXDIAG_LAZY_LIBS needs x86-64 Linux")
endif()
set(VXDIAG_DEFERRED_TARGETS CURL::libcurl PkgConfig::LIBSSH PkgConfig::MARIADB LibArchive::LibArchive
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::MINIZIP PkgConfig::ICU)
set(VXDIAG_DEFERRED_FILES ${CURL_LIBRARIES} ${LIBSSH_LINK_LIBRARIES} ${MARIADB_LINK_LIBRARIES} ${LibArchive_LIBRARIES}
  ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${ZLIB_LIBRARIES} ${MINIZIP_LINK_LIBRARIES} ${ICU_LINK_LIBRARIES})

# The stub source for `library` (a path, or a generator expression naming one
# when `depends` names the target that builds it).
function(vxdiag_lazy_stubs out_var name library depends)
  set(out ${CMAKE_BINARY_DIR}/generated/lazy_${name}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIB=${library} -DOUT=${out} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gen_stubs.cmake
    DEPENDS ${depends} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gen_stubs.cmake
    COMMENT "Generating lazy-loading stubs for ${name}")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

if(VXDIAG_LAZY_LIBS)
  add_library(vxdiag_lazy_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/lazy_resolve.cpp)
  target_link_libraries(vxdiag_lazy_runtime PUBLIC ${CMAKE_DL_LIBS})

  # The mechanism's own test: a probe library reached only through stubs.
  add_library(lazy_probe SHARED ${CMAKE_SOURCE_DIR}/tests/tools/lazy_probe.c)
  set_target_properties(lazy_probe PROPERTIES SOVERSION 1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lazy_probe)
  vxdiag_lazy_stubs(probe_stubs probe $<TARGET_FILE:lazy_probe> lazy_probe)
  add_executable(lazy_probe_driver ${CMAKE_SOURCE_DIR}/tests/tools/lazy_probe_driver.cpp ${probe_stubs})
  target_link_libraries(lazy_probe_driver PRIVATE vxdiag_lazy_runtime Threads::Threads)
  set_target_properties(lazy_probe_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lazy_probe)

  set(stubs)
  set(seen)
  foreach(lib IN ITEMS ${VXDIAG_DEFERRED_FILES})
    if(NOT IS_ABSOLUTE "${lib}" OR NOT EXISTS "${lib}")
      message(FATAL_ERROR "lazy libraries: ${lib} is not a library file (configure with -DVXDIAG_LAZY_LIBS=OFF)")
    endif()
    file(REAL_PATH ${lib} real)
    # A library named twice (zlib comes with minizip too) gets one set of stubs.
    if(real IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${real})
    get_filename_component(name ${lib} NAME_WE)
    # ICU's data library has no functions; libicuuc loads it.
    if(name STREQUAL "libicudata")
      continue()
    endif()
    vxdiag_lazy_stubs(stub ${name} ${lib} ${real})
    list(APPEND stubs ${stub})
  endforeach()
  add_library(vxdiag_deferred_libs STATIC ${stubs})
  target_link_libraries(vxdiag_deferred_libs PUBLIC vxdiag_lazy_runtime)
  # Their headers and flags, without linking them.
  foreach(t IN LISTS VXDIAG_DEFERRED_TARGETS)
    target_include_directories(vxdiag_deferred_libs SYSTEM INTERFACE $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(vxdiag_deferred_libs INTERFACE $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(vxdiag_deferred_libs INTERFACE $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
else()
  add_library(vxdiag_deferred_libs INTERFACE)
  target_link_libraries(vxdiag_deferred_libs INTERFACE ${VXDIAG_DEFERRED_TARGETS})
endif()

# Linked from static archives where Debian ships them: yaml-cpp (C++: its
# exception classes' vtables are data a caller uses), gumbo (its default
# options are data), Lua, PCRE2, uuid and utf8proc, small C libraries that
# plug-in code calls, also in forked workers, where loading a library is best
# avoided, and SQLite, which the assistant opens while the HTTP library loads
# on another thread (the loader lets one thread at a time look symbols up, so
# a deferred SQLite would wait for that load). Without an archive the shared
# library is linked as before.
add_library(vxdiag_static_libs INTERFACE)
function(vxdiag_static_or_shared shared_target archive)
  find_library(VXDIAG_ARCHIVE_${archive} NAMES ${archive} NO_CACHE)
  if(NOT VXDIAG_ARCHIVE_${archive})
    message(STATUS "no ${archive}: ${shared_target} is linked as a shared library")
    target_link_libraries(vxdiag_static_libs INTERFACE ${shared_target})
    return()
  endif()
  target_link_libraries(vxdiag_static_libs INTERFACE ${VXDIAG_ARCHIVE_${archive}} ${ARGN})
  target_include_directories(vxdiag_static_libs SYSTEM INTERFACE
    $<TARGET_PROPERTY:${shared_target},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(vxdiag_static_libs INTERFACE
    $<TARGET_PROPERTY:${shared_target},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
vxdiag_static_or_shared(yaml-cpp libyaml-cpp.a)
vxdiag_static_or_shared(PkgConfig::GUMBO libgumbo.a)
vxdiag_static_or_shared(PkgConfig::LUA liblua5.4.a m ${CMAKE_DL_LIBS})
vxdiag_static_or_shared(PkgConfig::PCRE2 libpcre2-8.a)
vxdiag_static_or_shared(PkgConfig::UUID libuuid.a)
vxdiag_static_or_shared(PkgConfig::UTF8PROC libutf8proc.a)
vxdiag_static_or_shared(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
