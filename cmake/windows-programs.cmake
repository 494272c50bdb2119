# Windows programs of this project: each carries the manifest that makes UTF-8 its ANSI code page, turns
# narrow strings into paths as UTF-8 and writes its standard output and error as bytes (LF line ends, as
# on the other systems): platform/program_start_windows.cpp.
# falvorn_windows_programs(DIR...) gives them to every executable defined in those directories.
set(_falvorn_manifest_rc ${CMAKE_BINARY_DIR}/falvorn-utf8-manifest.rc)
file(CONFIGURE OUTPUT ${_falvorn_manifest_rc}
     CONTENT "1 24 \"${CMAKE_CURRENT_LIST_DIR}/utf8-manifest.xml\"\n")

set(_falvorn_program_start ${CMAKE_CURRENT_LIST_DIR}/../platform/program_start_windows.cpp)

function(falvorn_windows_programs)
    foreach(dir ${ARGN})
        get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
        foreach(target ${targets})
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                target_sources(${target} PRIVATE ${_falvorn_manifest_rc} ${_falvorn_program_start})
            endif()
        endforeach()
    endforeach()
endfunction()
