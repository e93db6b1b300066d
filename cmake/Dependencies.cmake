# Every dependency comes from the system's packages; a missing one stops the configure step
# with the Debian package that provides it.
macro(vellumia_require package debian_package)
    find_package(${package} ${ARGN} QUIET)
    if(NOT ${package}_FOUND)
        message(FATAL_ERROR "Vellumia needs ${package}: install the Debian package '${debian_package}' "
                            "(scripts/install-deps does it).")
    endif()
endmacro()

vellumia_require(Qt6 qt6-base-dev COMPONENTS Core Gui Widgets Test)
vellumia_require(CURL libcurl4-openssl-dev)
vellumia_require(nlohmann_json nlohmann-json3-dev)
if(NOT WIN32)
    vellumia_require(Qt6Keychain qtkeychain-qt6-dev)
endif()
if(UNIX AND NOT APPLE)
    # The key store looks for a Secret Service on the session bus before it trusts QtKeychain.
    vellumia_require(Qt6 qt6-base-dev COMPONENTS DBus)
endif()
vellumia_require(Threads build-essential)

if(VELLUMIA_BUILD_TESTS OR VELLUMIA_BUILD_TOOLS)
    vellumia_require(GTest libgtest-dev)
    # cpp-httplib as a CMake package where one is installed (vcpkg, upstream's own install), else
    # through Debian's pkg-config file. Either way vellumia::httplib carries the CPPHTTPLIB_*
    # definitions the library was built with: every file that includes httplib.h must see the same
    # ones, or its classes differ in layout from the library's.
    add_library(vellumia_httplib INTERFACE)
    add_library(vellumia::httplib ALIAS vellumia_httplib)
    find_package(httplib CONFIG QUIET)
    if(httplib_FOUND)
        target_link_libraries(vellumia_httplib INTERFACE httplib::httplib)
    else()
        find_package(PkgConfig QUIET)
        if(PkgConfig_FOUND)
            pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
        endif()
        if(NOT HTTPLIB_FOUND)
            message(FATAL_ERROR "Vellumia's tests need cpp-httplib: install the Debian package 'libcpp-httplib-dev' "
                                "(scripts/install-deps does it), or the vcpkg port 'cpp-httplib'.")
        endif()
        target_link_libraries(vellumia_httplib INTERFACE PkgConfig::HTTPLIB)
    endif()
endif()

if(MSVC)
    set(VELLUMIA_WARNINGS /W4 /utf-8 /permissive-)
    add_compile_options(/utf-8)
else()
    set(VELLUMIA_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast)
endif()
