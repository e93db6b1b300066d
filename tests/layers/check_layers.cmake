# Fails when a source under SRC includes a header of a layer above its own. Run with
#   cmake -DSRC=<folder of the layer folders> -P check_layers.cmake
# Each folder names the folders it may include; a folder without a rule fails too, so that a new
# layer states its place.
cmake_minimum_required(VERSION 3.16)

if(NOT SRC)
    message(FATAL_ERROR "SRC is not set")
endif()

set(allowed_core core)
set(allowed_batch batch core)
set(allowed_net net core)
set(allowed_providers providers net core)
set(allowed_keys keys core)
set(allowed_preview preview core)
set(allowed_app app preview providers keys net batch core)
set(allowed_cli cli providers keys net batch core)
set(layers core batch net providers keys preview app cli)

file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.hpp ${SRC}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
    if(NOT source MATCHES "/")
        continue()  # build files beside the layer folders
    endif()
    string(REGEX REPLACE "/.*" "" layer "${source}")
    if(NOT layer IN_LIST layers)
        string(APPEND faults "\n  ${source}: the folder ${layer}/ has no rule in check_layers.cmake")
        continue()
    endif()
    file(STRINGS ${SRC}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+/")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
        string(REGEX REPLACE "/.*" "" target "${header}")
        # Only our own folders count; <nlohmann/json.hpp> and the like are no layer.
        if(target IN_LIST layers AND NOT target IN_LIST allowed_${layer})
            string(APPEND faults "\n  ${source} includes ${header}: ${layer}/ may include only ${allowed_${layer}}")
        endif()
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "Includes against the layers:${faults}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources include only their own layer and those below it")
