# `cmake --install` into a throw-away prefix puts the program and the command line side by side.
# -DBUILD=<build folder> -DPREFIX=<prefix> -DCONFIG=<configuration, may be empty>
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
    set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" ${config_args}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${output}")
endif()
foreach(program vellumia vellumia-cli)
    if(NOT EXISTS "${PREFIX}/bin/${program}" AND NOT EXISTS "${PREFIX}/bin/${program}.exe")
        message(FATAL_ERROR "${program} is not installed in ${PREFIX}/bin: ${output}")
    endif()
endforeach()
# The window loads the client from "providers/" beside it.
file(GLOB module "${PREFIX}/bin/providers/volc_seededit.*")
if(NOT module)
    message(FATAL_ERROR "the client's module volc_seededit is not installed in ${PREFIX}/bin/providers: ${output}")
endif()
message(STATUS "installed: vellumia and vellumia-cli in ${PREFIX}/bin, volc_seededit in ${PREFIX}/bin/providers")
