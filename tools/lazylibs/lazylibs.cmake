# Libraries that only some commands need (HTTP, SSH, the SQL client, archives)
# are loaded when a command first calls them, not at start-up: the program
# links generated stubs in their place (gen_stubs.cmake, lazy_resolve.cpp).
# Defines the target vxdiag_deferred_libs (the stubs, or the libraries
# themselves when VXDIAG_LAZY_LIBS is off) and, when on, lazy_probe_driver
# (the mechanism's test) in <build>/lazy_probe.
set(VXDIAG_LAZY_LIBS_SUPPORTED OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(VXDIAG_LAZY_LIBS_SUPPORTED ON)
endif()
option(VXDIAG_LAZY_LIBS "Load libcurl, libssh, libmariadb and libarchive on first use" ${VXDIAG_LAZY_LIBS_SUPPORTED})
if(VXDIAG_LAZY_LIBS AND NOT VXDIAG_LAZY_LIBS_SUPPORTED)
  message(FATAL_ERROR "VXDIAG_LAZY_LIBS needs x86-64 Linux")
endif()
set(VXDIAG_DEFERRED_TARGETS CURL::libcurl PkgConfig::LIBSSH PkgConfig::MARIADB LibArchive::LibArchive)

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
  foreach(lib IN ITEMS ${CURL_LIBRARIES} ${LIBSSH_LINK_LIBRARIES} ${MARIADB_LINK_LIBRARIES} ${LibArchive_LIBRARIES})
    if(NOT IS_ABSOLUTE "${lib}" OR NOT EXISTS "${lib}")
      message(FATAL_ERROR "lazy libraries: ${lib} is not a library file (configure with -DVXDIAG_LAZY_LIBS=OFF)")
    endif()
    get_filename_component(name ${lib} NAME_WE)
    file(REAL_PATH ${lib} real)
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
