# Fails unless WITHOUT (the window's program) starts without libcurl and WITH (the client's module)
# brings it, so that a program that gains it again, or a check that can no longer see it, fails.
#   cmake -DWITHOUT=<program> -DWITH=<module> -P check_http_layer.cmake
cmake_minimum_required(VERSION 3.16)

function(needs_curl file kind out)
    file(GET_RUNTIME_DEPENDENCIES ${kind} ${file} RESOLVED_DEPENDENCIES_VAR resolved
         UNRESOLVED_DEPENDENCIES_VAR unresolved)
    set(found FALSE)
    foreach(library IN LISTS resolved unresolved)
        get_filename_component(name "${library}" NAME)
        if(name MATCHES "^libcurl")
            set(found TRUE)
        endif()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

needs_curl("${WITHOUT}" EXECUTABLES without_curl)
needs_curl("${WITH}" MODULES with_curl)
if(without_curl)
    message(FATAL_ERROR "${WITHOUT} loads libcurl before main; the window gets it from its client's module")
endif()
if(NOT with_curl)
    message(FATAL_ERROR "${WITH} does not bring libcurl: the check sees no HTTP layer anywhere")
endif()
message(STATUS "libcurl comes with the module only")
